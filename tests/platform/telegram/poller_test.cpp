#include "platform/telegram/poller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/core/worker_pool.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/values.hpp"

namespace teambridge::platform::telegram {
namespace {

using fakes::telegram::FakeBotAPI;
using fakes::telegram::PollFault;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // an upper bound for things that should happen at once

// A one-shot gate a handler can block on.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = kWait) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return open; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() : bot(std::make_shared<Bot>(fake.Token(), fake.BaseURL(), 2s)) {
    opts.pollTimeoutSeconds = 1;
    opts.httpSlack = 300ms;
    opts.retryWait = 20ms;
    opts.confirmTimeout = 2s;
  }

  ~PollerTest() override { (void)Stop(); }  // a test that cares has checked it

  // Routes every message to `onText`, recording what was handled.
  std::shared_ptr<Router> recordingRouter() {
    auto r = std::make_shared<Router>();
    r->Handle(TextPrefix(""), [this](std::stop_token, const Event& ev) -> MaybeError {
      if (onText) onText(ev.message().text);
      std::lock_guard l(mu);
      handled.push_back(ev.message().text);
      handledIds.push_back(ev.update.updateId);
      cv.notify_all();
      return Error("handler errors are dropped");
    });
    return r;
  }

  void Start(std::shared_ptr<const Bot> b = nullptr) {
    poller = std::make_unique<Poller>(b ? b : bot, recordingRouter(), pool, opts);
    stop = std::stop_source();
    result = std::async(std::launch::async, [this, tok = stop.get_token()] {
      MaybeError err = poller->Run(tok);
      returned = true;
      return err;
    });
  }

  MaybeError Stop() {
    if (!result.valid()) return std::nullopt;
    stop.request_stop();
    return result.get();
  }

  bool WaitHandled(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return handled.size() >= n; });
  }

  // Runs the poller until `n` updates were handled (false when they were not in time), with what
  // it logged meanwhile in `log`.
  bool RunLogged(size_t n, std::string& log) {
    testsupport::LogCapture capture;
    Start();
    bool ok = WaitHandled(n);
    (void)Stop();  // the callers judge by the log
    log = capture.Take();
    return ok;
  }

  std::vector<std::string> Handled() {
    std::lock_guard l(mu);
    return handled;
  }

  int64_t Push(const std::string& text) { return fake.PushMessage(testsupport::TextMessage(text)); }

  FakeBotAPI fake;
  std::shared_ptr<Bot> bot;
  PollerOptions opts;
  WorkerPool pool{4};
  std::function<void(const std::string&)> onText;
  std::unique_ptr<Poller> poller;
  std::stop_source stop;
  std::future<MaybeError> result;
  std::atomic<bool> returned{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;
  std::vector<int64_t> handledIds;
};

TEST_F(PollerTest, RemovesTheWebhookBeforeTheFirstPoll) {
  FakeBotAPI::Options o;
  o.webhookSet = true;
  FakeBotAPI hooked(o);
  hooked.PushMessage(testsupport::TextMessage("/ping"));
  Start(std::make_shared<Bot>(hooked.Token(), hooked.BaseURL(), 2s));
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(Handled(), std::vector<std::string>{"/ping"});
  auto methods = hooked.Methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[0], "getme");
  EXPECT_EQ(methods[1], "deletewebhook");
  EXPECT_EQ(methods[2], "getupdates");
  auto polls = hooked.Polls();
  EXPECT_EQ(polls[0].timeout, 1);
  EXPECT_EQ(polls[0].limit, 100);
  EXPECT_EQ(Stop(), std::nullopt);
}

TEST_F(PollerTest, RefusedTokenFailsAtOnce) {
  Start(std::make_shared<Bot>("1:not-the-token", fake.BaseURL(), 2s));
  auto err = result.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "telegram getMe: Unauthorized");
  EXPECT_TRUE(fake.Polls().empty());
}

