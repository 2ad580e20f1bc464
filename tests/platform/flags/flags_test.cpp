/*
 * Checks a command-line flag parser in the style of Go's flag package: its usage text, its parsing
 * and its string quoting. Flags are registered on a FlagSet, which hands back pointers to their
 * values; Parse then fills those values and returns an outcome with the text to print. The tables
 * compare outcome, values, leftover arguments and output, byte for byte in most cases. Each case
 * builds its own FlagSet, so a value set by one case cannot leak into the next.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teambridge::platform::flags {
namespace {

const char* kUsageText =
    "0 for development env file, 1 for production environment run, missing flag for build";
const std::string kUsage =
    "Usage of ./teambridge:\n  -env int\n    \t0 for development env file, 1 for production "
    "environment run, missing flag for build (default -1)\n";

TEST(FlagSet, UsageText) {
  FlagSet fs("./teambridge");
  fs.Int("env", -1, kUsageText);
  EXPECT_EQ(fs.Usage(), kUsage);

  // Covers the layout rules: n is registered first but flags are listed by name, a zero default is
  // not mentioned, the backquoted word replaces the type name and loses its quotes, and a line
  // break in the text is followed by the same indent.
  FlagSet other("p");
  other.Int("n", 0, "a `count` of\nthings");
  other.Int("a", 3, "first");
  EXPECT_EQ(other.Usage(),
            "Usage of p:\n  -a int\n    \tfirst (default 3)\n  -n count\n    \ta count of\n"
            "    \tthings\n");
}

TEST(FlagSet, Parse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    int64_t env;
    std::string output;  // before the usage, for errors
    std::vector<std::string> rest = {};
  };
  // Prefixes choose the base as in Go literals: 0x10 is 16, 010 is octal 8, 0b11 is 3 and 0o17 is
  // 15, while an underscore may only stand between digits. A repeated flag keeps the last value.
  // Parsing stops at the first argument that is not a flag; "--" also stops it and is dropped,
  // whereas a lone "-" stays in the leftovers.
  const Case cases[] = {
      {{}, Outcome::kOk, -1, ""},
      {{"-env", "0"}, Outcome::kOk, 0, ""},
      {{"-env=1"}, Outcome::kOk, 1, ""},
      {{"--env=7"}, Outcome::kOk, 7, ""},
      {{"--env", "-3"}, Outcome::kOk, -3, ""},
      {{"-env", "0x10"}, Outcome::kOk, 16, ""},
      {{"-env", "010"}, Outcome::kOk, 8, ""},
      {{"-env", "0b11"}, Outcome::kOk, 3, ""},
      {{"-env", "0o17"}, Outcome::kOk, 15, ""},
      {{"-env", "1_000"}, Outcome::kOk, 1000, ""},
      {{"-env", "+2"}, Outcome::kOk, 2, ""},
      {{"-env=-9223372036854775808"}, Outcome::kOk, INT64_MIN, ""},
      {{"-env", "1", "-env", "0"}, Outcome::kOk, 0, ""},
      {{"-env", "1", "extra", "-foo"}, Outcome::kOk, 1, "", {"extra", "-foo"}},
      {{"--", "-env", "1"}, Outcome::kOk, -1, "", {"-env", "1"}},
      {{"-", "-env", "1"}, Outcome::kOk, -1, "", {"-", "-env", "1"}},
      {{"-h"}, Outcome::kHelp, -1, ""},
      {{"-help"}, Outcome::kHelp, -1, ""},
      {{"--help"}, Outcome::kHelp, -1, ""},
      {{"-env", "1", "-h"}, Outcome::kHelp, 1, ""},
      {{"-env", "x"}, Outcome::kError, -1, "invalid value \"x\" for flag -env: parse error\n"},
      {{"-env="}, Outcome::kError, -1, "invalid value \"\" for flag -env: parse error\n"},
      {{"-env", "1.5"}, Outcome::kError, -1, "invalid value \"1.5\" for flag -env: parse error\n"},
      {{"-env", "_1"}, Outcome::kError, -1, "invalid value \"_1\" for flag -env: parse error\n"},
      {{"-env", "1__0"},
       Outcome::kError,
       -1,
       "invalid value \"1__0\" for flag -env: parse error\n"},
      {{"-env", "9223372036854775808"},
       Outcome::kError,
       -1,
       "invalid value \"9223372036854775808\" for flag -env: value out of range\n"},
      {{"-env", "a\"b\n"},
       Outcome::kError,
       -1,
       "invalid value \"a\\\"b\\n\" for flag -env: parse error\n"},
      {{"-env"}, Outcome::kError, -1, "flag needs an argument: -env\n"},
      {{"-foo"}, Outcome::kError, -1, "flag provided but not defined: -foo\n"},
      {{"--foo=1"}, Outcome::kError, -1, "flag provided but not defined: -foo\n"},
      {{"-h=1"}, Outcome::kHelp, -1, ""},
      {{"---env"}, Outcome::kError, -1, "bad flag syntax: ---env\n"},
      {{"-=1"}, Outcome::kError, -1, "bad flag syntax: -=1\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep argument borders visible in a failure message, so an empty argument shows as
    // [].
    for (const auto& a : c.args) label += "[" + a + "]";
    FlagSet fs("./teambridge");
    const int64_t* env = fs.Int("env", -1, kUsageText);
    Parsed p = fs.Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    // Checked for failures too: a rejected value leaves the default -1, while a flag read before
    // -h keeps what it was given, as in the case that expects help with env 1.
    EXPECT_EQ(*env, c.env) << label;
    switch (c.outcome) {
      case Outcome::kOk:
        EXPECT_EQ(p.output, "") << label;
        EXPECT_EQ(fs.Args(), c.rest) << label;
        break;
      case Outcome::kHelp:
        EXPECT_EQ(p.output, kUsage) << label;
        break;
      case Outcome::kError:
        // An error prints its own line first and then the full usage; help prints the usage alone.
        EXPECT_EQ(p.output, c.output + kUsage) << label;
        break;
    }
  }
}

// A boolean flag beside the integer one: set alone, read with "=", never takes the next argument.
TEST(FlagSet, BoolFlag) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool version;
    int64_t env;
    std::string output = {};
    std::vector<std::string> rest = {};
  };
  // A boolean given as "-version false" is true: the word is not consumed, so it ends flag parsing
  // and becomes the first leftover argument. Only the "=" form can switch the flag off.
  const Case cases[] = {
      {{}, Outcome::kOk, false, -1},
      {{"-version"}, Outcome::kOk, true, -1},
      {{"--version", "-env", "1"}, Outcome::kOk, true, 1},
      {{"-version", "false"}, Outcome::kOk, true, -1, "", {"false"}},
      {{"-version=false"}, Outcome::kOk, false, -1},
      {{"-version=T", "-env=0"}, Outcome::kOk, true, 0},
      {{"-version=yes"}, Outcome::kError, false, -1,
       "invalid boolean value \"yes\" for -version: parse error\n"},
  };
  for (const auto& c : cases) {
    FlagSet fs("p");
    const int64_t* env = fs.Int("env", -1, kUsageText);
    const bool* version = fs.Bool("version", false, "print the version");
    Parsed p = fs.Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args.size();
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(*version, c.version);
      EXPECT_EQ(*env, c.env);
      EXPECT_EQ(fs.Args(), c.rest);
    } else {
      // Only the start is compared, as the usage text follows the error line. Values and leftovers
      // are left unchecked after a failure.
      EXPECT_EQ(p.output.substr(0, c.output.size()), c.output);
    }
    // Run after Parse on purpose: the usage shows the registered default, so it still says -1 when
    // the case has set env to 1. A boolean is listed without a type name, and its false default is
    // left out.
    EXPECT_EQ(fs.Usage(),
              "Usage of p:\n  -env int\n    \t" + std::string(kUsageText) +
                  " (default -1)\n  -version\n    \tprint the version\n");
  }
}

TEST(Quote, LikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n\x01\x7f", "\"\\t\\r\\n\\x01\\x7f\""},
      {"Привет", "\"Привет\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},           // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong
      {"\xc2\x85", "\"\\u0085\""},     // C1 control
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace teambridge::platform::flags
