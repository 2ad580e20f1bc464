// The heartbeat interval of the gateway's HELLO (op 10), read apart from the connection so that
// it can be checked on its own.
//
// Thread safety: pure. Failure: a missing, non-numeric, non-positive or oversize interval is an
// Error (kind kDecode) naming the problem.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/core/error.hpp"

namespace teambridge::platform::discord {

// Discord asks for about 41 s; an interval longer than this would leave a dead connection unseen
// for hours, and far longer ones overflow the timer arithmetic.
inline constexpr std::chrono::milliseconds kMaxHeartbeatInterval = std::chrono::hours(1);

// Reads d.heartbeat_interval of a HELLO: milliseconds, an integer or a fraction (cut to whole
// milliseconds), at least 1 and at most kMaxHeartbeatInterval.
Result<std::chrono::milliseconds> ReadHeartbeatInterval(const nlohmann::json& d);

}  // namespace teambridge::platform::discord
