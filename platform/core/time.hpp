// Instants as the system stores and shows them: microsecond precision, UTC based.
//
// The zero instant is 0001-01-01 00:00:00 UTC, the value of a timestamp that was never set.
#pragma once

#include <chrono>
#include <string>

namespace teambridge::platform {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr Timestamp kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

inline bool IsZero(Timestamp t) { return t == kZeroTime; }

inline Timestamp Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// "2024-03-05 14:07:09.123456 +0300 MSK" in the process's local time zone; the fraction only when
// it is not zero, trailing zeros dropped. The zero instant prints as 0001-01-01 00:00:00 +0000 UTC.
std::string FormatLocal(Timestamp t);

}  // namespace teambridge::platform

namespace teambridge {
using platform::Timestamp;
}