TEST_F(PollerTest, FailedPollsWaitAndRecover) {
  fake.FailPolls({
      PollFault::Status(500, "Internal Server Error: restart"),
      PollFault::Page(502, "<html><body><h1>502 Bad Gateway</h1></body></html>"),
      PollFault::Status(401, "Unauthorized"),
      PollFault::Silence(10s),  // the poll's own time-out ends it
  });
  const int64_t id = Push("after the storm");
  Start();
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(Handled(), std::vector<std::string>{"after the storm"});
  auto polls = fake.Polls();
  ASSERT_GE(polls.size(), 5u);
  // Each retry asks for the same updates again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(polls[i].offset, 0) << i;
  // The silent poll was given up after its HTTP time-out (1.3 s), not after the fake's 10 s.
  EXPECT_LT(polls[4].at - polls[3].at, 8s);
  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_GT(fake.Confirmed(), id);
}

TEST_F(PollerTest, FloodControlWaitsItsRetryAfter) {
  fake.FailPolls({PollFault::Status(429, "Too Many Requests: retry after 1", 1)});
  Push("later");
  Start();
  ASSERT_TRUE(WaitHandled(1));
  auto polls = fake.Polls();
  ASSERT_GE(polls.size(), 2u);
  // retryWait is 20 ms; the second poll came only after the server's second.
  EXPECT_GE(polls[1].at - polls[0].at, 950ms);
}

