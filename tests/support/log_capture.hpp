// The process log as a test reads it: while a LogCapture lives, every log line goes to it instead
// of standard error; standard error is back when it goes, also when a failed assertion ends the
// test early.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/core/log.hpp"

namespace teambridge::testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its date prefix and line feed.
  std::string Text() const;
  // The lines so far, which are then forgotten.
  std::string Take();

 private:
  struct Lines {
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  platform::log::Sink previous_;
};

// The log lines written while `fn` runs.
template <class F>
std::string LogOf(F&& fn) {
  LogCapture capture;
  fn();
  return capture.Take();
}

}  // namespace teambridge::testsupport
