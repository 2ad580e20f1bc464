#include "platform/signals/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace teambridge::platform::signals {
namespace {

using namespace std::chrono_literals;

bool stoppedWithin(std::stop_token t, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!t.stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return t.stop_requested();
}

TEST(Signals, TerminateCancelsButDoesNotInterrupt) {
  auto sub = SubscribeInterrupt();
  SignalContext ctx;
  SimulateTerminate();
  EXPECT_TRUE(ctx.Token().stop_requested());
  EXPECT_FALSE(sub.Interrupted());
}

TEST(Signals, InterruptCancelsAndWakesSubscribers) {
  SignalContext ctx;
  auto early = SubscribeInterrupt();
  std::thread waiter([&] { early.Wait(); });
  SimulateInterrupt();  // may come before the waiter blocks: not lost
  waiter.join();
  EXPECT_TRUE(ctx.Token().stop_requested());
  EXPECT_TRUE(early.Interrupted());

  // A subscription made after the interrupt waits for the next one.
  auto late = SubscribeInterrupt();
  EXPECT_FALSE(late.WaitFor(10ms));
  SimulateInterrupt();
  EXPECT_TRUE(late.WaitFor(1s));
}

TEST(Signals, WaitOrStopEndsOnTheInterruptOrTheWakeWhicheverComesFirst) {
  SignalContext ctx;
  {
    // Woken by the stop, not by an interrupt; a stop made before the wait is not lost.
    auto sub = SubscribeInterrupt();
    std::stop_source wake;
    std::thread waker([&] { wake.request_stop(); });
    EXPECT_FALSE(sub.WaitOrStop(wake.get_token()));
    waker.join();
    EXPECT_FALSE(sub.WaitOrStop(wake.get_token()));
  }
  {
    auto sub = SubscribeInterrupt();
    std::stop_source wake;
    std::thread interrupter([] { SimulateInterrupt(); });
    EXPECT_TRUE(sub.WaitOrStop(wake.get_token()));
    interrupter.join();
  }
}

TEST(Signals, ReleaseCancelsTheToken) {
  std::stop_token token;
  {
    SignalContext ctx;
    token = ctx.Token();
    EXPECT_FALSE(token.stop_requested());
  }
  EXPECT_TRUE(token.stop_requested());
  // A context made later starts uncancelled.
  SignalContext next;
  EXPECT_FALSE(next.Token().stop_requested());
}

// Real signals to the whole process: they must reach the signal thread, not end the test.
TEST(Signals, RealSignalsAreTakenByTheSignalThread) {
  {
    SignalContext ctx;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(stoppedWithin(ctx.Token(), 5s));
  }
  {
    auto sub = SubscribeInterrupt();
    SignalContext ctx;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(sub.WaitFor(5s));
    EXPECT_TRUE(ctx.Token().stop_requested());
  }
  // The release gave the mask back.
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_FALSE(sigismember(&now, SIGINT));
  EXPECT_FALSE(sigismember(&now, SIGTERM));
}

}  // namespace
}  // namespace teambridge::platform::signals
