/*
 * Checks the lines the logger writes as text and as JSON, each captured with LogOf, and the
 * parsing of level and format names. Level and format are shared by the whole process, so a test
 * that changes one sets it back right after the capture, before any check can end the test early.
 */
#include "platform/core/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/log_capture.hpp"

namespace teambridge::platform::log {
namespace {

// The text after the date prefix, without the line feed.
std::string body(const std::string& line) {
  // The date prefix is 20 characters wide; on a shorter line substr throws, which fails the test.
  std::string s = line.substr(20);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(LogTest, TextLinesCarryTheLevelWordAndQuoteFieldsThatNeedIt) {
  struct Case {
    Level level;
    std::string msg;
    std::string want;
  };
  // The info line carries no level word. Its message already ends in a line feed, and since body
  // strips just one, a doubled line feed would show up here.
  const Case cases[] = {
      {Level::kInfo, "started\n", "started"},
      {Level::kWarn, "forum post not filed", "warning: forum post not filed thread=42 user=\"a b\""},
      {Level::kError, "no database", "error: no database thread=42 user=\"a b\""},
  };
  for (const Case& c : cases) {
    std::string got = testsupport::LogOf([&] {
      if (c.level == Level::kInfo) {
        Print(c.msg);
      } else {
        Write(c.level, c.msg, {{"thread", int64_t{42}}, {"user", "a b"}});
      }
    });
    EXPECT_EQ(body(got), c.want);
  }
  // An empty value is quoted so that it stays visible, and inner quotes are escaped.
  EXPECT_EQ(body(testsupport::LogOf([] { Warn("x", {{"empty", ""}, {"q", "say \"hi\"=1"}}); })),
            R"(warning: x empty="" q="say \"hi\"=1")");
}

TEST(LogTest, LinesBelowTheLevelAreDropped) {
  SetLevel(Level::kWarn);
  std::string got = testsupport::LogOf([] {
    Print("info line");
    Debugf("debug {}", 1);
    Warnf("warn {}", 2);
    Errorf("error {}", 3);
  });
  SetLevel(Level::kInfo);
  EXPECT_EQ(got.find("info line"), std::string::npos);
  EXPECT_EQ(got.find("debug 1"), std::string::npos);
  EXPECT_NE(got.find("warning: warn 2"), std::string::npos);
  EXPECT_NE(got.find("error: error 3"), std::string::npos);
}

TEST(LogTest, JsonLinesAreOneObjectEach) {
  SetFormat(Format::kJson);
  // The field named msg collides with the line's own key, so it has to come out as field_msg.
  std::string got = testsupport::LogOf(
      [] { Warn("line\nwith \"quotes\"", {{"thread", "1"}, {"msg", "shadow"}}); });
  SetFormat(Format::kText);
  ASSERT_EQ(got.back(), '\n');
  // parse takes exactly one JSON value and throws on a raw line feed inside a string, so the
  // message's line feed must have been escaped.
  auto j = nlohmann::json::parse(got);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["msg"], "line\nwith \"quotes\"");
  EXPECT_EQ(j["thread"], "1");
  EXPECT_EQ(j["field_msg"], "shadow");
  EXPECT_TRUE(j["time"].is_string());
}

// Upper case is accepted, and an unknown or empty name gives nullopt, leaving the choice of a
// default to the caller.
TEST(LogTest, ParsesLevelAndFormatNames) {
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarn);
  EXPECT_EQ(ParseLevel("warning"), Level::kWarn);
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(ParseFormat("json"), Format::kJson);
  EXPECT_EQ(ParseFormat(""), std::nullopt);
}

}  // namespace
}  // namespace teambridge::platform::log
