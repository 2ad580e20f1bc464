/*
 * Checks a notifier that posts one sendMessage call to Telegram and drops the outcome. The tests
 * look at the request on a fake server, since the call gives its caller nothing to inspect, and
 * they require an empty log and a quick return whatever happens. The last test goes one layer
 * down, to the HTTP client, because the bot token is part of the address and could surface in an
 * error there.
 */
#include "internal/external/dummy_telegram.hpp"

#include <gtest/gtest.h>

#include "sandbox/fakes/http/http_server.hpp"
#include "tests/internal/external/support.hpp"

namespace teambridge::external {
namespace {

using namespace std::chrono_literals;
using testsupport::LogOf;

// Both halves, before and after the colon, are searched for separately in the error texts below.
constexpr const char* kToken = "123456:SECRET-BOT-TOKEN";

// The 42 and the invite link do not show up in the expected requests: the chat id comes from the
// call.
domain::TelegramConfig conf(std::string token = kToken) {
  return domain::TelegramConfig{std::move(token), 42, "https://t.me/+invite"};
}

TEST(DummyTelegram, PostsSilentHtmlMessage) {
  struct Case {
    std::string token, id, text, wantPath, wantBody;
  };
  for (const Case& tc : std::vector<Case>{
           {kToken, "-1001234567890", "Task ID: 17 взята в работу",
            std::string("/bot") + kToken + "/sendMessage",
            R"({"chat_id":"-1001234567890","text":"Task ID: 17 взята в работу",)"
            R"("disable_notification":true,"parse_mode":"HTML","disable_web_page_preview":true})"},
           {"", "5", "a < b & c", "/bot/sendMessage",
            R"({"chat_id":"5","text":"a < b & c","disable_notification":true,)"
            R"("parse_mode":"HTML","disable_web_page_preview":true})"},
       }) {
    fakes::HttpServer tg;
    // What Telegram answers to a chat it does not know; ignored like any other outcome.
    tg.Enqueue(fakes::Reply::Json(
        400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"));
    // The base ends in "/" while the expected path has a single one, so the join must not double
    // it.
    DummyTelegram d(conf(tc.token), kTelegramTimeout, tg.BaseURL() + "/");
    std::string log = LogOf([&] { d.DummyNotification(tc.id, tc.text); });
    EXPECT_EQ(log, "");
    auto reqs = tg.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, tc.wantPath);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
    // Compared as text, which also fixes the order of the keys and leaves the Cyrillic letters
    // unescaped.
    EXPECT_EQ(reqs[0].body, tc.wantBody);
  }
}

TEST(DummyTelegram, FailuresAreSilentAndBounded) {
  fakes::HttpServer tg;
  fakes::Reply slow;
  // Longer than the 2 s bound checked below, so a notifier that waited for this reply would fail,
  // while the 200 ms timeout leaves ample room.
  slow.delay = 3s;
  tg.Enqueue(slow);
  for (const std::string& base : {tg.BaseURL(), testsupport::RefusingURL()}) {
    DummyTelegram d(conf(), 200ms, base);
    auto t0 = std::chrono::steady_clock::now();
    std::string log = LogOf([&] { d.DummyNotification("1", "x"); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(log, "");
  }
}

TEST(DummyTelegram, TokenNeverInAnErrorText) {
  // The notifier shows nothing; the layer under it must not either, for the same address.
  fakes::HttpServer tg;
  fakes::Reply slow;
  slow.delay = 3s;
  tg.Enqueue(slow);
  fakes::Reply drop;
  drop.drop = true;
  tg.Enqueue(drop);
  // The first two rounds use up the queued replies in order, one delayed past the timeout and one
  // dropped; the third is refused a connection. That gives three different error texts to search.
  for (const std::string& base : {tg.BaseURL(), tg.BaseURL(), testsupport::RefusingURL()}) {
    auto c = NewClient();
    c->Client->SetTimeout(200ms);
    platform::http::Request r;
    r.method = "POST";
    r.path = base + "/bot" + kToken + "/sendMessage";
    r.body = "{}";
    auto res = c->Client->Do(r);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos) << res.error->message;
    EXPECT_EQ(res.error->message.find("123456"), std::string::npos) << res.error->message;
  }
}

}  // namespace
}  // namespace teambridge::external
