// What a /task from Telegram does in Discord when its text is hostile or too big.
#include <gtest/gtest.h>

#include <string>

#include "tests/telegram/client/fixture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

TEST_F(IntakeTest, TaskTextPingsNobodyInDiscord) {
  const auto member = discord.AddMember("", "dana");
  const std::string texts[] = {"@everyone urgent", "@here look", "<@&111111111111111111> team",
                               "<@" + member + "> see this"};
  auto h = handler();
  for (const std::string& t : texts) {
    ASSERT_EQ(h->FarmTaskHandler({}, update(text("/task " + t))), std::nullopt) << t;
    auto id = Value("SELECT messageid FROM tasks WHERE description = '" + t + "'");
    ASSERT_TRUE(id) << t;
    auto starter = discord.Message(*id, *id);
    ASSERT_TRUE(starter) << t;
    EXPECT_NE(starter->content.find(t), std::string::npos);
    EXPECT_TRUE(starter->pings.None()) << t;
  }
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
