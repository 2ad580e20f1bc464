// The send gate of a replica that may act only while it leads (HA_GROUP): every outgoing Discord
// and Telegram request and every event handler asks `Open` first. Without leadership in play the
// gate is always open.
//
// The gate is a deadline on the boot clock (CLOCK_BOOTTIME: it runs on through a SIGSTOP, a
// suspend or a paused VM), set from the start of the last renewal that proved the leadership. A
// term ends for good the first time anyone finds the deadline passed, or when the leader ends it:
// no later renewal opens it again, so what a caller turned away while shut (an update left
// unconfirmed) cannot be taken for done once another term starts in this process. A new term
// begins only through Begin.
//
// Thread safety: Open from any thread; Begin, Extend, End and Shut from the one thread that holds
// the leadership. Failure: none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/core/error.hpp"

namespace teambridge::platform {

// CLOCK_BOOTTIME as a chrono clock.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Fence {
 public:
  // Open until Shut or Begin is first called.
  Fence() = default;
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;

  // The gate every Discord and Telegram request and event of this process asks.
  static Fence& Process();

  // Whether this process may act now. Finding the deadline passed ends the term.
  bool Open();
  // Shut with no term: the replica stands by.
  void Shut() { deadline_.store(kShut); }
  // A new term, open until `deadline`.
  void Begin(BootClock::time_point deadline);
  // Moves the deadline of the running term on; false (and shut) when the term has ended, the
  // old deadline having passed before this call.
  bool Extend(BootClock::time_point deadline);
  // Ends the term at once.
  void End() { deadline_.store(kShut); }

 private:
  static constexpr int64_t kShut = 0;
  static constexpr int64_t kAlways = INT64_MAX;
  std::atomic<int64_t> deadline_{kAlways};
};

// The error of a request the gate turned away (kCancelled: nothing was sent).
Error NotActive(std::string_view what);

}  // namespace teambridge::platform
