// Small helpers shared by the service-client tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::external::testing {

// An address nothing listens on: a port that was bound, then released.
inline std::string deadURL() {
  fakes::HttpServer s;
  std::string url = s.BaseURL();
  s.Stop();
  return url;
}

// Standard error written while `fn` runs (the process log goes there).
template <class F>
std::string logOf(F&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of the first log line.
inline std::string firstLine(const std::string& log) {
  return log.size() > 20 ? log.substr(20) : log;
}

}  // namespace teambridge::external::testing
