/*
 * Reads typed fields out of one JSON object, with a single stored error deciding whether reading
 * goes on. Each typed read fetches its value through `field`, which yields nullptr once an error
 * is stored, so later reads leave their outputs alone and a caller need check `ok` only once,
 * after the last field. An absent optional field likewise leaves the output at its earlier value.
 */
#include "platform/core/json_reader.hpp"

#include <limits>

namespace teambridge::platform {

using nlohmann::json;

JsonReader::JsonReader(const json& j, std::string path, std::string_view prefix, JsonLimits limits)
    : j_(j), path_(std::move(path)), prefix_(prefix), limits_(limits) {
  // A non-object is recorded at once, so that `field` returns before it searches `j_`.
  if (!j_.is_object()) fail("", "is not an object");
}

const json* JsonReader::field(const char* key, bool required) {
  if (!ok()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) {
    if (required) fail(key, "is missing");
    return nullptr;
  }
  return &*it;
}

void JsonReader::text(const char* key, std::string& out, bool required) {
  const json* v = field(key, required);
  if (v == nullptr) return;
  if (!v->is_string()) return fail(key, "is not a string");
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > limits_.maxText) return fail(key, "is too long");
  out = s;
}

void JsonReader::integer(const char* key, int64_t& out, bool required) {
  const json* v = field(key, required);
  if (v == nullptr) return;
  // A number written as 5.0 is a float to the parser and is refused here too.
  if (!v->is_number_integer()) return fail(key, "is not an integer");
  // An unsigned value beyond int64 would wrap to a negative one if read as signed.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(key, "is out of range");
  }
  out = v->get<int64_t>();
}

void JsonReader::integer(const char* key, int& out, bool required) {
  // Settles absence first: the 64-bit read below passes `required` as true, which would report an
  // absent optional field as missing.
  if (field(key, required) == nullptr) return;
  int64_t n = 0;
  integer(key, n, true);
  if (!ok()) return;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return fail(key, "is out of range");
  }
  out = static_cast<int>(n);
}

void JsonReader::optInteger(const char* key, std::optional<int>& out) {
  int n = 0;
  if (field(key, false) == nullptr) return;
  integer(key, n, true);
  // After a failed read `n` is still 0, which must not pass for a value.
  if (ok()) out = n;
}

void JsonReader::boolean(const char* key, bool& out, bool required) {
  const json* v = field(key, required);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail(key, "is not a boolean");
  out = v->get<bool>();
}

void JsonReader::scalar(const char* key, json& out, bool required, bool booleans) {
  const json* v = field(key, required);
  if (v == nullptr) return;
  if (!v->is_string() && !v->is_number() && !(booleans && v->is_boolean())) {
    return fail(key, booleans ? "is not a string, number or boolean" : "is not a string or number");
  }
  if (v->is_string() && v->get_ref<const std::string&>().size() > limits_.maxText) {
    return fail(key, "is too long");
  }
  out = *v;
}

void JsonReader::fail(std::string_view key, std::string_view what) {
  if (!ok()) return;
  std::string where = key.empty() ? path_ : fmt::format("{}.{}", path_, key);
  err_ = Error(fmt::format("{}{} {}", prefix_, where, what), ErrorKind::kDecode);
}

void JsonReader::setError(Error e) {
  if (ok()) err_ = std::move(e);
}

}  // namespace teambridge::platform
