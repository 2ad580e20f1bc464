// Text that people wrote pings nobody wherever the bot shows it again; the mentions the bot writes
// itself (the member who pressed a button, the user who asked for /ping) still ping.
#include <gmock/gmock.h>

#include "tests/client/discord/fixture.hpp"

namespace teambridge::client::discord::testing {
namespace {

class MentionTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    StartBot();
  }

  // Each text a person could write to ping many.
  std::vector<std::string> hostile() const {
    return {"@everyone urgent", "@here look", "<@&111111111111111111> team",
            "<@" + bob + "> see this"};
  }
};

TEST_F(MentionTest, ForumPostsPingNobodyButThePresserOfStart) {
  int n = 0;
  for (const std::string& text : hostile()) {
    pd::Snowflake thread = fake->UserPost(forum, alice, text, "body: " + text);
    ASSERT_FALSE(thread.empty()) << text;
    ++n;
    ASSERT_TRUE(Eventually([&] {
      return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL") == std::to_string(n);
    })) << text;
    // The person's own post pings whom they wrote; the bot's copy of it pings nobody.
    auto msgs = fake->Messages(thread);
    ASSERT_EQ(msgs.size(), 2u) << text;
    EXPECT_FALSE(msgs[0].pings.None()) << text;
    EXPECT_TRUE(msgs[1].pings.None()) << text;
    EXPECT_EQ(msgs[1].allowed_mentions, (nlohmann::json{{"parse", nlohmann::json::array()}}));

    ASSERT_FALSE(fake->InjectComponent(thread, msgs[1].id, alice, "task_start").empty());
    ASSERT_TRUE(Eventually([&] { return fake->Messages(thread).size() == 3; })) << text;
    const fd::Pings started = fake->Messages(thread)[2].pings;
    EXPECT_FALSE(started.everyone) << text;
    EXPECT_TRUE(started.roles.empty()) << text;
    EXPECT_EQ(started.users, std::vector<pd::Snowflake>{alice}) << text;
  }
}

TEST_F(MentionTest, ProjectNamesPingNobodyInCardsAndFollowUps) {
  for (const std::string& text : hostile()) {
    auto made = Command(lobby, alice, "project", {{"project_name", text}});
    auto chan = Value("SELECT channelid FROM tickets WHERE title = '" + text + "'");
    ASSERT_TRUE(chan) << text;
    auto card = fake->Messages(*chan);
    ASSERT_EQ(card.size(), 1u) << text;
    EXPECT_NE(card[0].content.find(text), std::string::npos);
    EXPECT_TRUE(card[0].pings.None()) << text;

    auto info = Command(*chan, bob, "info");
    ASSERT_EQ(info.followups.size(), 1u);
    EXPECT_NE(info.followups[0].content.find(text), std::string::npos);
    for (const auto* st : {&made, &info}) {
      for (const auto& m : st->followups) EXPECT_TRUE(m.pings.None()) << text << m.content;
    }
  }
}

TEST_F(MentionTest, PingStillPingsTheUserWhoAsked) {
  auto id = fake->InjectCommand(projectChan, bob, "ping");
  std::optional<fd::InteractionState> st;
  ASSERT_TRUE(Eventually([&] {
    st = fake->Interaction(id);
    return st && st->original && st->original->edited;
  }));
  EXPECT_EQ(st->original->pings.users, std::vector<pd::Snowflake>{bob});
  EXPECT_FALSE(st->original->pings.everyone);
}

}  // namespace
}  // namespace teambridge::client::discord::testing
