// The Telegram runner under a Bot API that keeps failing its getUpdates: refused tokens, conflicts,
// rate limits, server errors, a proxy's error page and polls that hang past the time-out, while
// /ping and /task keep coming. Every update is answered exactly once. TB_SOAK_SECONDS lengthens
// the run (default 15).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "client/telegram/telegram.hpp"
#include "tests/client/telegram/fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::client::telegram::testing {
namespace {

using fakes::telegram::PollFault;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::seconds soakLength() {
  const char* v = std::getenv("TB_SOAK_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return std::chrono::seconds(n > 0 ? n : 15);
}

using TelegramSoakTest = RunnerFixture;

TEST_F(TelegramSoakTest, EveryUpdateIsAnsweredOnceThroughFailingPolls) {
  platform::telegram::PollerOptions po;
  po.pollTimeoutSeconds = 1;
  po.httpSlack = 500ms;  // a poll that hangs for 1.5 s has timed out
  po.retryWait = 100ms;
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return telegram::Run(stop.get_token(), TelegramOptions{conf.Telegram, ctl, po});
  });

  const std::vector<std::pair<std::string, PollFault>> kinds = {
      {"401", PollFault::Status(401, "Unauthorized")},
      {"409", PollFault::Status(409,
                                "Conflict: terminated by other getUpdates request; make sure "
                                "that only one bot instance is running")},
      {"429", PollFault::Status(429, "Too Many Requests: retry after 1", 1)},
      {"500", PollFault::Status(500, "Internal Server Error")},
      {"502", PollFault::Status(502, "Bad Gateway")},
      {"502 page", PollFault::Page(502, "<html><body>502 Bad Gateway</body></html>")},
      {"hung poll", PollFault::Silence(2500ms)},
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::atomic<bool> stopPushing{false};
  std::map<int64_t, bool> isTask;  // chat -> whether it sent /task; one update per chat
  std::jthread pusher([&] {
    for (int64_t n = 0; !stopPushing; ++n) {
      const int64_t chat = 10000 + n;
      const bool task = n % 2 == 0;
      api.PushMessage(TextMessage(task ? fmt::format("/task Soak {}", n) : "/ping", chat, chat));
      isTask[chat] = task;
      std::this_thread::sleep_for(150ms);
    }
  });
  std::map<std::string, int> injected;
  auto order = kinds;
  const auto until = Clock::now() + soakLength();
  while (Clock::now() < until) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& [name, fault] : order) {
      if (Clock::now() >= until) break;
      api.FailPolls({fault});
      ++injected[name];
      // Let the fault be met, then a good poll or two.
      const size_t polls = api.Polls().size();
      ASSERT_TRUE(api.WaitPolls(polls + 2, 10s));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    }
  }
  stopPushing = true;
  pusher.join();

  auto answers = [&] {
    std::map<int64_t, int> n;
    for (const auto& s : api.Sent()) {
      int64_t chat = s.value("chat_id", int64_t{0});
      if (chat >= 10000) ++n[chat];
    }
    return n;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return answers().size() == isTask.size(); }, 30s, 20ms))
      << answers().size() << " of " << isTask.size() << " updates answered";
  stop.request_stop();
  EXPECT_EQ(done.get(), std::nullopt);

  auto got = answers();
  int tasks = 0;
  for (const auto& [chat, task] : isTask) {
    EXPECT_EQ(got[chat], 1) << "chat " << chat;
    if (task) ++tasks;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), std::to_string(tasks));
  EXPECT_EQ(Value("SELECT count(DISTINCT creator_link) FROM tasks"), std::to_string(tasks));
  EXPECT_EQ(threads().size(), static_cast<size_t>(tasks));
  EXPECT_TRUE(api.Refused().empty());
  std::string summary;
  for (const auto& [name, n] : injected) summary += fmt::format(" {}={}", name, n);
  std::printf("telegram soak: %zu updates, faults:%s\n", isTask.size(), summary.c_str());
}

}  // namespace
}  // namespace teambridge::client::telegram::testing
