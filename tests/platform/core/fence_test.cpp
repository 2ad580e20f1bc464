#include "platform/core/fence.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace teambridge::platform {
namespace {

using namespace std::chrono_literals;

TEST(FenceTest, OpenOnlyWithinATerm) {
  Fence f;
  EXPECT_TRUE(f.Open());  // no leadership in play
  f.Shut();
  EXPECT_FALSE(f.Open());
  EXPECT_FALSE(f.Extend(BootClock::now() + 1h));  // no term to extend
  EXPECT_FALSE(f.Open());
  f.Begin(BootClock::now() + 1h);
  EXPECT_TRUE(f.Open());
  EXPECT_TRUE(f.Extend(BootClock::now() - 1s));  // never moved back
  EXPECT_TRUE(f.Open());
  f.End();
  EXPECT_FALSE(f.Open());
  EXPECT_FALSE(f.Extend(BootClock::now() + 1h));
}

TEST(FenceTest, APassedDeadlineEndsTheTermForGood) {
  // Whether the lapse is first seen by a caller or by the renewal, no renewal opens it again.
  for (bool callerSeesItFirst : {true, false}) {
    Fence f;
    f.Begin(BootClock::now() + 20ms);
    EXPECT_TRUE(f.Extend(BootClock::now() + 40ms));
    std::this_thread::sleep_for(60ms);
    if (callerSeesItFirst) {
      EXPECT_FALSE(f.Open());
    }
    EXPECT_FALSE(f.Extend(BootClock::now() + 1h));
    EXPECT_FALSE(f.Open());
    f.Begin(BootClock::now() + 1h);  // only a new term opens it
    EXPECT_TRUE(f.Open());
  }
}

TEST(FenceTest, BootClockRunsWithTheSteadyClock) {
  const auto b0 = BootClock::now();
  const auto s0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20ms);
  const auto db = BootClock::now() - b0;
  const auto ds = std::chrono::steady_clock::now() - s0;
  EXPECT_GE(db, 20ms);
  EXPECT_LT(std::chrono::abs(db - ds), 10ms);
}

}  // namespace
}  // namespace teambridge::platform
