/*
 * Drives InitTask against a fake Discord and a test database, and checks that the two agree
 * afterwards. SetUp makes a forum with two tags, and useForum turns the current configuration into
 * a forum client and builds the controller on it, so a test that changes the token calls useForum
 * again. file() then files one fixed task, while threads() and messageID() read back the Discord
 * side and the database side. The last test uses neither side and looks at the button rows alone.
 */
#include <cstdlib>

#include "client/discord/task_forum.hpp"
#include "internal/controller/task_message.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/internal/controller/fixture.hpp"
#include "tests/support/values.hpp"

namespace teambridge::controller::testing {
namespace {

namespace dc = platform::discord;

// A controller whose task forum lives on a fake Discord, which the configuration's Discord API
// address points at.
class InitTaskTest : public ControllerTest {
 protected:
  // May run more than once in a test: a repeat adds another forum to the same fake, points `forum`
  // at it, puts the right token back and opens a fresh database.
  void SetUp() override {
    ControllerTest::SetUp();
    conf.Discord.APIURL = discord.APIURL();
    forum = discord.AddForum("tasks", testsupport::ForumTags({"Не начат", "В работе"}));
    // The fake gives the tags their ids, so they are read back here. Their order follows the names
    // passed in, which ties index 0 to the new state and index 1 to the one in progress.
    auto tags = discord.Channel(forum)->available_tags;
    newTag = tags.at(0).id;
    conf.Discord.Token = discord.Token();
    conf.Discord.IsTaskForum = forum;
    tagMap = {{domain::NewTaskState(), newTag}, {domain::InrpogressTaskState(), tags.at(1).id}};
    useForum();
  }
  // The controller again, with a forum made from the configuration as it is now.
  void useForum() {
    auto f = client::discord::NewRestTaskForum(conf.Discord);
    // The tags go in before Rebuild hands the forum to the controller, because a new post must
    // carry the tag of the new state.
    f->Tags().Replace(tagMap);
    taskForum = f;
    Rebuild();
  }

  TaskResult file() {
    return ctl->InitTask(*domain::NewTask("sum", "fix the build", "@alice", "777"));
  }
  std::vector<fakes::discord::ChannelState> threads() const {
    std::vector<fakes::discord::ChannelState> out;
    for (const auto& c : discord.Channels()) {
      // Threads under a forum left by an earlier SetUp have another parent and stay out of the
      // count.
      if (c.parent_id == forum) out.push_back(c);
    }
    return out;
  }
  // Yields nullopt for a NULL messageid, which is how a task looks whose post was not recorded.
  std::optional<std::string> messageID(int32_t id) {
    return Value("SELECT messageid FROM tasks WHERE id = " + std::to_string(id));
  }

  fakes::discord::FakeDiscord discord;
  dc::Snowflake forum, newTag;
  client::discord::TagMap::Map tagMap;
};

TEST_F(InitTaskTest, PostsTheTaskAsAForumThreadAndRecordsItsMessage) {
  TaskResult r = file();
  // The streamed text is evaluated only when the assertion fails, so an empty Err is not
  // dereferenced on success.
  ASSERT_EQ(r.Err, std::nullopt) << r.Err->message;
  ASSERT_NE(r.Task, nullptr);
  EXPECT_EQ(r.Task->Creator, "@alice");
  EXPECT_EQ(r.Task->CreatorLink, "777");
  EXPECT_EQ(r.Task->Summary, "");  // not stored

  auto ts = threads();
  ASSERT_EQ(ts.size(), 1u);
  const auto& th = ts[0];
  EXPECT_EQ(th.name, "Task ID: " + std::to_string(r.Task->ID) + ", by @alice");
  EXPECT_EQ(th.applied_tags, std::vector<dc::Snowflake>{newTag});
  EXPECT_EQ(th.owner_id, discord.BotUser().id);
  // On Discord a forum thread and its starter message share one id, so the recorded messageid
  // equals the thread's id, and the lookup below passes that id twice.
  EXPECT_EQ(messageID(r.Task->ID), th.id);

  auto starter = discord.Message(th.id, th.id);
  ASSERT_TRUE(starter.has_value());
  EXPECT_EQ(starter->content, r.Task->DiscordMessage(domain::NewTaskState()));
  EXPECT_TRUE(starter->content.ends_with(">>> fix the build\n"));
  ASSERT_EQ(starter->components.size(), 1u);
  const auto& buttons = starter->components[0].components;
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].label, "Start");
  EXPECT_EQ(buttons[0].style, dc::kButtonSuccess);
  EXPECT_EQ(buttons[0].custom_id, "task_start");
  EXPECT_FALSE(buttons[0].disabled);
  EXPECT_EQ(buttons[1].label, "Close");
  EXPECT_EQ(buttons[1].style, dc::kButtonDanger);
  EXPECT_EQ(buttons[1].custom_id, "task_close");
  EXPECT_TRUE(buttons[1].disabled);
  // Searches the raw JSON because the key itself must be absent, not merely empty.
  EXPECT_FALSE(starter->components_json.dump().contains("emoji"));

  // No gateway session was opened for the post.
  EXPECT_EQ(discord.Gateway().IdentifyCount(), 0);
}

