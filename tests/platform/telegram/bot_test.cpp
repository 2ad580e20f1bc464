/*
 * Checks the Telegram client from both ends: how incoming JSON becomes an update, and which JSON a
 * send writes. The parser and body-builder tests call plain functions on literals, while the bot
 * tests go over HTTP to an in-process fake which records sent bodies and replays queued faults.
 * Results come in two shapes: calls that yield a value convert to false on error and carry it in
 * error(), while SendMessage returns an optional error, so nullopt means success. Each bot test
 * builds its own fake, so no recorded messages or faults pass between tests.
 */
#include "platform/telegram/bot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/telegram/types.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/net.hpp"
#include "tests/support/values.hpp"

namespace teambridge::platform::telegram {
namespace {

using fakes::telegram::FakeBotAPI;
using fakes::telegram::PollFault;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(UpdateDecodeTest, ReadsWhatTheBotUsesAndRefusesTheRest) {
  auto ok = ParseUpdate(json::parse(R"({"update_id": 9, "message": {"message_id": 3,
      "chat": {"id": -100123, "type": "supergroup"}, "from": {"id": 5, "is_bot": false,
      "first_name": "A", "username": "alice"}, "text": "/ping", "caption": null}})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->updateId, 9);
  ASSERT_TRUE(ok->message);
  EXPECT_EQ(ok->message->chat.id, -100123);
  ASSERT_TRUE(ok->message->from);
  EXPECT_EQ(ok->message->from->userName, "alice");
  EXPECT_EQ(ok->message->text, "/ping");

  // Kinds other than a new message are read, but carry no message.
  for (const char* kind : {"edited_message", "channel_post", "callback_query"}) {
    // The body has no chat. The same body under "message" is refused further down, so success here
    // shows that other kinds are not held to the rules for a message.
    auto u = ParseUpdate(json{{"update_id", 1}, {kind, {{"message_id", 1}}}});
    ASSERT_TRUE(u) << kind;
    EXPECT_FALSE(u->message) << kind;
  }

  // One byte over the limit, the smallest text that has to be refused.
  const std::string big(kMaxTextBytes + 1, 'x');
  // Each entry breaks one rule: a wrong outer type, a missing or mistyped field, an over-long
  // text, or an id that does not fit int64. The big ids guard against silent conversion:
  // 9223372036854775808 is 2^63, one past the int64 maximum, and 18446744073709551615 would turn
  // into -1 if it were cast.
  const json bad[] = {
      json::array(),
      json{{"update_id", "9"}},
      json{{"message", json::object()}},
      json{{"update_id", 9}, {"message", "text"}},
      json{{"update_id", 9}, {"message", {{"message_id", 1}}}},
      json{{"update_id", 9}, {"message", {{"message_id", 1.5}, {"chat", {{"id", 1}}}}}},
      json{{"update_id", 9}, {"message", {{"message_id", 1}, {"chat", {{"id", 1}}}, {"text", 7}}}},
      json{{"update_id", 9},
           {"message", {{"message_id", 1}, {"chat", {{"id", 1}}}, {"text", big}}}},
      json{{"update_id", 9},
           {"message", {{"message_id", 1}, {"chat", {{"id", 1}}}, {"from", {{"id", "x"}}}}}},
      json{{"update_id", 18446744073709551615ull}},
      json{{"update_id", 9223372036854775808ull}},
      json{{"update_id", 9},
           {"message", {{"message_id", 9223372036854775808ull}, {"chat", {{"id", 1}}}}}},
      json{{"update_id", 9},
           {"message", {{"message_id", 1}, {"chat", {{"id", 18446744073709551615ull}}}}}},
      json{{"update_id", 9},
           {"message", {{"message_id", 1}, {"chat", {{"id", 1}}}, {"from", {{"id", 1e300}}}}}},
  };
  for (const json& j : bad) {
    auto u = ParseUpdate(j);
    // The dump is cut to 120 characters because the over-long text case would otherwise flood the
    // failure output.
    ASSERT_FALSE(u) << j.dump().substr(0, 120);
    EXPECT_EQ(u.error().kind, ErrorKind::kDecode);
  }
}

