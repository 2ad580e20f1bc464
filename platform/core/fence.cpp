#include "platform/core/fence.hpp"

#include <time.h>

#include <string>

namespace teambridge::platform {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {

int64_t nowNs() { return BootClock::now().time_since_epoch().count(); }

int64_t ns(BootClock::time_point t) {
  // A deadline at the clock's start would read as shut.
  return std::max<int64_t>(t.time_since_epoch().count(), 1);
}

}  // namespace

Fence& Fence::Process() {
  static Fence f;
  return f;
}

bool Fence::Open() {
  int64_t d = deadline_.load();
  while (true) {
    if (d == kShut) return false;
    if (d == kAlways || nowNs() < d) return true;
    // Ended here, so that no Extend racing with this call can open the term again.
    if (deadline_.compare_exchange_weak(d, kShut)) return false;
  }
}

void Fence::Begin(BootClock::time_point deadline) { deadline_.store(ns(deadline)); }

bool Fence::Extend(BootClock::time_point deadline) {
  int64_t d = deadline_.load();
  while (true) {
    if (d == kShut) return false;
    if (nowNs() >= d) {
      deadline_.compare_exchange_strong(d, kShut);
      return false;
    }
    if (deadline_.compare_exchange_weak(d, std::max(d, ns(deadline)))) return true;
  }
}

Error NotActive(std::string_view what) {
  return Error(std::string(what) + ": not sent, this replica does not hold the leadership",
               ErrorKind::kCancelled);
}

}  // namespace teambridge::platform
