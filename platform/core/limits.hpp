// Process limits the bot sets for itself at start.
#pragma once

#include "platform/core/error.hpp"

namespace teambridge::platform {

// Raises the soft limit of open file descriptors to the hard one: the default soft limit (often
// 1024) is far below what the hard limit and the service unit allow. Call before threads start.
MaybeError RaiseFileLimit();

}  // namespace teambridge::platform
