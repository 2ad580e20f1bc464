#include "platform/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/core/host_port.hpp"

namespace teambridge::platform {
namespace {

TEST(PercentEncode, KeepsTheUnreservedAndTheAskedForBytesOnly) {
  struct Case {
    std::string_view in, keep, want;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"p@ss:w/rd?%", "", "p%40ss%3Aw%2Frd%3F%25"},
      {"123:ABC-def", ":", "123:ABC-def"},
      {"a/b c", "/", "a/b%20c"},
      {std::string_view("\xff\x00\n", 3), "", "%FF%00%0A"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
}

TEST(PercentDecode, FailsOrKeepsABadEscapeAsAsked) {
  EXPECT_EQ(PercentDecode("a%2Fb%3a%25+", BadEscape::kFail), "a/b:%+");
  EXPECT_EQ(PercentDecode(PercentEncode("\x01 \xfe"), BadEscape::kFail), "\x01 \xfe");
  for (std::string_view bad : {"%", "%4", "%G1", "a%2"}) {
    EXPECT_EQ(PercentDecode(bad, BadEscape::kFail), std::nullopt) << bad;
    EXPECT_EQ(PercentDecode(bad, BadEscape::kKeep), std::string(bad)) << bad;
  }
  EXPECT_EQ(PercentDecode("%zz%41", BadEscape::kKeep), "%zzA");
}

TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(Redact("Bot tok and tok", "tok"), "Bot [redacted] and [redacted]");
  EXPECT_EQ(Redact("nothing here", ""), "nothing here");
  // A secret that the placeholder itself contains must not make the search go round for ever.
  EXPECT_EQ(Redact("a-e-d", "e"), "a-[redacted]-d");
  EXPECT_EQ(Redact("dd", "d"), "[redacted][redacted]");
}

// Case and white space for protocol words. The copies these replace differed at the marked rows.
TEST(AsciiText, FoldsAndTrimsOnlyASCII) {
  EXPECT_EQ(AsciiLower("Content-TYPE: Application/JSON"), "content-type: application/json");
  EXPECT_EQ(AsciiLower("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // UTF-8 and the neighbours of A-Z kept

  struct Fold {
    std::string_view a, b;
    bool equal;
  };
  const Fold folds[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"Expect", "Expec", false},
      {"[", "{", false},  // one bit apart, as A and a are
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const Fold& f : folds) EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " ~ " << f.b;

  struct Trim {
    std::string_view in, want;
  };
  const Trim trims[] = {
      {"  value\t", "value"},
      {"\r\n name \r\n", "name"},   // the header copy kept a leading CR/LF
      {"\v\fx y\v\f", "x y"},        // ... and \v \f at both ends
      {"\xC2\xA0x", "\xC2\xA0x"},    // a no-break space is user text's business
      {" \t ", ""},
      {"", ""},
  };
  for (const Trim& t : trims) EXPECT_EQ(TrimAsciiSpace(t.in), t.want) << t.in;
}

TEST(ParseInt64, TakesAWholeSignedDecimalOnly) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-1001234567890", -1001234567890},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"+15", std::nullopt},  // the chat id copy took it, the admin id copy did not
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << '"' << c.in << '"';
}

// The gateway's copy took the rows marked; the proxy's refused them.
TEST(ParseHostPort, OnePortRuleForEveryAddress) {
  struct Case {
    std::string_view in;
    std::optional<HostPort> want;
    HostPortFault fault = HostPortFault::kBadPort;
  };
  const Case cases[] = {
      {"gateway.discord.gg", HostPort{"gateway.discord.gg", "443"}},
      {"h:", HostPort{"h", "443"}},
      {"h:1", HostPort{"h", "1"}},
      {"h:65535", HostPort{"h", "65535"}},
      {"[::1]:9050", HostPort{"::1", "9050"}},
      {"[::1]", HostPort{"::1", "443"}},
      {"h:99999", std::nullopt},  // gateway
      {"h:65536", std::nullopt},  // gateway
      {"h:0", std::nullopt},      // gateway
      {"h:00000", std::nullopt},  // gateway
      {"h:+80", std::nullopt},
      {"h:80x", std::nullopt},
      {"h:123456", std::nullopt},
      {"[::1]x", std::nullopt, HostPortFault::kBadIPv6},  // gateway
      {"[::1", std::nullopt, HostPortFault::kBadIPv6},
      {":8080", std::nullopt, HostPortFault::kNoHost},
      {"", std::nullopt, HostPortFault::kNoHost},
      {"[]:80", std::nullopt, HostPortFault::kNoHost},
  };
  for (const Case& c : cases) {
    auto got = ParseHostPort(c.in, "443");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->host, c.want->host) << c.in;
      EXPECT_EQ(got->port, c.want->port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.fault) << c.in;
    }
  }
}

}  // namespace
}  // namespace teambridge::platform
