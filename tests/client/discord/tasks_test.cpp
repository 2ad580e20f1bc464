// The task forum and its buttons as people see them: a post becomes a task, Start and Close move
// it on, and tasks filed from Telegram report back there.
#include <gmock/gmock.h>

#include "internal/controller/task_message.hpp"
#include "platform/discord/rest.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/client/discord/fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/values.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

struct buttonWant {
  std::string label;
  int style;
  std::string emoji;
  std::string customID;
  bool disabled;
};

void expectButtons(const std::vector<pd::ActionRow>& rows, const std::vector<buttonWant>& want) {
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].components.size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) {
    const pd::Button& b = rows[0].components[n];
    EXPECT_EQ(b.label, want[n].label);
    EXPECT_EQ(b.style, want[n].style);
    EXPECT_EQ(b.emoji ? b.emoji->name : "", want[n].emoji);
    EXPECT_EQ(b.custom_id, want[n].customID);
    EXPECT_EQ(b.disabled, want[n].disabled) << b.label;
  }
}

class TaskTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    conf.Telegram.APIURL = telegram.BaseURL();
    conf.Telegram.Token = telegram.Token();
    // Tags the forum had before the state tags came: they stay first in its list.
    forum = fake->AddForum("tasks with tags", testsupport::ForumTags({"A", "B"}));
    conf.Discord.IsTaskForum = forum;
    StartBot();
  }

  pd::Snowflake tagID(const std::string& name) {
    const auto tags = fake->Channel(forum)->available_tags;
    for (const auto& t : tags) {
      if (t.name == name) return t.id;
    }
    return "";
  }

  // Waits until the thread holds `n` messages and returns them.
  std::vector<fd::MessageState> messages(const pd::Snowflake& thread, size_t n) {
    std::vector<fd::MessageState> m;
    EXPECT_TRUE(Eventually([&] {
      m = fake->Messages(thread);
      return m.size() >= n;
    })) << "the thread holds "
        << m.size() << " messages, not " << n;
    return m;
  }

  fakes::telegram::FakeBotAPI telegram;
};

TEST_F(TaskTest, APostBecomesATaskThatStartAndCloseMoveOn) {
  pd::Snowflake thread =
      fake->UserPost(forum, alice, "Fix login", "It breaks on Safari", {tagID("A")});
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL") == "1"; }));
  auto msgs = messages(thread, 2);
  const fd::MessageState taskMsg = msgs.back();
  const std::string id = *Value("SELECT id FROM tasks");

  auto th = *fake->Channel(thread);
  EXPECT_EQ(th.name, "Task ID: " + id + ", by <@" + alice + ">");
  EXPECT_THAT(th.applied_tags, ElementsAre(tagID("Не начат")));
  EXPECT_EQ(taskMsg.author.id, fake->BotUser().id);
  EXPECT_EQ(taskMsg.content, "Fix login\nIt breaks on Safari");
  expectButtons(taskMsg.components,
                {{"Start", 3, "🚀", "task_start", false}, {"Close", 4, "🍀", "task_close", true}});
  EXPECT_EQ(Value("SELECT description || '|' || creator || '|' || creator_link || '|' || messageid "
                  "FROM tasks"),
            "Fix login\nIt breaks on Safari|<@" + alice + ">||" + taskMsg.id);

  // Start, by bob.
  auto press = fake->InjectComponent(thread, taskMsg.id, bob, "task_start");
  ASSERT_FALSE(press.empty());
  ASSERT_TRUE(
      Eventually([&] { return fake->Channel(thread)->applied_tags.at(0) != tagID("Не начат"); }));
  msgs = messages(thread, 3);
  EXPECT_THAT(msgs[2].content,
              StartsWith("**TaskID: " + id + "** Started by: <@" + bob + ">\n🚀 Started at: "));
  expectButtons(fake->Message(thread, taskMsg.id)->components,
                {{"Close", 4, "🍀", "task_close", false}});
  EXPECT_EQ(fake->Message(thread, taskMsg.id)->content, taskMsg.content);
  EXPECT_THAT(fake->Channel(thread)->applied_tags, ElementsAre(tagID("В работе")));
  // The press is acknowledged without a message of its own.
  EXPECT_EQ(fake->Interaction(press)->callback_type, pd::kCallbackDeferredUpdateMessage);
  EXPECT_EQ(Value("SELECT assignee FROM tasks"), "<@" + bob + ">");
  const auto started = Value("SELECT updated_at::text FROM tasks");
  ASSERT_TRUE(started);

  // Close, by alice.
  ASSERT_FALSE(fake->InjectComponent(thread, taskMsg.id, alice, "task_close").empty());
  ASSERT_TRUE(Eventually([&] {
    return fake->Channel(thread)->applied_tags == std::vector<pd::Snowflake>{tagID("Готово")};
  }));
  msgs = messages(thread, 4);
  EXPECT_THAT(msgs[3].content,
              StartsWith("**TaskID: " + id + "** Closed by: <@" + alice + ">\n✅ Closed at: "));
  expectButtons(fake->Message(thread, taskMsg.id)->components,
                {{"Close", 4, "🍀", "task_close", true}});
  EXPECT_EQ(Value("SELECT assignee FROM tasks"), "<@" + alice + ">");
  EXPECT_EQ(Value("SELECT updated_at::text FROM tasks"), started);
  EXPECT_TRUE(Value("SELECT deleted_at::text FROM tasks"));
  EXPECT_TRUE(telegram.Sent().empty());
  // The presses read the thread and the forum from the gateway's state, with the tags the bot set
  // at start; only that start read the forum through REST.
  EXPECT_EQ(Reads(thread), 0u);
  EXPECT_EQ(Reads(forum), 1u);
}

