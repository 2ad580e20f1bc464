#include "platform/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "tests/support/wait.hpp"

namespace teambridge::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;

// However many tasks block, the next one starts on a thread of its own.
TEST(WorkerPoolTest, GrowsSoNoTaskWaitsBehindABlockedOne) {
  WorkerPool pool({.maxThreads = 200, .minThreads = 1, .maxQueued = 0});
  Gate gate;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  ASSERT_TRUE(gate.WaitArrived(150));

  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return ran.load(); }));
  EXPECT_GE(pool.Snapshot().peakThreads, 151u);
  EXPECT_EQ(pool.Snapshot().queued, 0u);
  gate.Open();
  pool.Wait();
}

TEST(WorkerPoolTest, IdleThreadsRetireDownToTheMinimum) {
  WorkerPool pool({.maxThreads = 50, .minThreads = 2, .idleTimeout = 30ms});
  EXPECT_EQ(pool.Snapshot().threads, 2u);
  Gate gate;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  ASSERT_TRUE(gate.WaitArrived(20));
  EXPECT_EQ(pool.Snapshot().threads, 20u);
  gate.Open();
  EXPECT_TRUE(testsupport::Eventually([&] { return pool.Snapshot().threads == 2; }));

  // The pool grows again after shrinking.
  Gate again;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit(again.Task()));
  EXPECT_TRUE(again.WaitArrived(5));
  again.Open();
  pool.Wait();
}

// After each burst the pool comes down to its minimum and stays there through many more idle
// time-outs: not one thread fewer (the last ones time out too) and not one more.
TEST(WorkerPoolTest, SettlesAtExactlyItsMinimumAfterEachBurst) {
  constexpr auto kIdle = 20ms;
  WorkerPool pool({.maxThreads = 16, .minThreads = 3, .idleTimeout = kIdle});
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    Gate gate;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.TrySubmit(gate.Task()));
    ASSERT_TRUE(gate.WaitArrived(10));
    gate.Open();
    pool.Wait();
    ASSERT_TRUE(testsupport::Eventually([&] { return pool.Snapshot().threads <= 3; }));
    // Every thread still there has waited out several time-outs by the end of this.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(kIdle);
      auto s = pool.Snapshot();
      ASSERT_EQ(s.threads, 3u) << "after " << i + 1 << " idle time-outs";
      ASSERT_EQ(s.idle, 3u);
    }
  }
}

// With every thread busy, tasks queue up to the bound: TrySubmit refuses the next, Submit waits
// for room or its stop token, and the queue runs in order.
TEST(WorkerPoolTest, TheQueueIsBounded) {
  WorkerPool pool({.maxThreads = 1, .minThreads = 0, .maxQueued = 3});
  Gate gate;
  ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  ASSERT_TRUE(gate.WaitArrived(1));

  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
  };
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pool.TrySubmit(record(i)));
  EXPECT_EQ(pool.Snapshot().queued, 3u);
  EXPECT_FALSE(pool.TrySubmit(record(99)));

  std::stop_source cancel;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel.request_stop();
  });
  EXPECT_FALSE(pool.Submit(record(98), cancel.get_token()));
  EXPECT_EQ(pool.Snapshot().refused, 2u);

  // A blocked Submit gets in once a thread frees up.
  std::atomic<bool> submitted = false;
  std::jthread producer([&] { submitted = pool.Submit(record(4)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(submitted);
  gate.Open();
  producer.join();
  EXPECT_TRUE(submitted);
  pool.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(WorkerPoolTest, AThrowingTaskIsLoggedAndTheThreadGoesOn) {
  WorkerPool pool({.maxThreads = 1});
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.TrySubmit([] { throw 7; }));
  ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
  pool.Wait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.Snapshot().threads, 1u);
}

TEST(WorkerPoolTest, ABoundOfNoThreadsStillRunsTasks) {
  WorkerPool pool({.maxThreads = 0, .minThreads = 0});
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  pool.Wait();
  EXPECT_TRUE(ran);
}

// The destructor lets running and queued tasks finish.
TEST(WorkerPoolTest, DestructionRunsWhatWasTaken) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool({.maxThreads = 3, .minThreads = 0, .idleTimeout = 1ms});
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran, 40);
}

// Many producers and short tasks with quick retirement: every task runs once.
TEST(WorkerPoolTest, ConcurrentProducersWithChurningThreads) {
  WorkerPool pool({.maxThreads = 16, .minThreads = 0, .idleTimeout = 1ms, .maxQueued = 8});
  std::atomic<int> ran = 0;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          EXPECT_TRUE(pool.Submit([&] { ++ran; }));
          if (i % 50 == 0) std::this_thread::sleep_for(3ms);  // let threads retire
        }
      });
    }
  }
  pool.Wait();
  EXPECT_EQ(ran, 2000);
  EXPECT_LE(pool.Snapshot().peakThreads, 16u);
}

}  // namespace
}  // namespace teambridge::platform
