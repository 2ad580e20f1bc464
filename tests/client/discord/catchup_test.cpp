// Posts that came while the bot was away: Discord announces them to no one, so the bot files them
// from the forum's active threads when it comes back, each exactly once.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "internal/controller/task_message.hpp"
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

// Filings cut off at every step (by a crash, or by an older version that kept no thread key) are
// completed by the next start from the database and the thread, never posted or stored twice.
TEST_F(CatchUpTest, HalfFiledPostsAreCompletedNotFiledAgain) {
  pd::Rest rest(fake->Token(), RestToFake());
  auto botMessage = [&](const pd::Snowflake& thread) {
    pd::MessageSend m;
    m.content = "the task message";
    m.components = TaskRows(controller::VariantBButtons());
    auto sent = rest.ChannelMessageSendComplex(thread, m);
    EXPECT_TRUE(sent) << sent.error().message;
    return sent ? sent->id : "";
  };
  auto row = [&](const std::string& messageid) {
    return *Value("INSERT INTO tasks (creator, creator_link, description, messageid) VALUES ('<@" +
                  alice + ">', '', 'T\nbody', " +
                  (messageid.empty() ? "NULL" : "'" + messageid + "'") + ") RETURNING id");
  };
  auto key = [&](const pd::Snowflake& thread, const std::string& task) {
    Sql("INSERT INTO forum_posts (thread_id, task_id) VALUES ('" + thread + "', " + task + ")");
  };
  struct Case {
    std::string name;
    pd::Snowflake thread;
    std::string task;     // the row the post must end with; empty: a new one
    std::string message;  // the task message it must end with; empty: a new one
  };
  std::vector<Case> cases;
  {  // Stored and posted, the id never recorded: the message is adopted.
    Case c{"posted, id lost", fake->UserPost(forum, alice, "T", "body"), "", ""};
    c.task = row("");
    key(c.thread, c.task);
    c.message = botMessage(c.thread);
    cases.push_back(c);
  }
  {  // Stored only: the task message is posted.
    Case c{"stored only", fake->UserPost(forum, alice, "T", "body"), "", ""};
    c.task = row("");
    key(c.thread, c.task);
    cases.push_back(c);
  }
  {  // Filed by a version without the key: the key is added to its row.
    Case c{"no key", fake->UserPost(forum, alice, "T", "body"), "", ""};
    c.message = botMessage(c.thread);
    c.task = row(c.message);
    cases.push_back(c);
  }
  {  // Buttons that no row holds (an older version lost the id): a row adopts them.
    Case c{"dead buttons", fake->UserPost(forum, alice, "T", "body"), "", ""};
    c.message = botMessage(c.thread);
    cases.push_back(c);
  }

  StartBot();
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(cases.begin(), cases.end(), [&](const Case& c) {
      return fake->Channel(c.thread)->name.starts_with("Task ID: ");
    });
  }));
  EXPECT_EQ(tasks(), std::to_string(cases.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taskMessages(c.thread), 1u);
    auto filed = testsupport::PgServer::Get().Query(db, "SELECT t.id::text, coalesce(t.messageid, '') FROM forum_posts p "
                                "JOIN tasks t ON t.id = p.task_id WHERE p.thread_id = '" +
                                    c.thread + "'");
    ASSERT_EQ(filed.size(), 1u);
    if (!c.task.empty()) {
      EXPECT_EQ(filed[0][0], c.task);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(filed[0][1], c.message);
    }
    EXPECT_EQ(fake->Channel(c.thread)->name, "Task ID: " + filed[0][0] + ", by <@" + alice + ">");
    // The buttons work.
    ASSERT_FALSE(fake->InjectComponent(c.thread, filed[0][1], bob, "task_start").empty());
  }
  EXPECT_TRUE(Eventually([&] {
    return Value("SELECT count(*) FROM tasks WHERE assignee = '<@" + bob + ">'") ==
           std::to_string(cases.size());
  }));
  ASSERT_FALSE(StopBot());
}

// A catch-up that cannot read the keys says nothing in the posts it meets (most are tasks long
// since) and files what is left once it can.
TEST_F(CatchUpTest, ACatchUpThatCannotReadTheKeysTellsNoPost) {
  StartBot();
  auto old = fake->UserPost(forum, alice, "Old", "filed long ago");
  ASSERT_TRUE(Eventually([&] { return filedTasks() == "1"; }));
  ASSERT_TRUE(Eventually([&] { return fake->Channel(old)->name.starts_with("Task ID: "); }));
  ASSERT_FALSE(StopBot());
  auto away = fake->UserPost(forum, bob, "Away", "while stopped");

  Sql("ALTER TABLE forum_posts RENAME TO forum_posts_away");
  StartBot();
  ASSERT_FALSE(StopBot());
  EXPECT_EQ(fake->Messages(old).size(), 2u);
  EXPECT_EQ(fake->Messages(away).size(), 1u);

  Sql("ALTER TABLE forum_posts_away RENAME TO forum_posts");
  StartBot();
  ASSERT_TRUE(Eventually([&] { return filedTasks() == "2"; }));
  ASSERT_FALSE(StopBot());
  EXPECT_EQ(fake->Messages(old).size(), 2u);
  EXPECT_EQ(taskMessages(away), 1u);
  EXPECT_EQ(tasks(), "2");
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
