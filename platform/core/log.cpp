/*
 * Formats log messages as text or JSON lines and hands each, as one finished string, to the
 * installed sink or to standard error. `Write` drops messages the level filters out, picks the
 * formatter and passes the result to `emit`; `Fatal` takes the same path without the level check.
 * Level and format are atomics read without a lock, while one mutex covers both the output and the
 * replacement of the sink, so lines from different threads do not interleave.
 */
#include "platform/core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "platform/core/text.hpp"

namespace teambridge::platform::log {
namespace {

// Relaxed order is enough for both: each is a lone setting and no other data is published through
// it.
std::atomic<int> gLevel{static_cast<int>(Level::kInfo)};
std::atomic<int> gFormat{static_cast<int>(Format::kText)};

std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}

Sink& currentSink() {
  static Sink s;
  return s;
}

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "info";
}

// Removes one newline at most, since both formatters end the line themselves.
std::string_view trimNewline(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

// Unquoted, a blank or `=` inside a value would read as the start of another field; an empty value
// shows as `key=""`.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // `unsigned char` keeps the bytes of non-ASCII UTF-8 text above 0x7f, so they are copied
  // unchanged; as negative signed values they would pass the `c < 0x20` test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A warning "slow" with field `op` = "get me" becomes, after the date, `warning: slow op="get
// me"`; `bare` leaves out the level word.
std::string textLine(Level level, std::string_view msg, Fields fields, bool bare = false) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  if (level != Level::kInfo && !bare) {
    out += levelWord(level);
    out += ": ";
  }
  out.append(trimNewline(msg));
  for (const Field& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    if (needsQuotes(f.value)) {
      appendJsonString(out, f.value);
    } else {
      out.append(f.value);
    }
  }
  out.push_back('\n');
  return out;
}

std::string jsonLine(Level level, std::string_view msg, Fields fields) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder after dividing by 1000 is the part of the second: 42 ms prints as ".042".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = "{\"time\":\"";
  out.append(stamp, n);
  out += fmt::format(".{:03d}Z\",\"level\":", static_cast<int>(ms));
  // JSON lines say "warn" where text lines say "warning".
  appendJsonString(out, level == Level::kWarn ? "warn" : levelWord(level));
  out += ",\"msg\":";
  appendJsonString(out, trimNewline(msg));
  for (const Field& f : fields) {
    // The fixed keys win; a field that would repeat one is renamed.
    std::string key(f.key);
    if (key == "time" || key == "level" || key == "msg") key = "field_" + key;
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, f.value);
  }
  out += "}\n";
  return out;
}

void writeAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on from the first byte not yet
    // written.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void emit(const std::string& s) {
  // The sink runs with the mutex held, so it must not log or call `SetSink`: the mutex is not
  // recursive.
  std::lock_guard lock(lineMutex());
  const Sink& sink = currentSink();
  if (sink) {
    sink(s);
  } else {
    writeAll(s);
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string n = AsciiLower(name);
  if (n == "error") return Level::kError;
  if (n == "warn" || n == "warning") return Level::kWarn;
  if (n == "info") return Level::kInfo;
  if (n == "debug") return Level::kDebug;
  return std::nullopt;
}

std::optional<Format> ParseFormat(std::string_view name) {
  std::string n = AsciiLower(name);
  if (n == "text") return Format::kText;
  if (n == "json") return Format::kJson;
  return std::nullopt;
}

void SetLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level CurrentLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }
bool Enabled(Level level) {
  return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}
void SetFormat(Format format) {
  gFormat.store(static_cast<int>(format), std::memory_order_relaxed);
}

void Write(Level level, std::string_view msg, Fields fields) {
  if (!Enabled(level)) return;
  bool json = gFormat.load(std::memory_order_relaxed) == static_cast<int>(Format::kJson);
  emit(json ? jsonLine(level, msg, fields) : textLine(level, msg, fields));
}

void Print(std::string_view msg) { Write(Level::kInfo, msg); }

void Fatal(std::string_view msg) {
  bool json = gFormat.load(std::memory_order_relaxed) == static_cast<int>(Format::kJson);
  emit(json ? jsonLine(Level::kError, msg, {}) : textLine(Level::kError, msg, {}, true));
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(lineMutex());
  // Returns the previous sink, so a caller can put it back; installing an empty one restores
  // standard error.
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace teambridge::platform::log
