// Small helpers shared by the service-client tests.
#pragma once

#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace teambridge::external::testing {

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of the first log line.
inline std::string firstLine(const std::string& log) {
  return log.size() > 20 ? log.substr(20) : log;
}

}  // namespace teambridge::external::testing
