#include "platform/discord/ratelimit.hpp"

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
    bool majorID = i == 1 && (parts[0] == "channels" || parts[0] == "guilds" || webhook);
    bool webhookToken = webhook && i == 2;
    if (majorID || webhookToken) {
      if (!r.major.empty()) r.major += '/';
      r.major += p;
      r.key += "/:major";
    } else if (allDigits(p) || (interaction && i == 2)) {
      r.key += "/:id";
    } else {
      r.key += "/" + std::string(p);
    }
  }
  // A webhook with a token is an interaction's follow-up or original response.
  r.interaction = interaction || (webhook && parts.size() >= 3);
  return r;
}

RateLimiter::RateLimiter(int globalPerSecond, std::stop_token stop)
    : perSecond_(globalPerSecond), stop_(std::move(stop)) {}

std::string RateLimiter::stateKey(const Route& r) const {
  auto it = bucketOf_.find(r.key);
  return (it == bucketOf_.end() ? r.key : it->second) + "|" + r.major;
}

bool RateLimiter::waitUntil(std::unique_lock<std::mutex>& lk, Clock::time_point until) {
  uint64_t g = generation_;
  cv_.wait_until(lk, stop_, until, [&] { return generation_ != g; });
  return !stop_.stop_requested();
}

MaybeError RateLimiter::Acquire(const Route& r) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_.stop_requested()) return Error("discord: request cancelled", ErrorKind::kCancelled);
    auto now = Clock::now();
    if (!r.interaction) {
      if (globalUntil_ > now) {
        waitUntil(lk, globalUntil_);
        continue;
      }
      while (!sent_.empty() && sent_.front() + std::chrono::seconds(1) <= now) sent_.pop_front();
      if (perSecond_ > 0 && static_cast<int>(sent_.size()) >= perSecond_) {
        waitUntil(lk, sent_.front() + std::chrono::seconds(1));
        continue;
      }
    }
    auto it = buckets_.find(stateKey(r));
    if (it != buckets_.end()) {
      Bucket& b = it->second;
      if (b.remaining == 0 && b.reset > now) {
        waitUntil(lk, b.reset);
        continue;
      }
      if (b.remaining == 0) b.remaining = -1;  // reset has passed; the reply tells the new count
      if (b.remaining > 0) --b.remaining;
    }
    if (!r.interaction && perSecond_ > 0) sent_.push_back(now);
    return std::nullopt;
  }
}

std::optional<RetryAfter> RateLimiter::Update(const Route& r, const http::Response& resp) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  std::string hash = resp.Header("X-RateLimit-Bucket");
  if (!hash.empty() && hash.size() <= 128) bucketOf_[r.key] = hash;
  // Buckets of channels long gone would pile up in a bot that runs for months.
  if (buckets_.size() > 4096) {
    std::erase_if(buckets_, [&](const auto& b) { return b.second.reset < now; });
  }
  auto remaining = integer(resp.Header("X-RateLimit-Remaining"));
  auto resetAfter = seconds(resp.Header("X-RateLimit-Reset-After"));
  if (remaining && resetAfter) {
    Bucket& b = buckets_[stateKey(r)];
    b.remaining = *remaining;
    b.reset = now + *resetAfter;
  }
  std::optional<RetryAfter> out;
  if (resp.status == 429) {
    RetryAfter ra;
    auto body = nlohmann::json::parse(resp.body, nullptr, false);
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
    if (!wait) wait = seconds(resp.Header("Retry-After"));
    if (resp.Header("X-RateLimit-Global") == "true") ra.global = true;
    // Without any hint a short pause still keeps the resend from hammering the service.
    ra.wait = wait.value_or(std::chrono::milliseconds(1000));
    if (ra.global) {
      globalUntil_ = std::max(globalUntil_, now + ra.wait);
    } else {
      Bucket& b = buckets_[stateKey(r)];
      b.remaining = 0;
      b.reset = std::max(b.reset, now + ra.wait);
    }
    out = ra;
  }
  ++generation_;
  cv_.notify_all();
  return out;
}

MaybeError RateLimiter::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (!waitUntil(lk, until)) return Error("discord: request cancelled", ErrorKind::kCancelled);
  }
  return std::nullopt;
}

}  // namespace teambridge::platform::discord