TEST_F(InitTaskTest, EachFailingStepSaysWhichAndAnUnpostedTaskLeavesNoRow) {
  struct Case {
    const char* name;
    // Called after SetUp and works through the fixture, so the path with `forum` in it names the
    // forum just made, not the one that existed when the table was built.
    std::function<void()> fault;
    std::string prefix;
    size_t threads;  // posts left in the forum; a row stays only beside a post
  };
  const std::vector<Case> cases = {
      {"no token",
       [&] {
         conf.Discord.Token.clear();
         useForum();
       },
       "unable to create discord session: ", 0},
      {"token refused",
       [&] {
         conf.Discord.Token = "wrong-token";
         useForum();
       },
       "cannot open the session: ", 0},
      {"thread refused",
       [&] {
         discord.FailNext("POST", "/channels/" + forum + "/threads", 403,
                          R"({"message": "Missing Permissions", "code": 50013})");
       },
       "unable to update channel: ", 0},
      {"message id not recorded", [&] { RefuseUpdates("tasks"); },
       "unable to set discord message to task: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the wrong token of the second case would still be set in the third, which would
    // then fail at the session and not at the thread.
    SetUp();
    c.fault();
    TaskResult r = file();
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Err->message.starts_with(c.prefix)) << r.Err->message;
    EXPECT_FALSE(r.Err->message.contains(discord.Token())) << r.Err->message;
    EXPECT_EQ(threads().size(), c.threads);
    // No post means no row, and no task for the caller. In the last case the post is already out
    // when the update is refused, so the row stays beside it and the task is returned together
    // with the error.
    if (c.threads == 0) {
      EXPECT_EQ(r.Task, nullptr);
      EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "0");
      continue;
    }
    ASSERT_NE(r.Task, nullptr);
    EXPECT_EQ(Value("SELECT count(*) FROM tasks WHERE id = " + std::to_string(r.Task->ID)), "1");
    // The count above proves that the row exists, so nullopt here speaks of an unset column and
    // not of a lost row.
    EXPECT_EQ(messageID(r.Task->ID), std::nullopt);
  }
}

TEST_F(InitTaskTest, TooLongForDiscordIsRefusedBeforeAnythingIsStored) {
  // The cases sit on the edge of this length: a description of `room` characters is filed, one of
  // room + 1 is refused.
  const size_t room = DescriptionRoomA();
  ASSERT_GT(room, 1900u);
  ASSERT_LT(room, 2000u);
  struct Case {
    std::string description;
    // Also part of the thread name, after "Task ID: N, by ". With a one-digit ID that is 15
    // characters: 61 more make 76, while 91 more make 106, over Discord's limit of 100 for a
    // thread name.
    std::string creator;
    bool filed;
  };
  const Case cases[] = {
      {std::string(room, 'x'), "@alice", true},
      {std::string(room + 1, 'x'), "@alice", false},
      // Characters, not bytes: two bytes each.
      {[&] {
         std::string s;
         for (size_t i = 0; i < room; ++i) s += "я";
         return s;
       }(),
       "@alice", true},
      {"short", "@" + std::string(60, 'n'), true},
      {"short", "@" + std::string(90, 'n'), false},
  };
  // Running total, 1, 1, 2, 3, 3 over the five cases. Comparing both rows and threads with it
  // shows that a refused task adds neither.
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.size());
    TaskResult r = ctl->InitTask(*domain::NewTask("", c.description, c.creator, "1"));
    if (c.filed) ++posts;
    EXPECT_EQ(!r.Err, c.filed) << (r.Err ? r.Err->message : "");
    EXPECT_EQ(r.Task != nullptr, c.filed);
    EXPECT_EQ(Value("SELECT count(*) FROM tasks"), std::to_string(posts));
    EXPECT_EQ(threads().size(), posts);
  }
  // The longest text that fits is one Discord message.
  auto ts = threads();
  ASSERT_FALSE(ts.empty());
  EXPECT_LE(Chars(discord.Messages(ts[0].id).at(0).content), kMaxMessageChars);
}

TEST_F(InitTaskTest, StoreFailureReturnsNoTaskAndTheDoubledPrefix) {
  // Statements on `tasks` now fail while the connection itself keeps working, so the error comes
  // from the store and not from a lost database.
  Sql("ALTER TABLE tasks RENAME TO tasks_gone");
  TaskResult r = file();
  EXPECT_EQ(r.Task, nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->message.starts_with(
      "unable to create task at the db: unable to create task at the db: "))
      << r.Err->message;
  // The task is stored before it is posted, so a failed store must leave the forum untouched.
  EXPECT_TRUE(threads().empty());
}

TEST(TaskMessageTest, VariantsBAndCCarryTheirEmojiAndFlags) {
  auto b = client::discord::TaskRows(VariantBButtons());
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].components.size(), 2u);
  EXPECT_EQ(b[0].components[0].emoji->name, "🚀");
  // A Unicode emoji is sent by name alone; on Discord an id belongs to custom emoji.
  EXPECT_TRUE(b[0].components[0].emoji->id.empty());
  EXPECT_FALSE(b[0].components[0].disabled);
  EXPECT_EQ(b[0].components[1].emoji->name, "🍀");
  EXPECT_TRUE(b[0].components[1].disabled);

  for (bool disabled : {false, true}) {
    auto c = client::discord::TaskRows(VariantCButtons(disabled));
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].components.size(), 1u);
    const auto& close = c[0].components[0];
    EXPECT_EQ(close.label, "Close");
    EXPECT_EQ(close.style, dc::kButtonDanger);
    EXPECT_EQ(close.custom_id, "task_close");
    EXPECT_EQ(close.emoji->name, "🍀");
    EXPECT_EQ(close.disabled, disabled);
  }
}

}  // namespace
}  // namespace teambridge::controller::testing
