/*
 * Drives FarmTaskHandler directly with hand-built updates and checks what it leaves in three
 * places: the tasks table, the fake Discord forum and the messages sent to Telegram. A filed task
 * yields a row, a thread whose id is saved in that row's messageid, and two sends: a copy to chat
 * -100500, then the answer to the chat that asked. The tests go from one plain task through the
 * forms of command text and the bot's name in the command to failures and repeated updates. Sent
 * messages pile up within a test, so checks in loops work from a count taken before the call.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "tests/client/telegram/fixture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using nlohmann::json;
using telegram_handler::taskAnswer;

// The task message's "Start" and "Close" of the starter message.
void expectStarterButtons(const fakes::discord::MessageState& m) {
  // A failed ASSERT here leaves only this helper, not the calling test. The sizes are asserted
  // first so that the indexing below stays in range.
  ASSERT_EQ(m.components.size(), 1u);
  const auto& row = m.components[0].components;
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].custom_id, "task_start");
  // A new task can be started but not yet closed, so the first button is live and the second
  // greyed out.
  EXPECT_FALSE(row[0].disabled);
  EXPECT_EQ(row[1].custom_id, "task_close");
  EXPECT_TRUE(row[1].disabled);
}

TEST_F(IntakeTest, TaskBecomesARowAThreadAndAnAnswer) {
  // setval marks 41 as already used, so the next insert gets 42, the id the checks below rely on.
  Sql("SELECT setval('tasks_id_seq', 41)");
  auto h = handler();
  auto u = update(TextMessage("/task Fix the login page", 100, 7));
  ASSERT_EQ(h->FarmTaskHandler({}, u), std::nullopt);

  // In SQL, joining with NULL gives NULL, so one comparison also catches a column that was left
  // unset.
  EXPECT_EQ(Value("SELECT description || '|' || creator || '|' || creator_link FROM tasks "
                  "WHERE id = 42"),
            "Fix the login page|@alice|100");
  auto ts = threads();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].name, "Task ID: 42, by @alice");
  EXPECT_EQ(ts[0].applied_tags, std::vector<std::string>{tagNew});
  EXPECT_EQ(Value("SELECT messageid FROM tasks WHERE id = 42"), ts[0].id);
  auto posts = discord.Messages(ts[0].id);
  ASSERT_FALSE(posts.empty());
  expectStarterButtons(posts[0]);

  // The second argument says whether the command came in a caption; here it came as text. The
  // literal check that follows pins the wording, so the later comparisons do not merely hold
  // taskAnswer against itself.
  const std::string answer = taskAnswer(42, false, kInvite);
  EXPECT_NE(answer.find("<b>Task ID: </b> <code>42</code>  was created"), std::string::npos);
  auto sent = api.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The whole object is compared, so an additional field in the copy, such as a reply id, fails
  // the test. The answer below is checked field by field instead.
  EXPECT_EQ(sent[0], (json{{"chat_id", -100500},
                           {"text", answer + " <i>from:</i>alice"},
                           {"parse_mode", "HTML"}}));
  EXPECT_EQ(sent[1]["chat_id"], 100);
  EXPECT_EQ(sent[1]["text"], answer);
  EXPECT_EQ(sent[1]["reply_to_message_id"], u.message().messageId);
  EXPECT_EQ(sent[1]["parse_mode"], "HTML");
  EXPECT_EQ(sent[1]["disable_web_page_preview"], true);
}

TEST_F(IntakeTest, TaskTextCreatorAndChatComeFromTheMessage) {
  struct Case {
    std::string text;
    std::string caption;
    std::string userName;
    int64_t chat;
    std::string description;
    std::string creator;
  };
  // The command word is cut off even with no space after it, so "/taskfoo bar" files "foo bar". A
  // sender without a user name is stored as a bare "@", and creator_link takes the chat's id,
  // negative ids included.
  const Case cases[] = {
      {"/task\nTitle line\nBody line", "", "alice", 100, "Title line\nBody line", "@alice"},
      {"/task", "", "alice", 100, "", "@alice"},
      {"/taskfoo bar", "", "alice", 100, "foo bar", "@alice"},
      {"", "/task Fix the printer", "alice", 100, "Fix the printer", "@alice"},
      {"/task Fix login", "", "", 100, "Fix login", "@"},
      {"/task Fix login", "", "bob", -100777, "Fix login", "@bob"},
  };
  auto h = handler();
  for (const Case& c : cases) {
    MessageSpec m = TextMessage(c.text, c.chat);
    m.caption = c.caption;
    m.userName = c.userName;
    const size_t before = api.Sent().size();
    ASSERT_EQ(h->FarmTaskHandler({}, update(m)), std::nullopt) << c.text << c.caption;
    // Ids come from a sequence and the cases run one after another, so the highest id is the row
    // just filed.
    auto id = Value("SELECT max(id)::text FROM tasks");
    ASSERT_TRUE(id);
    // For a bare "/task" the expected description is an empty string, which an empty optional
    // would not equal.
    EXPECT_EQ(Value("SELECT description FROM tasks WHERE id = " + *id), c.description) << c.text;
    EXPECT_EQ(Value("SELECT creator FROM tasks WHERE id = " + *id), c.creator) << c.text;
    EXPECT_EQ(Value("SELECT creator_link FROM tasks WHERE id = " + *id), std::to_string(c.chat));
    auto sent = api.Sent();
    ASSERT_EQ(sent.size(), before + 2) << c.text;
    EXPECT_EQ(sent.back()["text"], taskAnswer(std::stoi(*id), !c.caption.empty(), kInvite))
        << c.text << c.caption;
  }
}

// What the route takes as "/task" addressed to this bot, the handler files without the command
// word: the bot's name is neither stored nor posted.
TEST_F(IntakeTest, AddressedTaskIsFiledWithoutTheCommandWord) {
  struct Case {
    std::string text;
    std::string caption;
    std::optional<std::string> description;  // none: the route does not take it
  };
  // The bot's name matches in either letter case but must match whole, so "TeamBridgeBotX" is not
  // taken. Outer spaces are trimmed while the double space inside "spaced  out" stays, and only
  // the leading command is removed, not a later mention.
  const Case cases[] = {
      {"/task@TeamBridgeBot fix it", "", "fix it"},
      {"/task@teambridgebot fix it", "", "fix it"},
      {"/task@TeamBridgeBot", "", ""},
      {"/task@TeamBridgeBot\nTitle line\nBody line", "", "Title line\nBody line"},
      {"/task@TeamBridgeBot   spaced  out ", "", "spaced  out"},
      {"/task@TeamBridgeBot fix /task@TeamBridgeBot twice", "", "fix /task@TeamBridgeBot twice"},
      {"", "/task@TeamBridgeBot Fix the printer", "Fix the printer"},
      {"/task@OtherBot fix it", "", std::nullopt},
      {"/task@TeamBridgeBotX fix it", "", std::nullopt},
      {"/task@ fix it", "", std::nullopt},
  };
  auto h = handler();
  for (const Case& c : cases) {
    MessageSpec m = TextMessage(c.text, 100);
    m.caption = c.caption;
    auto u = update(m);
    // The route's own predicate is checked before the handler is called, so the two cannot drift
    // apart in what they accept as a command.
    ASSERT_EQ(tg::TextCommand("task")(u), c.description.has_value()) << c.text << c.caption;
    if (!c.description) continue;
    ASSERT_EQ(h->FarmTaskHandler({}, u), std::nullopt) << c.text << c.caption;
    auto id = Value("SELECT max(id)::text FROM tasks");
    ASSERT_TRUE(id);
    EXPECT_EQ(Value("SELECT description FROM tasks WHERE id = " + *id), *c.description) << c.text;
    auto thread = Value("SELECT messageid FROM tasks WHERE id = " + *id);
    ASSERT_TRUE(thread);
    auto posts = discord.Messages(*thread);
    ASSERT_FALSE(posts.empty());
    std::string posted = posts[0].content;
    // Lower-casing the post lets one search find both spellings of the name. The cast to unsigned
    // char is needed because tolower is undefined for negative values, which UTF-8 bytes can be.
    for (char& ch : posted) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The name may appear in the post exactly when the description itself holds it. For "fix
    // /task@TeamBridgeBot twice" both sides are true; for "fix it" both are false.
    EXPECT_EQ(posted.find("teambridgebot") != std::string::npos,
              c.description->find("TeamBridgeBot") != std::string::npos)
        << c.text << ": " << posts[0].content;
  }
}

TEST_F(IntakeTest, FailureIsCopiedEscapedAndTheSenderToldPlainly) {
  auto h = handler();
  // Discord refuses the post: no row is left behind.
  discord.FailNext("POST", "/channels/" + forum + "/threads", 500,
                   R"({"message": "500: Internal Server Error", "code": 0})");
  auto err = h->FarmTaskHandler({}, update(TextMessage("/task Fix login")));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("unable to update channel: ")) << err->message;
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "0");

  // The database refuses with a text that is not valid Telegram HTML.
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'tasks <closed> & locked'; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks FOR EACH ROW EXECUTE FUNCTION refuse();");
  // The trigger raises before the insert, so this failure comes before anything is posted to
  // Discord.
  err = h->FarmTaskHandler({}, update(TextMessage("/task Fix login")));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with(
      "unable to create task at the db: unable to create task at the db: "))
      << err->message;

  // Telegram refuses HTML with tags it does not know, and "<closed>" would be one if the error
  // text were sent unescaped.
  EXPECT_TRUE(api.Refused().empty());
  auto sent = api.Sent();
  ASSERT_EQ(sent.size(), 4u);  // per failure a copy with the cause, then the plain answer
  // Indexes 0 and 2 are the copies, and i + 1 is the sender's answer to the same failure: pairs 0
  // and 1, then 2 and 3.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(sent[i]["chat_id"], -100500);
    EXPECT_EQ(sent[i]["parse_mode"], "HTML");
    EXPECT_TRUE(sent[i]["text"].get<std::string>().ends_with(" <i>from:</i>alice"));
    EXPECT_EQ(sent[i + 1]["chat_id"], 100);
    EXPECT_EQ(sent[i + 1]["text"], telegram_handler::kTaskNotFiled);
  }
  EXPECT_TRUE(sent[0]["text"].get<std::string>().starts_with("unable to update channel: "));
  const std::string copy = sent[2]["text"];
  EXPECT_NE(copy.find("tasks &lt;closed&gt; &amp; locked"), std::string::npos) << copy;
  EXPECT_EQ(threads().size(), 0u);
}

TEST_F(IntakeTest, ARepeatedUpdateIsFiledPostedAndAnsweredOnce) {
  auto h = handler();
  // The argument is pasted after FROM, so it may carry a WHERE clause as well as a table name.
  auto count = [&](const std::string& table) {
    return Value("SELECT count(*)::text FROM " + table);
  };
  auto answers = [&] {
    size_t n = 0;
    // The comparison adds 1 or 0. Counting only chat 100 leaves out the copies sent to the other
    // chat.
    for (const json& s : api.Sent()) n += s["chat_id"] == 100;
    return n;
  };

  // Filed, then the same update again: nothing new.
  auto u = update(TextMessage("/task Fix login"));
  ASSERT_EQ(h->FarmTaskHandler({}, u), std::nullopt);
  // A repeat returns no error: it counts as done, not as a failure.
  ASSERT_EQ(h->FarmTaskHandler({}, u), std::nullopt);
  EXPECT_EQ(count("tasks"), "1");
  EXPECT_EQ(threads().size(), 1u);
  EXPECT_EQ(answers(), 1u);

  // Discord refused the post: the row went and the sender heard so; a repeat files it afresh.
  auto v = update(TextMessage("/task Fix logout"));
  discord.FailNext("POST", "/channels/" + forum + "/threads", 500,
                   R"({"message": "500: Internal Server Error", "code": 0})");
  // The injected failure covers one request, so the first call fails and the second, with the same
  // update, gets through.
  ASSERT_TRUE(h->FarmTaskHandler({}, v));
  ASSERT_EQ(h->FarmTaskHandler({}, v), std::nullopt);
  EXPECT_EQ(count("tasks"), "2");
  EXPECT_EQ(threads().size(), 2u);
  EXPECT_EQ(count("tasks WHERE messageid IS NULL"), "0");
  EXPECT_EQ(answers(), 3u);  // the refusal, then the task

  // Posted, but the process died before it learnt the thread's id or answered: the repeat finds
  // the thread rather than posting a second one.
  Sql("UPDATE tasks SET messageid = NULL WHERE description = 'Fix login';"
      "UPDATE telegram_updates SET answered_at = NULL");
  ASSERT_EQ(h->FarmTaskHandler({}, u), std::nullopt);
  EXPECT_EQ(count("tasks"), "2");
  auto ts = threads();
  ASSERT_EQ(ts.size(), 2u);
  // The first thread listed is the one made for "Fix login". Its id must be back in the row that
  // lost it.
  EXPECT_EQ(Value("SELECT messageid FROM tasks WHERE description = 'Fix login'"), ts[0].id);
  EXPECT_EQ(answers(), 4u);  // its answer had not been recorded as sent

  // Another message that reuses the update id is a new task.
  auto w = update(TextMessage("/task Fix signup"));
  // Only the update id is taken from u, so the id alone must not mark a message as a repeat.
  w.update.updateId = u.update.updateId;
  ASSERT_EQ(h->FarmTaskHandler({}, w), std::nullopt);
  EXPECT_EQ(count("tasks"), "3");
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