// The fake marks bot commands as Telegram does (frameworks route by these entities, not by the
// text), counting in UTF-16 code units.
TEST(FakeMessageTest, MarksBotCommandsInUtf16Units) {
  struct Case {
    std::string text;
    json want;  // [offset, length] of each command
  };
  // Worked offset for the emoji case: the emoji takes units 0-1, a space 2, the accented letter 3,
  // a space 4, so the slash is at 5. Counting UTF-8 bytes would give 8 and counting code points 4.
  // In the last case a slash inside a word or without a name after it marks nothing.
  const std::vector<Case> cases = {
      {"/ping", json::parse("[[0, 5]]")},
      {"/task@bench_bot fix the door", json::parse("[[0, 15]]")},
      {"hi /ping and /task", json::parse("[[3, 5], [13, 5]]")},
      {"\U0001F642 \u00e9 /ping", json::parse("[[5, 5]]")},  // an emoji is two units
      {"a/ping, / alone, //", json::array()},
  };
  for (const auto& c : cases) {
    fakes::telegram::MessageSpec m;
    m.text = c.text;
    json msg = FakeBotAPI::MakeMessage(m);
    json got = json::array();
    // A message without an "entities" key counts as an empty list, which is what the case with no
    // commands compares against.
    for (const auto& e : msg.value("entities", json::array())) {
      EXPECT_EQ(e["type"], "bot_command") << c.text;
      // As `got` is an array, the braced pair is appended as one nested [offset, length] element,
      // the shape of `want`.
      got.push_back({e["offset"], e["length"]});
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A caption has its own entity list under a separate key; "/task" gives the length 5.
  fakes::telegram::MessageSpec photo;
  photo.caption = "/task with a photo";
  EXPECT_EQ(FakeBotAPI::MakeMessage(photo)["caption_entities"][0]["length"], 5);
}

TEST(BotTest, SendMessageSpeaksBothParameterSpellings) {
  FakeBotAPI fake;
  Bot bot(fake.Token(), fake.BaseURL());
  SendMessageParams full;
  full.chatId = -100500;
  full.text = "<b>hi</b>";
  full.replyTo = 42;
  full.parseMode = "HTML";
  full.disablePreview = true;
  ASSERT_EQ(bot.SendMessage(full), std::nullopt);
  SendMessageParams plain;
  plain.chatId = 7;
  plain.text = "pong";
  ASSERT_EQ(bot.SendMessage(plain), std::nullopt);

  auto sent = fake.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["chat_id"], -100500);
  EXPECT_EQ(sent[0]["text"], "<b>hi</b>");
  EXPECT_EQ(sent[0]["parse_mode"], "HTML");
  EXPECT_EQ(sent[0]["reply_to_message_id"], 42);
  EXPECT_EQ(sent[0]["reply_parameters"]["message_id"], 42);
  EXPECT_EQ(sent[0]["disable_web_page_preview"], true);
  EXPECT_EQ(sent[0]["link_preview_options"]["is_disabled"], true);
  // Comparing the whole object also proves that options left unset add no keys; the checks on
  // single keys above could not show that.
  EXPECT_EQ(sent[1], (json{{"chat_id", 7}, {"text", "pong"}}));
}

// The one body for the bot's answers and the Discord side's notices, which had their own builder:
// a chat id as text stays text, and the notice keeps its fixed keys.
TEST(SendMessageBodyTest, WritesTheKeysInOneOrderEachOnlyWhenAsked) {
  SendMessageParams notice;
  notice.chatId = std::string("-1001234567890");
  notice.text = "a < b & c";
  notice.silent = true;
  notice.parseMode = "HTML";
  notice.disablePreview = true;
  // Keeps disable_web_page_preview but drops link_preview_options; `answer` below leaves this
  // unset and gets both.
  notice.olderKeysOnly = true;
  SendMessageParams answer;
  answer.chatId = int64_t{-100500};
  answer.text = "x";
  answer.replyTo = 42;
  answer.disablePreview = true;
  SendMessageParams plain;
  plain.chatId = int64_t{7};
  plain.text = "\xff";  // not UTF-8: replaced, never thrown over
  const std::pair<SendMessageParams, std::string> cases[] = {
      {notice, R"({"chat_id":"-1001234567890","text":"a < b & c","disable_notification":true,)"
               R"("parse_mode":"HTML","disable_web_page_preview":true})"},
      {answer, R"({"chat_id":-100500,"text":"x","disable_web_page_preview":true,)"
               R"("link_preview_options":{"is_disabled":true},"reply_to_message_id":42,)"
               R"("reply_parameters":{"message_id":42}})"},
      {plain, "{\"chat_id\":7,\"text\":\"\xEF\xBF\xBD\"}"},
  };
  // Compared as text, not as parsed JSON, since equality of parsed objects would ignore the key
  // order this test pins down.
  for (const auto& [p, want] : cases) EXPECT_EQ(SendMessageBody(p), want);
}

TEST(BotTest, ErrorsNameTheMethodAndNeverTheTokenOrAddress) {
  FakeBotAPI fake;
  const std::string wrong = "999:WRONG-token";
  Bot refused(wrong, fake.BaseURL());
  auto me = refused.GetMe();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message, "telegram getMe: Unauthorized");
  EXPECT_EQ(me.error().status, 401);

  Bot bot(fake.Token(), fake.BaseURL());
  fake.FailSends(403, "Forbidden: bot was blocked by the user");
  SendMessageParams p;
  p.chatId = 5;
  p.text = "x";
  auto err = bot.SendMessage(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "telegram sendMessage: Forbidden: bot was blocked by the user");
  EXPECT_EQ(err->kind, ErrorKind::kClientError);

  // Faults are used up one per poll: the first GetUpdates below meets the 429, the second the 502
  // page.
  fake.FailPolls({PollFault::Status(429, "Too Many Requests: retry after 3", 3),
                  PollFault::Page(502, "<html><h1>502 Bad Gateway</h1></html>")});
  auto limited = bot.GetUpdates(0, 0, 100, 2s);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().status, 429);
  EXPECT_EQ(limited.error().retryAfter, 3s);
  // Must run before the next FailPolls, as it takes the 502 still queued; its result is checked
  // further down.
  auto proxy = bot.GetUpdates(0, 0, 100, 2s);
  // A wait past int64 is only very long, never a negative (no) wait.
  fake.FailPolls({PollFault::Page(429, R"({"ok": false, "error_code": 429, "description": "slow",
      "parameters": {"retry_after": 9223372036854775808}})")});
  auto huge = bot.GetUpdates(0, 0, 100, 2s);
  ASSERT_FALSE(huge);
  // The server asked for 2^63 seconds, which int64 cannot hold, and the wait comes out as one day.
  EXPECT_EQ(huge.error().retryAfter, std::chrono::hours(24));
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().status, 502);
  // The HTML page holds no JSON description to quote, so the message falls back on the HTTP
  // status.
  EXPECT_TRUE(proxy.error().message.starts_with("telegram getUpdates: 502"))
      << proxy.error().message;

  Bot unreachable(fake.Token(), testsupport::RefusingURL(), 1s);
  auto lost = unreachable.GetMe();
  ASSERT_FALSE(lost);
  // Just the prefix is compared, because the rest is the network layer's own wording.
  EXPECT_TRUE(lost.error().message.starts_with("telegram getMe: ")) << lost.error().message;
  EXPECT_TRUE(lost.error().Is(ErrorKind::kTransport)) << lost.error().message;
  for (const Error& e : {me.error(), *err, limited.error(), lost.error()}) {
    EXPECT_EQ(e.message.find(fake.Token()), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(wrong), std::string::npos) << e.message;
    // Bot API request paths start with "/bot" followed by the token, so finding it would mean that
    // the URL had leaked into the message.
    EXPECT_EQ(e.message.find("/bot"), std::string::npos) << e.message;
  }
}

TEST(BotTest, MalformedUpdatesStillMoveTheOffset) {
  FakeBotAPI fake;
  Bot bot(fake.Token(), fake.BaseURL());
  fake.PushRaw(json{{"update_id", 700}, {"message", "not a message"}}, 700);
  const int64_t good = fake.PushMessage(testsupport::TextMessage("/ping"));
  fake.PushRaw(json{{"update_id", 900}, {"message", {{"message_id", 1}}}}, 900);

  auto batch = bot.GetUpdates(0, 0, 100, 2s);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->updates.size(), 1u);
  EXPECT_EQ(batch->updates[0].updateId, good);
  EXPECT_EQ(batch->malformed.size(), 2u);
  // One past the highest id, 900, although that update was malformed. An offset taken from the
  // readable updates alone would stop short of 900, and Telegram would hand it out again on the
  // next poll.
  EXPECT_EQ(batch->nextOffset, 901);
}

}  // namespace
}  // namespace teambridge::platform::telegram