TEST_F(TaskTest, ForumPostFailuresKeepWhatWasDone) {
  // The rename is refused: the task is still stored and gets its buttons.
  fake->FailNext("PATCH", "/channels/", 403,
                 R"({"message": "Missing Permissions", "code": 50013})");
  pd::Snowflake kept = fake->UserPost(forum, alice, "Keep name", "body", {tagID("B")});
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL") == "1"; }));
  auto msgs = messages(kept, 2);
  expectButtons(msgs[1].components,
                {{"Start", 3, "🚀", "task_start", false}, {"Close", 4, "🍀", "task_close", true}});
  EXPECT_EQ(fake->Channel(kept)->name, "Keep name");

  // The database refuses the task: the post says so and keeps its name and tags.
  Sql("ALTER TABLE tasks ADD CONSTRAINT refuse CHECK (id < 0) NOT VALID");
  pd::Snowflake refused = fake->UserPost(forum, bob, "Refused", "body", {tagID("A")});
  msgs = messages(refused, 2);
  EXPECT_THAT(msgs[1].content,
              StartsWith("unable to write task to db, unable to create task at the db: "));
  EXPECT_TRUE(msgs[1].components.empty());
  EXPECT_EQ(fake->Channel(refused)->name, "Refused");
  EXPECT_THAT(fake->Channel(refused)->applied_tags, ElementsAre(tagID("A")));
}

TEST_F(TaskTest, APostDiscordWouldRefuseIsNotFiledAndSaysWhy) {
  auto cyrillic = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ж";
    return s;
  };
  struct Case {
    std::string content;  // under the title "T": the task message is "T\n" and the content
    bool refuseSend;      // Discord refuses the task message all the same, for good
    std::string notice;   // the bot's plain message in the post; empty: filed
  };
  const Case cases[] = {
      {std::string(1998, 'x'), false, ""},
      {cyrillic(1998), false, ""},  // characters, not bytes
      {std::string(1999, 'x'), false,
       "unable to file this post as a task: its title and text have 2001 characters, a Discord "
       "message holds at most 2000; please make a shorter post"},
      {"fits", true, "unable to file this post as a task: "},
  };
  int filed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    if (c.refuseSend) {
      fake->FailNext("POST", "/channels/", 403,
                     R"({"message": "Missing Permissions", "code": 50013})");
    }
    pd::Snowflake thread = fake->UserPost(forum, alice, "T", c.content, {tagID("A")});
    ASSERT_FALSE(thread.empty());
    auto msgs = messages(thread, 2);
    if (c.notice.empty()) {
      ++filed;
      ASSERT_TRUE(Eventually([&] {
        return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL") ==
               std::to_string(filed);
      }));
      EXPECT_EQ(msgs[1].content, "T\n" + c.content);
      continue;
    }
    EXPECT_THAT(msgs[1].content, StartsWith(c.notice));
    EXPECT_TRUE(msgs[1].components.empty());
    EXPECT_EQ(Value("SELECT count(*) FROM tasks"), std::to_string(filed));
    EXPECT_EQ(fake->Channel(thread)->name, "T");
    EXPECT_THAT(fake->Channel(thread)->applied_tags, ElementsAre(tagID("A")));
  }
}

