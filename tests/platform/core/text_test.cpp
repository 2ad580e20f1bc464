#include "platform/core/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace teambridge::platform
