// Posts that came while the bot was away: Discord announces them to no one, so the bot files them
// from the forum's active threads when it comes back, each exactly once.
#include <gmock/gmock.h>

#include <thread>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "internal/external/dummy_telegram.hpp"
#include "platform/discord/rest.hpp"
#include "tests/client/discord/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::HasSubstr;

class CatchUpTest : public BotTest {
 protected:
  // The bot's task messages in the thread.
  size_t taskMessages(const pd::Snowflake& thread) const {
    size_t n = 0;
    for (const auto& m : fake->Messages(thread)) {
      if (m.author.id == fake->BotUser().id && !m.components.empty()) ++n;
    }
    return n;
  }

  std::string tasks() { return Value("SELECT count(*) FROM tasks").value_or("?"); }
  std::string filedTasks() {
    return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL").value_or("?");
  }
};

TEST_F(CatchUpTest, PostsMadeWhileStoppedAreFiledOnceAtTheNextStart) {
  StartBot();
  auto live = fake->UserPost(forum, alice, "Live", "filed at once");
  ASSERT_TRUE(Eventually([&] { return filedTasks() == "1"; }));
  // A reply after the task message: the post's newest message is a person's again.
  fake->UserMessage(live, bob, "me too");
  ASSERT_FALSE(StopBot());

  auto first = fake->UserPost(forum, alice, "Away one", "while stopped");
  auto second = fake->UserPost(forum, bob, "Away two", "also while stopped");
  fake->UserMessage(first, bob, "a reply before the bot came back");
  auto other = fake->AddForum("not the task forum");
  auto elsewhere = fake->UserPost(other, alice, "Elsewhere", "no task");
  pd::Rest rest(fake->Token(), RestToFake());
  // Too long for a task message: refused with a word to the post, once, however often the bot
  // comes back.
  auto tooLong = fake->UserPost(forum, bob, "Too long", std::string(1995, 'x'));
  auto own = rest.ForumThreadStart(forum, "The bot's own", {}, {"no task either", {}});
  ASSERT_TRUE(own) << own.error().message;

  testsupport::LogCapture capture;
  StartBot();
  ASSERT_TRUE(Eventually([&] { return filedTasks() == "3"; }));
  ASSERT_FALSE(StopBot());
  std::string log = capture.Take();
  EXPECT_THAT(log, HasSubstr("forum catch-up: 2 posts filed"));

  EXPECT_EQ(tasks(), "3");
  for (const auto& t : {live, first, second}) EXPECT_EQ(taskMessages(t), 1u) << t;
  EXPECT_EQ(taskMessages(elsewhere), 0u);
  EXPECT_EQ(taskMessages(own->id), 0u);
  // Filed as the listener files them: the first message's text, oldest post first.
  auto firstID = Value("SELECT id FROM tasks WHERE description = 'Away one\nwhile stopped'");
  auto secondID = Value("SELECT id FROM tasks WHERE description = 'Away two\nalso while stopped'");
  ASSERT_TRUE(firstID && secondID);
  EXPECT_LT(std::stoi(*firstID), std::stoi(*secondID));
  EXPECT_EQ(fake->Channel(first)->name, "Task ID: " + *firstID + ", by <@" + alice + ">");
  EXPECT_EQ(fake->Channel(second)->name, "Task ID: " + *secondID + ", by <@" + bob + ">");

  // Back again: nothing is left to catch up.
  (void)capture.Take();
  StartBot();
  ASSERT_FALSE(StopBot());
  EXPECT_THAT(capture.Take(), HasSubstr("forum catch-up: 0 posts filed"));
  EXPECT_EQ(tasks(), "3");
  auto said = fake->Messages(tooLong);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[1].content, ::testing::StartsWith("unable to file this post as a task: "));
}

// A THREAD_CREATE and a catch-up that reach the same posts at the same moment file each once.
TEST_F(CatchUpTest, ListenerAndCatchUpRacingFileEachPostOnce) {
  constexpr int kPosts = 8;
  std::vector<pd::Snowflake> posts;
  for (int k = 0; k < kPosts; ++k) {
    posts.push_back(fake->UserPost(forum, k % 2 ? alice : bob, fmt::format("Post {}", k), "body"));
  }
  pd::Session s(fake->Token(), sessionOptions(conf, {}));
  ASSERT_FALSE(s.Open());
  auto h = discord_handler::New(ctl, conf.Discord, external::NewDummyClient(conf.Telegram));
  {
    std::vector<std::jthread> racers;
    racers.emplace_back([&] { h->CatchUpPosts(s); });
    racers.emplace_back([&] { h->CatchUpPosts(s); });
    for (const auto& p : posts) {
      racers.emplace_back([&, p] { h->ListenPosts(s, *fake->Channel(p)); });
    }
  }
  s.Close();
  EXPECT_EQ(tasks(), std::to_string(kPosts));
  EXPECT_EQ(filedTasks(), std::to_string(kPosts));
  for (const auto& p : posts) EXPECT_EQ(taskMessages(p), 1u) << p;
}

}  // namespace
}  // namespace teambridge::client::discord::testing
