#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "tests/telegram/client/fixture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using nlohmann::json;
using telegram_handler::NewHandler;
using telegram_handler::taskAnswer;
using telegram_handler::taskSummary;

using HandlerTest = TelegramTest;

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
  };
  const char* envBefore = std::getenv("TGSPAM");
  for (const Case& c : cases) {
    auto h = handler();
    MessageSpec m = text(c.text, c.chat, c.from);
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
      EXPECT_EQ(ans["text"],
                "<i>this chat (" + peer + ") is now a logger chat</i> and next key is ABC-17");
      EXPECT_EQ(h->State().Chat(), peer);
      EXPECT_EQ(h->State().Pair(), (std::pair<std::string, std::string>{"ABC", "17"}));
    } else {
      EXPECT_EQ(ans["text"], c.reply) << c.text;
      EXPECT_EQ(h->State().Chat(), kLogChat) << c.text;
      EXPECT_EQ(h->State().Pair(), (std::pair<std::string, std::string>{})) << c.text;
    }
  }
  // The process environment is left alone.
  const char* envAfter = std::getenv("TGSPAM");
  EXPECT_EQ(envBefore == nullptr, envAfter == nullptr);
  if (envBefore && envAfter) {
    EXPECT_STREQ(envBefore, envAfter);
  }
}

TEST_F(HandlerTest, PingAnswersAndCopiesIntoTheChosenLogChat) {
  auto h = handler();
  EXPECT_EQ(h->PingHandler({}, update(text("/ping", 100, 7))), std::nullopt);
  auto sent = api.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      (json{{"chat_id", -100500}, {"text", "pong <i>from:</i>alice"}, {"parse_mode", "HTML"}}));
  EXPECT_EQ(sent[1], (json{{"chat_id", 100}, {"text", "pong"}}));

  // After /init in a group, the copies go there.
  ASSERT_EQ(h->Init({}, update(text("/init ABC 17", -4001, kAdmin))), std::nullopt);
  EXPECT_EQ(h->PingHandler({}, update(text("/PING", 100, 7))), std::nullopt);
  sent = api.Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["chat_id"], -4001);
  EXPECT_EQ(sent[3]["text"], "pong <i>from:</i>alice");
}

TEST_F(HandlerTest, AnswerIsReturnedWhenItCannotBeSent) {
  auto h = handler();
  api.FailSends(403, "Forbidden: bot was blocked by the user");
  auto err = h->PingHandler({}, update(text("/ping")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "telegram sendMessage: Forbidden: bot was blocked by the user");
}

TEST_F(HandlerTest, LogMessageReadsTheChatAsASigned64BitNumber) {
  struct Case {
    std::string chat;
    int64_t sentTo;
    bool fatal;
  };
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"", 0, true},
      {"abc", 0, true},
      {"12ab", 0, true},
      {" -100200", 0, true},
      {"-", 0, true},
      {"-100200", -100200, false},
      {"+15", 15, false},
      {"99999999999999999999", kMax, true},
      {"-9223372036854775808", kMin, false},
      {"-9223372036854775809", kMin, true},
  };
  for (const Case& c : cases) {
    auto h = handler(c.chat);
    MessageSpec m = text("/ping");
    m.userName = "";  // the name part is then empty
    ::testing::internal::CaptureStderr();
    (void)h->LogMessage({}, update(m), "note");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("fatal while parsing chatID") != std::string::npos, c.fatal) << c.chat;
    auto tried = api.Sent();
    auto refused = api.Refused();
    tried.insert(tried.end(), refused.begin(), refused.end());
    ASSERT_FALSE(tried.empty());
    bool found = false;
    for (const json& s : tried) found = found || s["chat_id"] == c.sentTo;
    EXPECT_TRUE(found) << c.chat;
    api.FailSends(0, "");
  }
  // The text is kept as given, without escaping.
  auto h = handler();
  ASSERT_EQ(h->LogMessage({}, update(text("/ping")), "<b>answer</b>"), std::nullopt);
  EXPECT_EQ(api.Sent().back()["text"], "<b>answer</b> <i>from:</i>alice");
}

TEST_F(HandlerTest, NewHandlerStartsFromTheEnvironment) {
  const char* old = std::getenv("TGSPAM");
  const std::string saved = old ? old : "";
  // Set while no other thread of this test reads the environment.
  ::setenv("TGSPAM", "-100777", 1);
  auto h = NewHandler(nullptr, nullptr, nullptr, nullptr, conf.Telegram);
  ::unsetenv("TGSPAM");
  auto unset = NewHandler(nullptr, nullptr, nullptr, nullptr, conf.Telegram);
  if (old) ::setenv("TGSPAM", saved.c_str(), 1);
  EXPECT_EQ(h->State().Chat(), "-100777");
  EXPECT_EQ(unset->State().Chat(), "");
}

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

TEST(TaskTextTest, AnswerForms) {
  const std::string idLine = "<b>Task ID: </b> <code>42</code>  was created";
  const std::string invitation =
      "Заходи в наш <a href=\"https://discord.gg/x\">discord</a> чтобы отслеживать статус по "
      "задаче";
  EXPECT_EQ(taskAnswer(42, false, "https://discord.gg/x"), idLine + "\n" + invitation);
  EXPECT_EQ(taskAnswer(42, true, "https://discord.gg/x"),
            "<b>I'm unable to work with files, but</b>\n<i>" + idLine + "</i>\n" + invitation);
}

TEST(TaskTextTest, TrimRemovesUnicodeSpaceToo) {
  EXPECT_EQ(telegram_handler::trimSpace("\u00A0\t a b \n\u3000"), "a b");
  EXPECT_EQ(telegram_handler::trimSpace(" \u00A0 "), "");
  EXPECT_EQ(telegram_handler::escapeHTML("a<b>&c"), "a&lt;b&gt;&amp;c");
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
