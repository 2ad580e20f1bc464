/*
 * Drives the Telegram handler and its text helpers directly, without a poller, a database or
 * Discord. Handler tests build a message, have the fixture parse it into an update, call a handler
 * method and then read what the fake Bot API recorded. The log chat and the key pair belong to
 * each handler, while the recorded sends belong to the fixture and pile up through a test, so
 * checks use counts taken beforehand or fixed positions. The last tests compare the exact strings
 * produced by the summary, answer, trimming and escaping functions.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "tests/client/telegram/fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/log_capture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using nlohmann::json;
using telegram_handler::NewHandler;
using telegram_handler::taskAnswer;
using telegram_handler::taskSummary;

using HandlerTest = TelegramTest;

// Acceptance needs the admin's id on a present sender and exactly two parameters; each refusal
// still gets one reply.
TEST_F(HandlerTest, InitChoosesTheLogChatOnlyForTheAdminWithTwoParameters) {
  struct Case {
    std::string text;
    int64_t from;
    bool noSender;
    int64_t chat;
    std::string reply;  // empty: accepted
  };
  const std::string stranger = "я тебя не знаю, уходи";
  const std::string invalid = "invalid params set";
  // Spaces around the parameters are ignored, but an inner double space is not: "A  B" is refused
  // like three parameters. The command is matched by case and without a bot name, so "/INIT" and
  // "/init@TeamBridgeBot" are refused even for the admin.
  const Case cases[] = {
      {"/init ABC 17", kAdmin, false, -4001, ""},
      {"/init   ABC 17  ", kAdmin, false, 555, ""},
      {"/init ABC 17", 1, false, -4001, stranger},
      {"/init ABC 17", kAdmin, true, -4001, stranger},
      {"/init ABC", kAdmin, false, -4001, invalid},
      {"/init A B C", kAdmin, false, -4001, invalid},
      {"/init A  B", kAdmin, false, -4001, invalid},
      {"/init", kAdmin, false, -4001, invalid},
      {"/INIT ABC 17", kAdmin, false, -4001, invalid},
      {"/init@TeamBridgeBot ABC 17", kAdmin, false, -4001, invalid},
      {"/init <b>A&B</b> 1<2", kAdmin, false, -4001, ""},
  };
  const char* envBefore = std::getenv("TGSPAM");
  for (const Case& c : cases) {
    // A new handler for each case, because an accepted /init changes the chat and pair that the
    // refused cases expect to find untouched.
    auto h = handler();
    MessageSpec m = TextMessage(c.text, c.chat, c.from);
    m.noSender = c.noSender;
    auto u = update(m);
    api.FailSends(0, "");
    const size_t before = api.Sent().size();
    EXPECT_EQ(h->Init({}, u), std::nullopt) << c.text;
    auto sent = api.Sent();
    ASSERT_EQ(sent.size(), before + 1) << c.text;  // one answer, no log copy
    const json& ans = sent.back();
    EXPECT_EQ(ans["chat_id"], c.chat) << c.text;
    EXPECT_EQ(ans["reply_to_message_id"], u.message().messageId) << c.text;
    EXPECT_EQ(ans["parse_mode"], "HTML") << c.text;
    EXPECT_FALSE(ans.contains("disable_web_page_preview")) << c.text;
    if (c.reply.empty()) {
      const std::string peer = std::to_string(c.chat);
      // The pair as given is kept; in the HTML reply it is escaped.
      auto parts = telegram_handler::splitOn(telegram_handler::trimSpace(c.text.substr(5)), ' ');
      // For "/init <b>A&B</b> 1<2" the pair is "<b>A&B</b>" and "1<2", and the reply ends in
      // "&lt;b&gt;A&amp;B&lt;/b&gt;-1&lt;2". Unescaped, the parameters would be read as markup,
      // since the reply is sent as HTML.
      EXPECT_EQ(ans["text"], "<i>this chat (" + peer +
                                 ") is now a logger chat</i> and next key is " +
                                 telegram_handler::escapeHTML(parts[0]) + "-" +
                                 telegram_handler::escapeHTML(parts[1]));
      EXPECT_EQ(h->State().Chat(), peer);
      EXPECT_EQ(h->State().Pair(), (std::pair<std::string, std::string>{parts[0], parts[1]}));
    } else {
      EXPECT_EQ(ans["text"], c.reply) << c.text;
      EXPECT_EQ(h->State().Chat(), kLogChat) << c.text;
      EXPECT_EQ(h->State().Pair(), (std::pair<std::string, std::string>{})) << c.text;
    }
  }
  // The process environment is left alone.
  const char* envAfter = std::getenv("TGSPAM");
  // Presence is compared first, so that an unset variable and an empty one count as different.
  EXPECT_EQ(envBefore == nullptr, envAfter == nullptr);
  if (envBefore && envAfter) {
    EXPECT_STREQ(envBefore, envAfter);
  }
}

// One ping makes two sends, the log copy first and the answer second. The answer is compared as a
// whole object, which also proves that it carries no parse mode.
TEST_F(HandlerTest, PingAnswersAndCopiesIntoTheChosenLogChat) {
  auto h = handler();
  EXPECT_EQ(h->PingHandler({}, update(TextMessage("/ping", 100, 7))), std::nullopt);
  auto sent = api.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      (json{{"chat_id", -100500}, {"text", "pong <i>from:</i>alice"}, {"parse_mode", "HTML"}}));
  EXPECT_EQ(sent[1], (json{{"chat_id", 100}, {"text", "pong"}}));

  // After /init in a group, the copies go there.
  ASSERT_EQ(h->Init({}, update(TextMessage("/init ABC 17", -4001, kAdmin))), std::nullopt);
  EXPECT_EQ(h->PingHandler({}, update(TextMessage("/PING", 100, 7))), std::nullopt);
  sent = api.Sent();
  // Two sends from the first ping, one reply to /init and two from the second ping make five, so
  // index 3 is the second ping's log copy.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["chat_id"], -4001);
  EXPECT_EQ(sent[3]["text"], "pong <i>from:</i>alice");
}

TEST_F(HandlerTest, AnswerIsReturnedWhenItCannotBeSent) {
  auto h = handler();
  api.FailSends(403, "Forbidden: bot was blocked by the user");
  auto err = h->PingHandler({}, update(TextMessage("/ping")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "telegram sendMessage: Forbidden: bot was blocked by the user");
}

TEST_F(HandlerTest, LogMessageReadsTheChatAsASigned64BitNumberOrSkipsTheCopy) {
  struct Case {
    std::string chat;
    std::optional<int64_t> sentTo;  // none: no chat, the copy is skipped
  };
  // The lowest 64-bit value must pass and the number one below it must be rejected, not wrapped or
  // clamped.
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12ab", std::nullopt},
      {" -100200", std::nullopt},
      {"-", std::nullopt},
      {"-100200", -100200},
      {"+15", std::nullopt},  // the one id rule: no sign but "-"
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) {
    auto h = handler(c.chat);
    MessageSpec m = TextMessage("/ping");
    m.userName = "";  // the name part is then empty
    // Refused sends count as well: what matters here is whether a copy was attempted, not whether
    // the fake accepted the chat.
    const size_t before = api.Sent().size() + api.Refused().size();
    testsupport::LogCapture capture;
    // Three copies from one handler show that the parse failure is logged once, not once per
    // message.
    for (int copy = 0; copy < 3; ++copy) (void)h->LogMessage({}, update(m), "note");
    std::string log = capture.Take();
    auto tried = api.Sent();
    auto refused = api.Refused();
    // Refused sends are placed after accepted ones, so back() is the newest copy only while no
    // case with accepted copies follows one with refused copies. Keep that in mind when adding or
    // reordering cases.
    tried.insert(tried.end(), refused.begin(), refused.end());
    if (!c.sentTo) {
      EXPECT_EQ(tried.size(), before) << c.chat;
      // One line for all the skipped copies.
      const size_t at = log.find("fatal while parsing chatID");
      ASSERT_NE(at, std::string::npos) << c.chat;
      EXPECT_EQ(log.find("fatal while parsing chatID", at + 1), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(log.find("fatal while parsing chatID"), std::string::npos) << c.chat;
    ASSERT_EQ(tried.size(), before + 3) << c.chat;
    EXPECT_EQ(tried.back()["chat_id"], *c.sentTo) << c.chat;
  }

  // A chat chosen by /init later takes the copies.
  auto unset = handler("");
  (void)unset->LogMessage({}, update(TextMessage("/ping")), "before");
  // The same handler goes from skipping to sending, so the target chat must be looked up for each
  // copy and an earlier failure must not disable later ones.
  ASSERT_EQ(unset->Init({}, update(TextMessage("/init ABC 17", -4001, kAdmin))), std::nullopt);
  ASSERT_EQ(unset->LogMessage({}, update(TextMessage("/ping")), "after"), std::nullopt);
  EXPECT_EQ(api.Sent().back()["chat_id"], -4001);
  EXPECT_EQ(api.Sent().back()["text"], "after <i>from:</i>alice");

  // The text is kept as given, without escaping.
  auto h = handler();
  // Since markup passes through, a caller that puts a user's text into a copy has to escape it
  // first.
  ASSERT_EQ(h->LogMessage({}, update(TextMessage("/ping")), "<b>answer</b>"), std::nullopt);
  EXPECT_EQ(api.Sent().back()["text"], "<b>answer</b> <i>from:</i>alice");
}

TEST_F(HandlerTest, NewHandlerStartsFromTheEnvironment) {
  // Set while no other thread of this test reads the environment.
  std::optional<testsupport::ScopedEnv> env(std::in_place, "TGSPAM", "-100777");
  const domain::TelegramConfig set = domain::ReadConfigFromEnv().Telegram;
  // emplace destroys the first scope before it constructs the second, so the two changes to the
  // variable never overlap.
  env.emplace("TGSPAM", std::nullopt);
  const domain::TelegramConfig unsetConf = domain::ReadConfigFromEnv().Telegram;
  // The scope ends before the handlers are built, so the chats expected below can come only from
  // the configurations already read.
  env.reset();
  auto h = NewHandler(nullptr, set);
  auto unset = NewHandler(nullptr, unsetConf);
  EXPECT_EQ(h->State().Chat(), "-100777");
  EXPECT_EQ(unset->State().Chat(), "");
}

// With a newline in the text, the whole first line is the summary, even at three words. Without
// one, it is the first two pieces split at single spaces: "Fix  login page" gives "Fix" and an
// empty piece, hence "Fix " with its trailing space.
TEST(TaskTextTest, SummaryRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the login page", "Fix the"},
      {"Fix login", "Fix login"},
      {"Fix", "Fix"},
      {"", ""},
      {"Title line\nBody line", "Title line"},
      {"Title line\nBody\nMore", "Title line"},
      {"one two three\n", "one two three"},
      {"@TeamBridgeBot Fix it now", "@TeamBridgeBot Fix"},
      {"Fix  login page", "Fix "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(taskSummary(in), want) << in;
}

// The flag puts a notice about files on top and sets the id line in italics; the invitation stays
// the last line in both forms.
TEST(TaskTextTest, AnswerForms) {
  const std::string idLine = "<b>Task ID: </b> <code>42</code>  was created";
  const std::string invitation =
      "Заходи в наш <a href=\"https://discord.gg/x\">discord</a> чтобы отслеживать статус по "
      "задаче";
  EXPECT_EQ(taskAnswer(42, false, "https://discord.gg/x"), idLine + "\n" + invitation);
  EXPECT_EQ(taskAnswer(42, true, "https://discord.gg/x"),
            "<b>I'm unable to work with files, but</b>\n<i>" + idLine + "</i>\n" + invitation);
}

// U+00A0 and U+3000 take several bytes in UTF-8, so a trim that tests single bytes would miss
// them; inner spaces stay. In escapeHTML, an ampersand produced by escaping must not be escaped
// again, or "<" would become "&amp;lt;".
TEST(TaskTextTest, TrimRemovesUnicodeSpaceToo) {
  EXPECT_EQ(telegram_handler::trimSpace("\u00A0\t a b \n\u3000"), "a b");
  EXPECT_EQ(telegram_handler::trimSpace(" \u00A0 "), "");
  EXPECT_EQ(telegram_handler::escapeHTML("a<b>&c"), "a&lt;b&gt;&amp;c");
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
