// A 429 of one route that carries only retry_after (no bucket headers): the limiter keeps the
// route shut for that long for every sender, not only the one that got the 429, while other
// channels' buckets go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>

#include "platform/discord/ratelimit.hpp"
#include "platform/http/client.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;

TEST(RefusedRoute, ANonGlobal429IsWaitedOutByTheNextRequestOnItsRoute) {
  // The route had no reply yet, or one without rate-limit headers (which marks it unlimited).
  for (bool answeredBefore : {false, true}) {
    SCOPED_TRACE(answeredBefore);
    RateLimiter limiter(50, std::stop_token());
    const Route route = RouteOf("POST", "/channels/100/messages");
    if (answeredBefore) {
      auto t = limiter.Acquire(route);
      ASSERT_TRUE(t.has_value());
      http::Response ok;
      ok.status = 200;
      EXPECT_FALSE(limiter.Done(*t, &ok).has_value());
    }
    auto t = limiter.Acquire(route);
    ASSERT_TRUE(t.has_value());
    http::Response refused;
    refused.status = 429;
    refused.body =
        R"({"message": "You are being rate limited.", "retry_after": 1.0, "global": false})";
    const auto at429 = Clock::now();
    auto ra = limiter.Done(*t, &refused);
    ASSERT_TRUE(ra.has_value());
    EXPECT_FALSE(ra->global);

    std::atomic<bool> through{false};
    auto next = std::async(std::launch::async, [&] {
      auto n = limiter.Acquire(route);
      through = true;
      return std::make_pair(Clock::now(), std::move(n));
    });
    // Another channel has a bucket of its own: it goes while the refused route waits.
    auto other = limiter.Acquire(RouteOf("POST", "/channels/200/messages"));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(through.load()) << "the refused route went before its retry_after";
    http::Response ok;
    ok.status = 200;
    limiter.Done(*other, &ok);

    auto [when, n] = next.get();
    ASSERT_TRUE(n.has_value());
    EXPECT_GE(when - at429, 1000ms);
    limiter.Done(*n, &ok);
  }
}

}  // namespace
}  // namespace teambridge::platform::discord
