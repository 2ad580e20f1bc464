#include "platform/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace teambridge::platform {
namespace {

using nlohmann::json;

// One field read from {"f": value}: what it gives, or the error text.
struct Read {
  const char* kind;
  json value;
  std::string want;  // the value read as JSON text, or "!" and the error
};

std::string readOne(const Read& c) {
  json j = {{"f", c.value}};
  JsonReader r(j, "rec", "svc: ", {.maxText = 4, .maxItems = 2});
  json got;
  const std::string kind = c.kind;
  if (kind == "int") {
    int v = 0;
    r.integer("f", v, true);
    got = v;
  } else if (kind == "int64") {
    int64_t v = 0;
    r.integer("f", v, true);
    got = v;
  } else if (kind == "text") {
    std::string v;
    r.text("f", v, true);
    got = v;
  } else if (kind == "bool") {
    bool v = false;
    r.boolean("f", v, true);
    got = v;
  } else if (kind == "list") {
    std::vector<int> v;
    r.list("f", v, true, [](const json& e, const std::string& p, std::optional<int>& o) {
      if (!e.is_number_integer()) return MaybeError(Error(p + " is odd", ErrorKind::kDecode));
      if (e.get<int>() != 0) o = e.get<int>();  // 0 is skipped
      return MaybeError();
    });
    got = v;
  }
  if (!r.ok()) {
    EXPECT_EQ(r.error().kind, ErrorKind::kDecode) << c.kind;
    return "!" + r.error().message;
  }
  return got.dump();
}

// Both decoders read through it: Discord's 32-bit fields and Telegram's 64-bit ids, with the
// bounds of each; the first problem is kept and named by its path.
TEST(JsonReader, ReadsEachKindAndNamesTheFirstProblem) {
  const Read cases[] = {
      {"int", 2147483647, "2147483647"},
      {"int", -2147483648LL, "-2147483648"},
      {"int", 2147483648LL, "!svc: rec.f is out of range"},
      {"int", 18446744073709551614ULL, "!svc: rec.f is out of range"},  // not a wrapped -2
      {"int", 1.5, "!svc: rec.f is not an integer"},
      {"int", "2", "!svc: rec.f is not an integer"},
      {"int64", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"int64", 9223372036854775807ULL, "9223372036854775807"},
      {"int64", 9223372036854775808ULL, "!svc: rec.f is out of range"},
      {"int64", 1e300, "!svc: rec.f is not an integer"},
      {"int64", nullptr, "!svc: rec.f is missing"},
      {"text", "abcd", "\"abcd\""},
      {"text", "abcde", "!svc: rec.f is too long"},
      {"text", 7, "!svc: rec.f is not a string"},
      {"bool", true, "true"},
      {"bool", 1, "!svc: rec.f is not a boolean"},
      {"list", json::array({1, 0, 2}), "!svc: rec.f has too many items"},
      {"list", json::array({1, 0}), "[1]"},
      {"list", json::array({1, "x"}), "!rec.f[1] is odd"},
      {"list", json::object(), "!svc: rec.f is not an array"},
  };
  for (const Read& c : cases) EXPECT_EQ(readOne(c), c.want) << c.kind << " " << c.value.dump();

  JsonReader notObject(json::array(), "rec", "svc: ", {});
  EXPECT_EQ(notObject.error().message, "svc: rec is not an object");

  // Optional fields may be absent or null; the first problem stays the one reported.
  json j = {{"a", nullptr}, {"b", "x"}, {"c", "y"}};
  JsonReader r(j, "rec", "", {});
  int a = 5;
  r.integer("a", a, false);
  r.integer("missing", a, false);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(a, 5);
  bool c = false;
  r.integer("b", a, false);
  r.boolean("c", c, false);
  EXPECT_EQ(r.error().message, "rec.b is not an integer");

  // A nested record's problem carries its path.
  std::optional<int> inner;
  json outer = {{"in", {{"n", "x"}}}};
  JsonReader o(outer, "rec", "", {});
  o.record("in", inner, true, [](const json& v, const std::string& path) -> Result<int> {
    JsonReader ir(v, path, "", {});
    int n = 0;
    ir.integer("n", n, true);
    if (!ir.ok()) return Fail(ir.error());
    return n;
  });
  EXPECT_EQ(o.error().message, "rec.in.n is not an integer");
}

}  // namespace
}  // namespace teambridge::platform
