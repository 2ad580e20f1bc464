#include "internal/app/app.hpp"

#include "platform/core/log.hpp"

namespace teambridge::app {

int Main(int, char**) {
  platform::log::Print("started");
  return 0;
}

}  // namespace teambridge::app
