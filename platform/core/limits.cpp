/*
 * Lifts the soft descriptor limit by reading both limits and writing back the pair with only the
 * soft one changed.
 */
#include "platform/core/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace teambridge::platform {

MaybeError RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Errorf("unable to read the file descriptor limit: {}", std::strerror(errno));
  }
  // Already at the hard limit: nothing is set.
  if (lim.rlim_cur == lim.rlim_max) return std::nullopt;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Errorf("unable to raise the file descriptor limit: {}", std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace teambridge::platform
