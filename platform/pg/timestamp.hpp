// Timestamps as PostgreSQL text: written in ISO form with microseconds and an explicit UTC offset,
// read back from what the server prints for timestamptz in any session time zone.
//
// Thread safety: pure functions.
// Failure: a text that is not such a timestamp ("infinity", a BC date, garbage) is a kDecode error.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/time.hpp"

namespace teambridge::platform::pg {

// "2024-03-05 11:07:09.123456+00"
std::string FormatTimestamp(Timestamp t);

// "2024-03-05 11:07:09.123456+00", "2024-03-05 16:52:09+05:45", fraction and offset minutes
// optional.
Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace teambridge::platform::pg
