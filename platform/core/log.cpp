#include "platform/core/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace teambridge::platform::log {
namespace {

std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}

Sink& currentSink() {
  static Sink s;
  return s;
}

std::string line(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void writeAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void Print(std::string_view msg) {
  std::string s = line(msg);
  std::lock_guard lock(lineMutex());
  const Sink& sink = currentSink();
  if (sink) {
    sink(s);
  } else {
    writeAll(s);
  }
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(lineMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace teambridge::platform::log
