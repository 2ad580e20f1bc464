/*
 * Prints an instant in local time by splitting it into whole seconds, for the C calendar
 * functions, and a microsecond remainder.
 */
#include "platform/core/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace teambridge::platform {

std::string FormatLocal(Timestamp t) {
  if (IsZero(t)) return "0001-01-01 00:00:00 +0000 UTC";
  using namespace std::chrono;
  // Rounding down keeps the remainder non-negative before 1970 too: -0.25 s becomes -1 s and
  // 750000 microseconds.
  auto secs = floor<seconds>(t);
  auto frac = (t - secs).count();  // microseconds, 0..999999
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // strftime's %Y does not pad years below 1000; timestamps show four digits.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding keeps the leading zeros: 5000 microseconds becomes "005000", then ".005".
    std::string f = fmt::format("{:06d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  return out;
}

}  // namespace teambridge::platform
