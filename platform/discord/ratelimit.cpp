#include "platform/discord/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/client.hpp"

namespace teambridge::platform::discord {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Seconds as Discord writes them ("1", "0.25", "64.57"); nullopt when unreadable.
std::optional<std::chrono::milliseconds> seconds(std::string_view s) {
  if (s.empty() || s.size() > 32) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(v * 1000.0)));
}

std::optional<int> integer(std::string_view s) {
  if (!allDigits(s) || s.size() > 9) return std::nullopt;
  return std::atoi(std::string(s).c_str());
}

}  // namespace

Route RouteOf(std::string_view method, std::string_view path) {
  auto parts = splitPath(path);
  Route r;
  r.key = std::string(method);
  bool interaction = !parts.empty() && parts[0] == "interactions";
  bool webhook = !parts.empty() && parts[0] == "webhooks";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // An interaction's callback has a bucket of its own, like its webhook.
    bool majorID =
        i == 1 && (parts[0] == "channels" || parts[0] == "guilds" || webhook || interaction);
    bool webhookToken = webhook && i == 2;
    if (majorID || webhookToken) {
      if (!r.major.empty()) r.major += '/';
      r.major += p;
      r.key += "/:major";
    } else if (allDigits(p) || (interaction && i == 2)) {
      r.key += "/:id";
    } else {
      r.key += '/';
      r.key += p;
    }
  }
  // A webhook with a token is an interaction's follow-up or original response.
  r.interaction = interaction || (webhook && parts.size() >= 3);
  return r;
}

struct RateLimiter::Bucket {
  enum class Mode { kUnknown, kKnown, kUnlimited };
  Mode mode = Mode::kUnknown;
  int limit = 0;
  int remaining = 0;
  // End of the current window on our clock, never before Discord's; none until a reply of this
  // window tells it.
  std::optional<Clock::time_point> reset;
  Clock::duration window{};  // the longest reset-after seen: how long a window lasts
  // A window rolls over into the next epoch; replies to requests of an older epoch say nothing
  // about the current window.
  uint64_t epoch = 0;
  std::deque<Waiter*> waiters;  // first come first served; only the front watches the clock
  int inFlight = 0;     // sent in this epoch, not answered yet
  int inFlightOld = 0;  // sent in an earlier epoch, not answered yet
  bool told = false;    // a reply carried this bucket's headers

  int pending() const { return inFlight + inFlightOld; }

  // Whether a request may go out now; otherwise `wake` is when to look again (none: at a reply).
  bool admits(Clock::time_point now, std::optional<Clock::time_point>& wake) {
    if (mode != Mode::kKnown) return hasRoom(now);
    if (reset && now >= *reset) {
      // Requests still travelling may land in the new window: count them as spent in it.
      ++epoch;
      inFlightOld += inFlight;
      inFlight = 0;
      remaining = limit - inFlightOld;
      reset.reset();
    }
    if (remaining > 0) return true;
    if (!reset && pending() == 0) {
      // Nothing left to learn the reset from: any window our requests opened ends within one
      // window's length from now.
      reset = now + window;
    }
    wake = reset;
    return false;
  }

  // Whether the next waiter could go now, without changing the state.
  bool hasRoom(Clock::time_point now) const {
    switch (mode) {
      case Mode::kUnlimited:
        return true;
      case Mode::kUnknown:
        return pending() == 0;
      case Mode::kKnown:
        return remaining > 0 || (reset && now >= *reset);
    }
    return false;
  }

  void take() {
    if (mode == Mode::kKnown) --remaining;
    ++inFlight;
  }

  void answered(uint64_t sentIn) {
    if (sentIn == epoch) {
      --inFlight;
    } else {
      --inFlightOld;
    }
  }

  // What a reply said: `left` requests remain in a window that ends `after` from now.
  void learn(int lim, int left, Clock::duration after, bool sameEpoch, Clock::time_point now) {
    window = std::max(window, after);
    told = true;
    if (mode != Mode::kKnown) {
      mode = Mode::kKnown;
      limit = lim;
      remaining = left - pending();
      reset = now + after;
      return;
    }
    limit = lim;
    if (!sameEpoch) return;
    remaining = std::min(remaining, left - pending());
    reset = reset ? std::min(*reset, now + after) : now + after;
  }

  // A 429 of this bucket: nothing more until `wait` has passed.
  void refused(Clock::duration wait, Clock::time_point now) {
    window = std::max(window, wait);
    if (mode != Mode::kKnown) {
      mode = Mode::kKnown;
      limit = std::max(limit, 1);
    }
    remaining = std::min(remaining, 0);
    reset = std::max(reset.value_or(now), now + wait);
  }
};

