// The process logger: one logger to standard error, each line prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS " and no level. Safe for concurrent use; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace teambridge::platform::log {

// Writes one line; a single trailing line feed of `msg` is not doubled.
void Print(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace teambridge::platform::log