// Discord failing for a passing reason (a 5xx, a 429) while a post is filed: the bot tries again
// while it runs, and the post ends as one task with one task message, renamed and tagged, each
// failure logged as a warning naming the thread and the author.
TEST_F(TaskTest, APassingDiscordFailureIsRetriedUntilThePostIsATask) {
  struct Case {
    std::string method;  // the failing request: the task message, or the rename
    int count;
  };
  const Case cases[] = {{"POST", 3}, {"PATCH", 2}};
  int filed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    testsupport::LogCapture capture;
    fake->FailNext(c.method, "/channels/", 502, R"({"message": "Bad Gateway"})", c.count);
    pd::Snowflake thread = fake->UserPost(forum, alice, "Flaky " + c.method, "body");
    ++filed;
    const std::string id = std::to_string(filed);
    ASSERT_TRUE(Eventually(
        [&] {
          return fake->Channel(thread)->name == "Task ID: " + id + ", by <@" + alice + ">";
        },
        30s, 50ms));
    EXPECT_EQ(Value("SELECT count(*) FROM tasks"), id);
    EXPECT_EQ(Value("SELECT count(*) FROM forum_posts WHERE thread_id = '" + thread + "'"), "1");
    auto msgs = fake->Messages(thread);
    ASSERT_EQ(msgs.size(), 2u);  // the post and its task message: no word of the failure
    EXPECT_EQ(Value("SELECT messageid FROM tasks WHERE id = " + id), msgs[1].id);
    EXPECT_THAT(fake->Channel(thread)->applied_tags, ElementsAre(tagID("Не начат")));
    const std::string log = capture.Take();
    EXPECT_THAT(log, ::testing::HasSubstr("warning: "));
    EXPECT_THAT(log, ::testing::HasSubstr("thread=" + thread + " user=" + alice));
  }
}

TEST_F(TaskTest, APressOnAMessageThatNoTaskHoldsChangesNothing) {
  pd::Snowflake thread = fake->UserPost(forum, alice, "Orphan", "no row");
  // The post is renamed last, after its task message's id was recorded.
  ASSERT_TRUE(Eventually([&] { return fake->Channel(thread)->name != "Orphan"; }));
  messages(thread, 2);
  const auto tagsBefore = fake->Channel(thread)->applied_tags;

  // Buttons the bot posted but no row records.
  pd::Rest rest(fake->Token(), RestToFake());
  pd::MessageSend m;
  m.content = "stray";
  m.components = TaskRows(controller::VariantBButtons());
  auto stray = rest.ChannelMessageSendComplex(thread, m);
  ASSERT_TRUE(stray) << stray.error().message;

  ASSERT_FALSE(fake->InjectComponent(thread, stray->id, bob, "task_start").empty());
  auto msgs = messages(thread, 4);
  EXPECT_EQ(msgs[3].content, "Unable to update task at the db w/ error: no rows in result set");
  expectButtons(fake->Message(thread, stray->id)->components,
                {{"Start", 3, "🚀", "task_start", false}, {"Close", 4, "🍀", "task_close", true}});
  EXPECT_EQ(fake->Channel(thread)->applied_tags, tagsBefore);
  EXPECT_EQ(Value("SELECT assignee IS NULL FROM tasks"), "t");
}

TEST_F(TaskTest, ATaskFiledFromTelegramReportsItsStartAndClose) {
  domain::Task t;
  t.Description = "Order more coffee";
  t.Creator = "@carol";
  t.CreatorLink = "-1001234";
  auto filed = ctl->InitTask(t);
  ASSERT_TRUE(filed.Task);
  ASSERT_FALSE(filed.Err) << filed.Err->message;
  const std::string id = std::to_string(filed.Task->ID);
  const pd::Snowflake thread = *Value("SELECT messageid FROM tasks");

  ASSERT_FALSE(fake->InjectComponent(thread, thread, bob, "task_start").empty());
  ASSERT_TRUE(telegram.WaitSent(1, 10s));
  // Close can be pressed once the buttons have been replaced.
  ASSERT_TRUE(Eventually([&] {
    auto m = fake->Message(thread, thread);
    return m && m->components.size() == 1 && m->components[0].components.size() == 1;
  }));
  ASSERT_FALSE(fake->InjectComponent(thread, thread, bob, "task_close").empty());
  ASSERT_TRUE(telegram.WaitSent(2, 10s));
  auto sent = telegram.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["chat_id"], "-1001234");
  EXPECT_EQ(sent[0]["text"], "Task ID: " + id + " взята в работу");
  EXPECT_EQ(sent[1]["chat_id"], "-1001234");
  EXPECT_EQ(sent[1]["text"], "Task ID: " + id + " выполнена");

  // The bot's own post made no second task; the thread holds its post and two state messages.
  auto msgs = messages(thread, 3);
  EXPECT_EQ(msgs.size(), 3u);
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "1");
  ASSERT_TRUE(Eventually([&] {
    return fake->Channel(thread)->applied_tags == std::vector<pd::Snowflake>{tagID("Готово")};
  }));
}

}  // namespace
}  // namespace teambridge::client::discord::testing
