// GET /gateway/bot replies with numbers that do and do not fit.
#include <gtest/gtest.h>

#include "platform/discord/rest.hpp"

namespace teambridge::platform::discord {
namespace {

using nlohmann::json;

// Passes parsed JSON straight to DecodeGatewayBot, with no HTTP involved: first a full reply whose
// numbers must come through unchanged, then bad ones that must each give a decode error naming the
// field at fault.
TEST(DecodeGatewayBotTest, NumbersThatDoNotFitAreErrors) {
  auto ok = DecodeGatewayBot(json::parse(R"({"url": "wss://gateway.discord.gg", "shards": 9,
      "session_start_limit": {"total": 1000, "remaining": 999, "reset_after": 14400000,
      "max_concurrency": 1}})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->shards, 9);
  EXPECT_EQ(ok->session_start_limit.remaining, 999);
  EXPECT_EQ(ok->session_start_limit.reset_after, 14400000);

  // The values sit just past integer limits: 2^64 - 1, 2^63, and 2^31 for reset_after. 4294967297
  // is 2^32 + 1, which would pass as a plausible 1 if cut to 32 bits, and -2^63 would become 0.
  // The last case lacks the url.
  struct Case {
    const char* body;
    const char* field;
  } cases[] = {
      {R"({"url": "wss://g", "shards": 18446744073709551615})", "shards"},
      {R"({"url": "wss://g", "shards": 9223372036854775808})", "shards"},
      {R"({"url": "wss://g", "shards": 4294967297})", "shards"},
      {R"({"url": "wss://g", "shards": -9223372036854775808})", "shards"},
      {R"({"url": "wss://g", "shards": 1.5})", "shards"},
      {R"({"url": "wss://g", "session_start_limit": {"remaining": 18446744073709551615}})",
       "remaining"},
      {R"({"url": "wss://g", "session_start_limit": {"reset_after": 2147483648}})", "reset_after"},
      {R"({"shards": 1})", "url"},
  };
  for (const auto& c : cases) {
    auto r = DecodeGatewayBot(json::parse(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, ErrorKind::kDecode) << c.body;
    EXPECT_NE(r.error().message.find(c.field), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace teambridge::platform::discord
