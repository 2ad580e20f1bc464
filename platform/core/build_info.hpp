// What the running program was built from: the project's version and the git commit of the source
// tree at build time ("unknown" when it was built outside a git checkout). Defined in a source the
// build generates (cmake/build_info.cmake), linked only into the programs that say it.
#pragma once

#include <string_view>

namespace teambridge::platform {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace teambridge::platform
