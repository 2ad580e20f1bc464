// The heartbeat interval of a HELLO, including values that do not fit the timer arithmetic.
#include "platform/discord/hello.hpp"

#include <gtest/gtest.h>

namespace teambridge::platform::discord {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Parses each JSON text, passes it to ReadHeartbeatInterval and compares the result with the row's
// expectation: a number of milliseconds, or a decode error whose message starts with "HELLO ".
// Accepted values run from 1 to 3600000 ms. A fraction is cut off, so 41250.9 gives 41250, while
// 0.5 is an error just as 0 is.
TEST(HelloTest, HeartbeatIntervalIsReadWithinBounds) {
  struct Case {
    const char* d;
    std::optional<std::chrono::milliseconds> want;  // empty: an error
  } cases[] = {
      {R"({"heartbeat_interval": 41250})", 41250ms},
      {R"({"heartbeat_interval": 41250.9})", 41250ms},
      {R"({"heartbeat_interval": 1})", 1ms},
      {R"({"heartbeat_interval": 3600000})", 3600000ms},
      {R"({"heartbeat_interval": 3600001})", std::nullopt},
      {R"({"heartbeat_interval": 9000000000000000000})", std::nullopt},
      {R"({"heartbeat_interval": 18446744073709551615})", std::nullopt},
      {R"({"heartbeat_interval": 1e300})", std::nullopt},
      {R"({"heartbeat_interval": -1e300})", std::nullopt},
      {R"({"heartbeat_interval": -9000000000000000000})", std::nullopt},
      {R"({"heartbeat_interval": 0})", std::nullopt},
      {R"({"heartbeat_interval": 0.5})", std::nullopt},
      {R"({"heartbeat_interval": "41250"})", std::nullopt},
      {R"({"heartbeat_interval": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([41250])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ReadHeartbeatInterval(json::parse(c.d));
    // Both branches assert before they touch the result, so a row that goes the wrong way ends the
    // test there instead of reading a value or an error that is not held.
    if (c.want) {
      ASSERT_TRUE(got) << c.d << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.d;
    } else {
      ASSERT_FALSE(got) << c.d;
      EXPECT_EQ(got.error().kind, ErrorKind::kDecode) << c.d;
      EXPECT_TRUE(got.error().message.starts_with("HELLO ")) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace teambridge::platform::discord
