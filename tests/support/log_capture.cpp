/*
 * Swaps the process log's sink for one that appends to a mutex-guarded buffer, which the sink
 * co-owns with the capture, and puts the previous sink back on destruction.
 */
#include "tests/support/log_capture.hpp"

#include <utility>

namespace teambridge::testsupport {

LogCapture::LogCapture()
    : previous_(platform::log::SetSink([lines = lines_](std::string_view line) {
        std::lock_guard lock(lines->mu);
        lines->text.append(line);
      })) {}

LogCapture::~LogCapture() { platform::log::SetSink(std::move(previous_)); }

std::string LogCapture::Text() const {
  std::lock_guard lock(lines_->mu);
  return lines_->text;
}

std::string LogCapture::Take() {
  std::lock_guard lock(lines_->mu);
  return std::exchange(lines_->text, {});
}

}  // namespace teambridge::testsupport