struct RateLimiter::Waiter {
  std::condition_variable_any cv;
  bool woken = false;
};

RateLimiter::RateLimiter(int globalPerSecond, std::stop_token stop)
    : perSecond_(globalPerSecond), stop_(std::move(stop)) {}

RateLimiter::~RateLimiter() = default;

std::string RateLimiter::stateKey(const Route& r) const {
  auto it = bucketOf_.find(r.key);
  return (it == bucketOf_.end() ? r.key : it->second) + "|" + r.major;
}

std::shared_ptr<RateLimiter::Bucket> RateLimiter::bucketFor(const Route& r, Clock::time_point now) {
  std::string key = stateKey(r);
  if (auto it = buckets_.find(key); it != buckets_.end()) return it->second;
  // Buckets of channels and interactions long gone would pile up in a bot that runs for months.
  // The sweep runs again only once the map has doubled: under a burst most buckets are still in
  // their window, and sweeping at every new one held the lock for most of the time.
  if (buckets_.size() >= sweepAt_) {
    std::erase_if(buckets_, [&](const auto& e) {
      const Bucket& b = *e.second;
      return e.second.use_count() == 1 && b.pending() == 0 && b.waiters.empty() &&
             (b.mode != Bucket::Mode::kKnown || !b.reset || *b.reset < now);
    });
    sweepAt_ = std::max<std::size_t>(kSweepAt, 2 * buckets_.size());
  }
  auto fresh = std::make_shared<Bucket>();
  buckets_.emplace(std::move(key), fresh);
  return fresh;
}

void RateLimiter::wake(Waiter* w) {
  w->woken = true;
  w->cv.notify_one();
}

void RateLimiter::wait(std::unique_lock<std::mutex>& lk, Waiter& w, Clock::time_point until) {
  ++waiting_;
  w.cv.wait_until(lk, stop_, until, [&] { return w.woken; });
  --waiting_;
  ++wakeups_;
  w.woken = false;
}

RateLimiter::Stats RateLimiter::Snapshot() const {
  std::lock_guard lk(mu_);
  return Stats{waiting_, wakeups_};
}

void RateLimiter::wakeGlobalFront() {
  if (!globalWaiters_.empty()) wake(globalWaiters_.front());
}

void RateLimiter::leaveGlobal(Waiter& w) {
  auto it = std::find(globalWaiters_.begin(), globalWaiters_.end(), &w);
  if (it == globalWaiters_.end()) return;
  bool front = it == globalWaiters_.begin();
  globalWaiters_.erase(it);
  if (front) wakeGlobalFront();
}

namespace {

// Leaves a bucket's queue; the next in line now watches the clock in its place.
template <class Q>
void leaveQueue(Q& q, const void* w, auto&& wakeFront) {
  auto it = std::find(q.begin(), q.end(), w);
  if (it == q.end()) return;
  bool front = it == q.begin();
  q.erase(it);
  if (front && !q.empty()) wakeFront(q.front());
}

}  // namespace

Result<RateLimiter::Ticket> RateLimiter::Acquire(const Route& r) {
  std::unique_lock lk(mu_);
  Waiter self;
  const bool global = !r.interaction;
  std::shared_ptr<Bucket> bucket = bucketFor(r, Clock::now());
  bucket->waiters.push_back(&self);
  for (;;) {
    if (stop_.stop_requested()) {
      leaveQueue(bucket->waiters, &self, wake);
      leaveGlobal(self);
      return Fail(Error("discord: request cancelled", ErrorKind::kCancelled));
    }
    auto now = Clock::now();
    // Without a time to look again, a reply or a stop wakes the wait; the cap only bounds it.
    const auto cap = now + std::chrono::seconds(60);
    // A reply that named the route's bucket may have moved the route to a shared one.
    if (auto current = bucketFor(r, now); current != bucket) {
      leaveQueue(bucket->waiters, &self, wake);
      leaveGlobal(self);
      bucket = std::move(current);
      bucket->waiters.push_back(&self);
      continue;
    }
    if (bucket->waiters.front() != &self) {
      wait(lk, self, cap);
      continue;
    }
    std::optional<Clock::time_point> at;
    if (!bucket->admits(now, at)) {
      // Holding no place in the global queue while the bucket itself keeps this one back.
      leaveGlobal(self);
      wait(lk, self, at ? std::min(cap, *at) : cap);
      continue;
    }
    if (global) {
      if (std::find(globalWaiters_.begin(), globalWaiters_.end(), &self) == globalWaiters_.end()) {
        globalWaiters_.push_back(&self);
      }
      if (globalWaiters_.front() != &self) {
        wait(lk, self, cap);
        continue;
      }
      if (globalUntil_ > now) {
        wait(lk, self, globalUntil_);
        continue;
      }
      if (perSecond_ > 0) {
        while (!globalFreed_.empty() && globalFreed_.front() <= now) globalFreed_.pop_front();
        if (globalInFlight_ + static_cast<int>(globalFreed_.size()) >= perSecond_) {
          // All in flight: the first reply starts the second after which a place is free.
          wait(lk, self, globalFreed_.empty() ? cap : globalFreed_.front());
          continue;
        }
      }
      globalWaiters_.pop_front();
    }
    bucket->take();
    bucket->waiters.pop_front();
    if (global && perSecond_ > 0) ++globalInFlight_;
    // Only as many as may go are woken: the next one, while the bucket still has room. Otherwise
    // the reply to this request wakes it.
    if (!bucket->waiters.empty() && bucket->hasRoom(now)) wake(bucket->waiters.front());
    if (global) wakeGlobalFront();
    return Ticket{r, bucket, bucket->epoch};
  }
}

