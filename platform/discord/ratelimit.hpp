// Discord's rate limits as the REST client keeps them, so that the bot itself causes no 429:
//
// - The global budget (`globalPerSecond` requests in any second, interaction routes exempt) is
//   taken when a request is sent and given back one second after its reply, so that concurrent
//   senders never exceed it however long a request travels. A global 429 pauses every sender.
// - Each route has a bucket per major parameter (channel, guild, webhook id + token, interaction
//   id), shared between routes that Discord names with the same X-RateLimit-Bucket. A bucket whose
//   limit is not known yet lets one request through at a time until a reply tells its limit; a
//   known bucket hands out a slot per request sent and makes the rest wait for its reset, counting
//   requests still on their way as spent. A reply without rate-limit headers marks the route as
//   having no limit of its own.
//
//   auto t = limiter.Acquire(RouteOf("GET", "/channels/1"));   // blocks until it may go out
//   if (!t) return t.error();
//   http::Outcome res = client.Do(req);
//   auto retry = limiter.Done(*t, res.response.status ? &res.response : nullptr);
//
// Waiters are served first come first served: per bucket, and then for the global budget. Only the
// first waiter of a queue watches the clock; the others sleep until they reach the front, so
// hundreds of waiters on one spent bucket cost nothing while they wait. A freed slot or a reset
// wakes the first, and each one that goes wakes the next only while there is room, so a reset of
// a bucket of five wakes five. A waiter that leaves (stop) hands the front to the next in line.
//
// Thread safety: safe for concurrent use; Acquire and Sleep block their caller.
// Failure: Acquire and Sleep return a kCancelled error when the stop token fires; nothing else
// fails. Every Ticket from Acquire must be handed to Done exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/error.hpp"

namespace teambridge::platform::http {
struct Response;
}

namespace teambridge::platform::discord {

using Clock = std::chrono::steady_clock;

// The rate-limit identity of one request.
struct Route {
  std::string key;    // method and path with ids replaced: "PATCH/channels/:major/messages/:id"
  std::string major;  // the top-level resource: channel, guild, webhook id (+ token), interaction
  bool interaction = false;  // interaction callbacks and webhook-token routes
};

Route RouteOf(std::string_view method, std::string_view path);

// What a 429 asked for.
struct RetryAfter {
  std::chrono::milliseconds wait{0};
  bool global = false;
};

class RateLimiter {
  struct Bucket;
  struct Waiter;

 public:
  // A request that may go out now; give it back to Done.
  struct Ticket {
    Route route;
    std::shared_ptr<Bucket> bucket;
    uint64_t epoch = 0;
  };

  RateLimiter(int globalPerSecond, std::stop_token stop);
  ~RateLimiter();

  // Waits until the global budget and the route's bucket have room, and takes it.
  Result<Ticket> Acquire(const Route& r);
  // Gives the slot back and learns from the reply (nullptr: none came); for a 429 returns how long
  // to wait before sending again.
  std::optional<RetryAfter> Done(const Ticket& t, const http::Response* resp);
  // Sleeps, woken early only by the stop token.
  MaybeError Sleep(std::chrono::milliseconds d);

  struct Stats {
    std::size_t waiting = 0;  // callers in Acquire now, in every queue
    uint64_t wakeups = 0;     // times a waiting caller woke up to look again, so far
  };
  Stats Snapshot() const;

 private:
  std::string stateKey(const Route& r) const;
  std::shared_ptr<Bucket> bucketFor(const Route& r, Clock::time_point now);
  // Sleeps until woken, `until`, or stop.
  void wait(std::unique_lock<std::mutex>& lk, Waiter& w, Clock::time_point until);
  static void wake(Waiter* w);
  void wakeGlobalFront();
  void leaveGlobal(Waiter& w);

  const int perSecond_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::size_t waiting_ = 0;
  uint64_t wakeups_ = 0;
  std::deque<Waiter*> globalWaiters_;  // waiters that have their bucket's slot, for the global
  std::unordered_map<std::string, std::string> bucketOf_;  // route key -> X-RateLimit-Bucket
  std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets_;  // bucket + major -> state
  static constexpr std::size_t kSweepAt = 4096;
  std::size_t sweepAt_ = kSweepAt;  // the size at which old buckets are swept out next
  Clock::time_point globalUntil_;
  int globalInFlight_ = 0;
  std::deque<Clock::time_point> globalFreed_;  // when answered requests leave the budget
};

}  // namespace teambridge::platform::discord
