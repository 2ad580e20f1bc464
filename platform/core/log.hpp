// The process logger: one logger to standard error, each line prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS " and no level. Safe for concurrent use; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace teambridge::platform::log {

// Writes one line; a single trailing line feed of `msg` is not doubled.
void Print(std::string_view msg);

// Where whole lines (prefix and line feed included) go instead of standard error while one is set;
// tests read the log this way. It runs under the logger's lock, so it must not log itself. An empty
// sink means standard error again. Returns the sink it replaces.
using Sink = std::function<void(std::string_view line)>;
Sink SetSink(Sink sink);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace teambridge::platform::log
