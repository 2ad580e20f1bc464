// Discord's rate limits as the REST client keeps them: per-route buckets learnt from the
// X-RateLimit headers (keyed by bucket and major parameter), a global pause after a global 429,
// and a local requests-per-second ceiling. Interaction routes are exempt from the global limits.
//
// Thread safety: safe for concurrent use; Acquire blocks its caller until it may send.
// Failure: Acquire returns a kCancelled error when the stop token fires; nothing else fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace teambridge::platform::http {
struct Response;
}

namespace teambridge::platform::discord {

using Clock = std::chrono::steady_clock;

// The rate-limit identity of one request.
struct Route {
  std::string key;    // method and path with ids replaced: "PATCH/channels/:major/messages/:id"
  std::string major;  // the top-level resource: channel, guild or webhook id (+ token)
  bool interaction = false;  // interaction callbacks and webhook-token routes
};

Route RouteOf(std::string_view method, std::string_view path);

// What a 429 asked for.
struct RetryAfter {
  std::chrono::milliseconds wait{0};
  bool global = false;
};

class RateLimiter {
 public:
  RateLimiter(int globalPerSecond, std::stop_token stop);

  // Waits until the route's bucket, the global pause and the per-second ceiling allow a request.
  MaybeError Acquire(const Route& r);
  // Learns from a reply; for a 429 returns how long to wait before sending again.
  std::optional<RetryAfter> Update(const Route& r, const http::Response& resp);
  // Sleeps, woken early only by the stop token.
  MaybeError Sleep(std::chrono::milliseconds d);

 private:
  struct Bucket {
    int remaining = -1;  // -1: unknown, send
    Clock::time_point reset;
  };

  std::string stateKey(const Route& r) const;
  // Waits until `until`, or a change of state, or stop; false when stopped.
  bool waitUntil(std::unique_lock<std::mutex>& lk, Clock::time_point until);

  const int perSecond_;
  const std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
  std::map<std::string, std::string> bucketOf_;  // route key -> X-RateLimit-Bucket
  std::map<std::string, Bucket> buckets_;        // bucket (or route key) + major -> state
  Clock::time_point globalUntil_;
  std::deque<Clock::time_point> sent_;  // global sends within the last second
};

}  // namespace teambridge::platform::discord
