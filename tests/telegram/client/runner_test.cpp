#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "client/telegram/telegram.hpp"
#include "tests/telegram/client/fixture.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RunnerTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // Set before the runner starts; it reads them once.
    ::setenv("TG_API_URL", api.BaseURL().c_str(), 1);
    ::setenv("TGSPAM", kLogChat, 1);
  }
  void TearDown() override {
    ::unsetenv("TG_API_URL");
    ::unsetenv("TGSPAM");
  }

  std::future<MaybeError> start() {
    return std::async(std::launch::async, [this, tok = stop.get_token()] {
      return telegram::Run(tok, TelegramOptions{nullptr, nullptr, nullptr, conf, ctl});
    });
  }

  std::stop_source stop;
};

TEST_F(RunnerTest, TaskFromTelegramShowsUpInTheForumAndTheSenderIsAnswered) {
  const int64_t task =
      api.PushMessage(text("/task Fix the login page\nThe button is grey", 100, 7));
  const int64_t ping = api.PushMessage(text("/ping@TeamBridgeBot", 200, 8));
  api.PushMessage(text("/ping@OtherBot", 200, 8));
  api.PushMessage(text("hello", 200, 8));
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

// More /task posts than the runner ever had threads at a fixed size, all held on a slow Discord: a
// /ping sent after them is answered meanwhile, and every task is filed once Discord answers.
TEST_F(RunnerTest, SlowTaskPostsHoldUpNoPing) {
  constexpr int kHeld = 12;
  std::mutex mu;
  std::condition_variable cv;
  int posting = 0;
  bool open = false;
  discord.Http().SetHandler([&](const fakes::RecordedRequest& r) {
    if (r.method == "POST" && r.path.ends_with("/threads")) {
      std::unique_lock lock(mu);
      ++posting;
      cv.wait(lock, [&] { return open; });
    }
    return discord.Handle(r);
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };

  for (int n = 0; n < kHeld; ++n) api.PushMessage(text("/task Task " + std::to_string(n), 100, 7));
  api.PushMessage(text("/ping", 200, 8));
  auto done = start();
  bool ponged = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !ponged && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    for (const json& m : api.Sent()) ponged |= m["chat_id"] == 200 && m["text"] == "pong";
  }
  EXPECT_TRUE(ponged) << "/ping was not answered while the tasks waited";
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(open);
  }
  release();

  EXPECT_TRUE(api.WaitSent(2 * (kHeld + 1), 20s));  // each answer and its log copy
  EXPECT_EQ(threads().size(), static_cast<std::size_t>(kHeld));
  stop.request_stop();
  EXPECT_EQ(done.get(), std::nullopt);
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