std::optional<RetryAfter> RateLimiter::Done(const Ticket& t, const http::Response* resp) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  t.bucket->answered(t.epoch);
  if (!t.route.interaction && perSecond_ > 0) {
    --globalInFlight_;
    // Counted until a second after the reply: Discord saw the request somewhere before it.
    globalFreed_.push_back(now + std::chrono::seconds(1));
  }
  std::optional<RetryAfter> out;
  // The bucket this route shares with others, once Discord names it.
  Bucket* target = t.bucket.get();
  if (resp != nullptr) {
    std::string hash = resp->Header("X-RateLimit-Bucket");
    if (!hash.empty() && hash.size() <= 128) {
      std::string oldKey = stateKey(t.route);
      bucketOf_[t.route.key] = hash;
      std::string key = stateKey(t.route);
      if (key != oldKey) {
        auto& named = buckets_[key];
        if (!named) named = t.bucket;
        target = named.get();
        if (auto old = buckets_.find(oldKey); old != buckets_.end() && old->second == t.bucket) {
          buckets_.erase(old);
        }
      }
    }
    bool sameEpoch = target == t.bucket.get() ? t.epoch == target->epoch : true;
    auto remaining = integer(resp->Header("X-RateLimit-Remaining"));
    auto resetAfter = seconds(resp->Header("X-RateLimit-Reset-After"));
    if (remaining && resetAfter) {
      int lim = integer(resp->Header("X-RateLimit-Limit")).value_or(*remaining + 1);
      target->learn(lim, *remaining, *resetAfter, sameEpoch, now);
    } else if (resp->status != 429 && resp->status < 500 && !target->told) {
      target->mode = Bucket::Mode::kUnlimited;
    }
    if (resp->status == 429) {
      RetryAfter ra;
      auto body = nlohmann::json::parse(resp->body, nullptr, false);
      std::optional<std::chrono::milliseconds> wait;
      if (body.is_object()) {
        if (auto it = body.find("retry_after"); it != body.end() && it->is_number()) {
          double v = it->get<double>();
          if (std::isfinite(v) && v >= 0 && v < 1e7) {
            wait = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(v * 1000.0)));
          }
        }
        if (auto it = body.find("global"); it != body.end() && it->is_boolean()) {
          ra.global = it->get<bool>();
        }
      }
      if (!wait) wait = seconds(resp->Header("Retry-After"));
      if (resp->Header("X-RateLimit-Global") == "true") ra.global = true;
      // Without any hint a short pause still keeps the resend from hammering the service.
      ra.wait = wait.value_or(std::chrono::milliseconds(1000));
      if (ra.global) {
        globalUntil_ = std::max(globalUntil_, now + ra.wait);
      } else {
        target->refused(ra.wait, now);
      }
      out = ra;
    }
  }
  // The front waiters look again: of this bucket (and of the one it was merged into), and of the
  // global queue, whose front learns when its next place frees.
  if (!t.bucket->waiters.empty()) {
    if (target != t.bucket.get()) {
      for (Waiter* w : t.bucket->waiters) wake(w);  // they move to the shared bucket
    } else {
      wake(t.bucket->waiters.front());
    }
  }
  if (target != t.bucket.get() && !target->waiters.empty()) wake(target->waiters.front());
  if (!t.route.interaction) wakeGlobalFront();
  return out;
}

MaybeError RateLimiter::Sleep(std::chrono::milliseconds d) {
  // A lock and a condition of its own: nothing but the stop wakes it.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  if (cv.wait_for(lk, stop_, d, [] { return false; }), stop_.stop_requested()) {
    return Error("discord: request cancelled", ErrorKind::kCancelled);
  }
  return std::nullopt;
}

}  // namespace teambridge::platform::discord
