// The end of the process as a value. A loader or runner that cannot go on returns a ProcessExit
// instead of ending the process itself, so that whatever it holds is released on the way out and
// only the entry point decides: app::Main writes `line` as the fatal log line and exits with
// `status`.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace teambridge::platform {

struct ProcessExit {
  int status = 1;
  std::string line;  // logged as it stands; it must carry no secret
};

// Null to go on, else how the process ends.
using MaybeExit = std::optional<ProcessExit>;

template <class... Args>
ProcessExit Exitf(fmt::format_string<Args...> f, Args&&... args) {
  return ProcessExit{1, fmt::format(f, std::forward<Args>(args)...)};
}

}  // namespace teambridge::platform

namespace teambridge {
using platform::Exitf;
using platform::MaybeExit;
using platform::ProcessExit;
}  // namespace teambridge
