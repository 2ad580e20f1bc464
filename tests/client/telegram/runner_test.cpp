#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "client/telegram/telegram.hpp"
#include "tests/client/telegram/fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RunnerTest : public RunnerFixture {
 protected:
  std::future<MaybeError> start() {
    return std::async(std::launch::async, [this, tok = stop.get_token()] {
      return telegram::Run(tok, TelegramOptions{conf.Telegram, ctl});
    });
  }

  std::stop_source stop;
};

TEST_F(RunnerTest, TaskFromTelegramShowsUpInTheForumAndTheSenderIsAnswered) {
  const int64_t task =
      api.PushMessage(TextMessage("/task Fix the login page\nThe button is grey", 100, 7));
  const int64_t ping = api.PushMessage(TextMessage("/ping@TeamBridgeBot", 200, 8));
  api.PushMessage(TextMessage("/ping@OtherBot", 200, 8));
  api.PushMessage(TextMessage("hello", 200, 8));
  auto done = start();
  ASSERT_TRUE(api.WaitSent(4, 20s));

  auto ts = threads();
  ASSERT_EQ(ts.size(), 1u);
  auto id = Value("SELECT id::text FROM tasks WHERE messageid = '" + ts[0].id + "'");
  ASSERT_TRUE(id);
  EXPECT_EQ(ts[0].name, "Task ID: " + *id + ", by @alice");
  EXPECT_EQ(Value("SELECT description FROM tasks WHERE id = " + *id),
            "Fix the login page\nThe button is grey");

  json toSender, pong;
  int copies = 0;
  for (const json& s : api.Sent()) {
    if (s["chat_id"] == 100) toSender = s;
    if (s["chat_id"] == 200) pong = s;
    if (s["chat_id"] == -100500) ++copies;
  }
  EXPECT_EQ(copies, 2);
  const std::string answer = toSender.value("text", "");
  EXPECT_NE(answer.find("<code>" + *id + "</code>  was created"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<a href=\"https://discord.gg/teambridge\">discord</a>"),
            std::string::npos);
  EXPECT_EQ(pong["text"], "pong");

  stop.request_stop();
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_GT(api.Confirmed(), std::max(task, ping));
  EXPECT_EQ(api.Sent().size(), 4u);  // the other bot's command and the chatter got nothing
}

TEST_F(RunnerTest, SlowTaskPostsHoldUpNoPing) {
  // More /task posts held at Discord than a fixed handful of workers would take.
  constexpr int kHeld = 12;
  discord.HoldNext("POST", "/channels/" + forum + "/threads", true, kHeld);
  for (int i = 0; i < kHeld; ++i)
    api.PushMessage(TextMessage("/task Slow " + std::to_string(i), 100 + i));
  auto done = start();
  // On a failed assertion too: the runner must end before `done` waits for it.
  struct Defer {
    std::function<void()> f;
    ~Defer() { f(); }
  } cleanup{[&] {
    discord.ReleaseHeld();
    stop.request_stop();
  }};
  // One post is held at Discord and the others wait behind it for the route's rate limit; each
  // holds its worker, its task row stored.
  ASSERT_TRUE(discord.WaitHeld(20s, 1));
  testsupport::Eventually(
      [&] { return Value("SELECT count(*)::text FROM tasks") == std::to_string(kHeld); }, 20s);
  ASSERT_EQ(Value("SELECT count(*)::text FROM tasks"), std::to_string(kHeld));
  api.PushMessage(TextMessage("/ping", 200, 8));
  auto pongSent = [&] {
    for (const json& s : api.Sent()) {
      if (s["chat_id"] == 200 && s["text"] == "pong") return true;
    }
    return false;
  };
  EXPECT_TRUE(testsupport::Eventually(pongSent, 10s, 25ms));
  // Still held: the answer did not wait for them.
  for (const json& s : api.Sent()) EXPECT_NE(s["chat_id"], 100) << s.dump();

  discord.ReleaseHeld();
  ASSERT_TRUE(api.WaitSent(2 + 2 * kHeld, 20s));
  stop.request_stop();
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(Value("SELECT count(*)::text FROM tasks WHERE messageid IS NOT NULL"),
            std::to_string(kHeld));
}

TEST_F(RunnerTest, RefusedTokenStopsTheRunnerAtOnce) {
  conf.Telegram.Token = "1:revoked";
  auto err = start().get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "telegram getMe: Unauthorized");
  EXPECT_TRUE(api.Polls().empty());
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
