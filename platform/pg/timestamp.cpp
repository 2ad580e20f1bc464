/*
 * Converts between time points and PostgreSQL's timestamptz text. Writing uses one fixed UTC
 * layout, while reading moves a single position through the text from field to field, checks the
 * ranges, and subtracts the offset to arrive at UTC.
 */
#include "platform/pg/timestamp.hpp"

#include <fmt/format.h>

#include <cctype>

namespace teambridge::platform::pg {

namespace {

using namespace std::chrono;

// Reads exactly `n` digits (or, with n == 0, one or more) at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, long long& out) {
  size_t start = pos;
  out = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) &&
         (n == 0 || pos - start < n)) {
    // A tenth digit is refused, so the value stays below 1,000,000,000 and cannot overflow.
    if (pos - start >= 9) return false;
    out = out * 10 + (s[pos] - '0');
    ++pos;
  }
  // With a fixed width, too few digits fail, while surplus ones are left for the caller's next
  // check.
  return n == 0 ? pos > start : pos - start == n;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTimestamp(Timestamp t) {
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: one
  // microsecond before the epoch is 1969-12-31 23:59:59.999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

Result<Timestamp> ParseTimestamp(std::string_view s) {
  auto bad = [&] {
    return Fail(
        Error(fmt::format("cannot read timestamp \"{}\"", s.substr(0, 64)), ErrorKind::kDecode));
  };
  size_t pos = 0;
  long long y, mo, d, h, mi, sec;
  // After the first field pos equals the number of year digits, so years shorter than four digits
  // are refused.
  if (!digits(s, pos, 0, y) || pos < 4 || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return bad();
  }
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return bad();
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, sec)) {
    return bad();
  }
  long long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long frac = 0;
    if (!digits(s, pos, 0, frac) || pos - start > 6) return bad();
    // Scales to microseconds: ".5" reads as 5 and is multiplied up to 500000.
    for (size_t i = pos - start; i < 6; ++i) frac *= 10;
    micros = frac;
  }
  long long offset = 0;  // seconds east of UTC
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    long long oh, om = 0, os = 0;
    if (!digits(s, pos, 2, oh)) return bad();
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, om)) return bad();
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, os)) return bad();
      }
    }
    if (om >= 60 || os >= 60) return bad();
    // The sign covers all the parts: +05:45 gives 20700 seconds, which turns 16:52:09 into
    // 11:07:09 UTC.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else {
    return bad();
  }
  // The whole text must be used up, so a trailing " BC" is refused.
  if (pos != s.size() || h >= 24 || mi >= 60 || sec >= 60) return bad();
  // The largest year std::chrono::year can hold, checked before the cast below.
  if (y > 32767) return bad();
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                     day(static_cast<unsigned>(d))};
  // Rejects dates outside the calendar, such as month 13 or 30 February.
  if (!ymd.ok()) return bad();
  return Timestamp{sys_days{ymd}} + hours(h) + minutes(mi) + seconds(sec) - seconds(offset) +
         microseconds(micros);
}

}  // namespace teambridge::platform::pg
