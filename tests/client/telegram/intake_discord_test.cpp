// What a /task from Telegram does in Discord when its text is hostile or too big.
#include <gtest/gtest.h>

#include <string>

#include "internal/controller/task_message.hpp"
#include "tests/client/telegram/fixture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

// Files each text through the handler, then reads the thread's starter message back. Two things
// must hold together: the text is posted unchanged, and the message still pings nobody.
TEST_F(IntakeTest, TaskTextPingsNobodyInDiscord) {
  const auto member = discord.AddMember("", "dana");
  const std::string texts[] = {"@everyone urgent", "@here look", "<@&111111111111111111> team",
                               "<@" + member + "> see this"};
  auto h = handler();
  for (const std::string& t : texts) {
    ASSERT_EQ(h->FarmTaskHandler({}, update(TextMessage("/task " + t))), std::nullopt) << t;
    auto id = Value("SELECT messageid FROM tasks WHERE description = '" + t + "'");
    ASSERT_TRUE(id) << t;
    // The stored messageid serves as both arguments, because a forum thread and its starter
    // message share one id in Discord.
    auto starter = discord.Message(*id, *id);
    ASSERT_TRUE(starter) << t;
    EXPECT_NE(starter->content.find(t), std::string::npos);
    EXPECT_TRUE(starter->pings.None()) << t;
  }
}

TEST_F(IntakeTest, TaskTooLongForDiscordIsRefusedBeforeStoringAndTheSenderTold) {
  const size_t room = controller::DescriptionRoomA();
  // "ж" takes two bytes in UTF-8, so this string has n characters but 2n bytes. A limit counted in
  // bytes would wrongly refuse cyrillic(room).
  auto cyrillic = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ж";
    return s;
  };
  struct Case {
    std::string text;
    bool filed;
  };
  const Case cases[] = {
      {std::string(room, 'x'), true},
      {cyrillic(room), true},  // characters, not bytes
      {std::string(room + 1, 'x'), false},
      {cyrillic(room + 1), false},
  };
  auto h = handler();
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const size_t before = api.Sent().size();
    auto u = update(TextMessage("/task " + c.text));
    EXPECT_EQ(h->FarmTaskHandler({}, u), std::nullopt);
    // The expected count rises only for a filed case, so after a refusal both the table and the
    // forum must stand where the previous case left them.
    if (c.filed) ++rows;
    EXPECT_EQ(Value("SELECT count(*) FROM tasks"), std::to_string(rows));
    EXPECT_EQ(threads().size(), rows);
    auto sent = api.Sent();
    ASSERT_EQ(sent.size(), before + 2);  // the copy, then the answer
    const std::string answer = sent.back()["text"];
    EXPECT_EQ(sent.back()["reply_to_message_id"], u.message().messageId);
    if (c.filed) {
      EXPECT_NE(answer.find("was created"), std::string::npos) << answer;
    } else {
      // Both refused texts expect the same length in the answer, room + 1, although the Cyrillic
      // one is twice as long in bytes.
      EXPECT_EQ(answer, telegram_handler::taskTooLong(room + 1, room));
    }
  }
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
