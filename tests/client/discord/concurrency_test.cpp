// Answers while other handlers are blocked: with many commands held on a slow outside call, a new
// command still gets its working notice and its reply, and a button press its acknowledgement.
#include <gmock/gmock.h>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "internal/external/coda.hpp"
#include "sandbox/fakes/services/fake_coda.hpp"
#include "tests/client/discord/fixture.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::StartsWith;

// Coda as it is on a bad day: every call waits until the test lets it answer.
class SlowCoda {
 public:
  SlowCoda() {
    coda_.Server().SetHandler([this](const fakes::RecordedRequest&) {
      gate_.Pass();
      return fakes::Reply::Json(202, R"({"requestId":"mutate:1"})");
    });
  }
  ~SlowCoda() { Open(); }

  std::string BaseURL() const { return coda_.BaseURL(); }
  bool WaitHeld(int n) { return gate_.WaitArrived(n, 20s); }
  int Held() { return gate_.Held(); }
  void Open() { gate_.Open(); }

 private:
  testsupport::Gate gate_;
  fakes::FakeCoda coda_{"dev-token", "docABCDEFG", "grid-auto-0123456789"};
};

class ConcurrencyTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    conf.Coda = {"farm-token", "dev-token", "docABCDEFG", "grid-auto-0123456789"};
    conf.Coda.APIURL = slow.BaseURL();
    coda = external::NewCoda(conf.Coda, 15s);
    Rebuild();
    Sql("INSERT INTO tickets (key, channelid, title) VALUES ('KEY-7', '" + projectChan +
        "', 'Game')");
    StartBot();
  }

  SlowCoda slow;
};

// More held handlers than the bot ever had threads at a fixed size.
TEST_F(ConcurrencyTest, ANewCommandAndAPressAreAnsweredWhileOthersWait) {
  constexpr int kHeld = 40;

  const pd::Snowflake thread = fake->UserPost(forum, alice, "Fix login", "It breaks");
  ASSERT_FALSE(thread.empty());
  std::vector<fd::MessageState> msgs;
  ASSERT_TRUE(Eventually([&] {
    msgs = fake->Messages(thread);
    return msgs.size() >= 2;
  }));
  const fd::MessageState taskMsg = msgs.back();

  std::vector<pd::Snowflake> held;
  for (int n = 0; n < kHeld; ++n) {
    held.push_back(fake->InjectCommand(projectChan, alice, "coda_ticket"));
    ASSERT_FALSE(held.back().empty());
  }
  ASSERT_TRUE(slow.WaitHeld(kHeld)) << "not every command reached Coda";

  const pd::Snowflake ping = fake->InjectCommand(lobby, bob, "ping");
  ASSERT_FALSE(ping.empty());
  std::optional<fd::InteractionState> st;
  ASSERT_TRUE(Eventually([&] {
    st = fake->Interaction(ping);
    return st && st->original && st->original->edited;
  })) << "ping was not answered while the others waited";
  EXPECT_EQ(st->callback_type, pd::kCallbackChannelMessageWithSource);
  EXPECT_EQ(st->callback_data.value("content", ""), discord_handler::kWorkingNotice);
  EXPECT_THAT(st->original->content, StartsWith("**Pong to:** <@" + bob + ">"));

  const pd::Snowflake press = fake->InjectComponent(thread, taskMsg.id, bob, "task_start");
  ASSERT_FALSE(press.empty());
  ASSERT_TRUE(Eventually([&] {
    auto p = fake->Interaction(press);
    return p && p->acknowledged && Value("SELECT assignee FROM tasks") == "<@" + bob + ">";
  })) << "the press was not acknowledged while the others waited";
  EXPECT_EQ(fake->Interaction(press)->callback_type, pd::kCallbackDeferredUpdateMessage);
  EXPECT_EQ(slow.Held(), kHeld);  // all of them still waiting

  // Once Coda answers, every held command finishes too.
  slow.Open();
  for (const auto& id : held) {
    EXPECT_TRUE(Eventually([&] {
      auto h = fake->Interaction(id);
      return h && h->followups.size() == 1;
    }));
  }
}

}  // namespace
}  // namespace teambridge::client::discord::testing