TEST_F(PollerTest, ConflictIsLoggedOnceAndRetried) {
  const std::string conflict =
      "Conflict: terminated by other getUpdates request; make sure that only one bot instance "
      "is running";
  fake.FailPolls({PollFault::Status(409, conflict), PollFault::Status(409, conflict),
                  PollFault::Status(409, conflict)});
  Push("through");
  std::string log;
  ASSERT_TRUE(RunLogged(1, log));
  size_t lines = 0;
  for (size_t at = log.find("Conflict"); at != std::string::npos;
       at = log.find("Conflict", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("telegram poller: telegram getUpdates: Conflict"), std::string::npos) << log;
  EXPECT_EQ(log.find(fake.Token()), std::string::npos);
}

TEST_F(PollerTest, SlowHandlerDoesNotDelayTheNextBatch) {
  Gate slowStarted, release;
  std::atomic<bool> slowFinished{false};
  onText = [&](const std::string& text) {
    if (text != "slow") return;
    slowStarted.Open();
    release.Wait();  // held until the next batch was handled
    slowFinished = true;
  };
  const int64_t slow = Push("slow");
  Start();
  ASSERT_TRUE(slowStarted.Wait());
  const int64_t fast = Push("fast");
  bool fastHandled = WaitHandled(1);
  EXPECT_FALSE(slowFinished);
  // Polls go on while "slow" runs, and none may confirm it: a crash now must not lose it. The
  // updates they hand back again are not handled twice.
  const size_t polls = fake.Polls().size();
  EXPECT_TRUE(fake.WaitPolls(polls + 3, kWait));
  EXPECT_LE(fake.Confirmed(), slow);
  EXPECT_EQ(poller->Offset(), slow);
  release.Open();
  ASSERT_TRUE(fastHandled);
  EXPECT_EQ(Handled().front(), "fast");
  ASSERT_TRUE(WaitHandled(2));
  EXPECT_TRUE(fake.WaitConfirmed(fast + 1, kWait));
  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_EQ(Handled().size(), 2u);
}

// Updates that come while a batch is still being handled are fetched as soon as it is done, not
// after heldPollWait, and no getUpdates hands any update out twice.
TEST_F(PollerTest, ABatchStillRunningFetchesTheNextAtItsEndAndNothingTwice) {
  opts.heldPollWait = 60s;  // a poll that waited for it would fail the bounded waits below
  std::atomic<int> wave{0};
  onText = [&](const std::string& text) {
    // The first of each wave brings the next one while its batch still runs.
    if (text.ends_with("-0") && wave < 3) {
      const int next = ++wave;
      for (int i = 0; i < 4; ++i) Push(fmt::format("w{}-{}", next, i));
    }
    std::this_thread::sleep_for(20ms);
  };
  for (int i = 0; i < 4; ++i) Push(fmt::format("w0-{}", i));
  Start();
  ASSERT_TRUE(WaitHandled(16));
  EXPECT_EQ(Stop(), std::nullopt);
  EXPECT_EQ(Handled().size(), 16u);
  std::multiset<int64_t> delivered;
  for (int64_t id : fake.Delivered()) delivered.insert(id);
  for (int64_t id : delivered) EXPECT_EQ(delivered.count(id), 1u) << id;
  EXPECT_EQ(delivered.size(), 16u);
}

TEST_F(PollerTest, CancellationWaitsForHandlersAndARestartRepeatsNothing) {
  Gate started, release;
  std::atomic<bool> finished{false};
  onText = [&](const std::string& text) {
    if (text != "long") return;
    started.Open();
    release.Wait();
    finished = true;
  };
  const int64_t first = Push("long");
  const int64_t second = Push("short");
  Start();
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(WaitHandled(1));  // "short"
  stop.request_stop();
  std::this_thread::sleep_for(50ms);  // room for a poller that would not wait
  EXPECT_FALSE(returned);
  release.Open();
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_TRUE(finished);
  EXPECT_GT(fake.Confirmed(), second);

  // A new process: only what came after is handled.
  const int64_t third = Push("after restart");
  onText = nullptr;
  Start();
  ASSERT_TRUE(WaitHandled(3));
  EXPECT_EQ(Stop(), std::nullopt);
  std::multiset<int64_t> ids;
  {
    std::lock_guard l(mu);
    ids.insert(handledIds.begin(), handledIds.end());
  }
  EXPECT_EQ(ids, (std::multiset<int64_t>{first, second, third}));
  EXPECT_GT(fake.Confirmed(), third);
}

TEST_F(PollerTest, AnUpdateTheStopCutShortStaysUnconfirmed) {
  Gate started;
  auto router = std::make_shared<Router>();
  router->Handle(TextPrefix(""), [&](std::stop_token st, const Event& ev) -> MaybeError {
    if (ev.message().text != "cut") return std::nullopt;
    started.Open();
    // A database call ended by the stop.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, st, [] { return false; });
    return Error("query cancelled", ErrorKind::kCancelled);
  });
  const int64_t done = Push("done");
  const int64_t cut = Push("cut");
  Push("after");
  poller = std::make_unique<Poller>(bot, router, pool, opts);
  std::stop_source source;
  auto run = std::async(std::launch::async, [&] { return poller->Run(source.get_token()); });
  ASSERT_TRUE(started.Wait());
  source.request_stop();
  EXPECT_EQ(run.get(), std::nullopt);
  // What came before is confirmed; the cut update and what came after it come again.
  EXPECT_GT(fake.Confirmed(), done);
  EXPECT_LE(fake.Confirmed(), cut);
}

TEST_F(PollerTest, OnlyNewMessagesReachHandlersAndBadUpdatesAreSkipped) {
  fake.PushUpdate("edited_message",
                  FakeBotAPI::MakeMessage(testsupport::TextMessage("/ping edited")));
  fake.PushUpdate("channel_post", FakeBotAPI::MakeMessage(testsupport::TextMessage("/ping post")));
  fake.PushRaw(json{{"update_id", 800}, {"message", {{"message_id", "x"}}}}, 800);
  Push("/ping");
  std::string log;
  ASSERT_TRUE(RunLogged(1, log));
  EXPECT_EQ(Handled(), std::vector<std::string>{"/ping"});
  EXPECT_GT(fake.Confirmed(), 801);
  EXPECT_NE(log.find("skipped an update that cannot be read: update 800"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace teambridge::platform::telegram
