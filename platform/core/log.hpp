// The process logger: one logger to standard error, each line prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS ". Info lines carry no level word; warnings, errors and debug lines say
// "warning: ", "error: " or "debug: " after the prefix. Fields follow the message as ` key=value`
// (the value quoted when it holds a blank, a quote or an equals sign). With the JSON format each line
// is one object: time, level, msg and the fields. Safe for concurrent use; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace teambridge::platform::log {

enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };
enum class Format { kText, kJson };

// "error", "warn" (or "warning"), "info", "debug", any case; nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);
// "text" or "json", any case; nullopt for anything else.
std::optional<Format> ParseFormat(std::string_view name);

// Lines below `level` are dropped (default: info). Both setters are for start-up, before threads
// log; reading them is safe at any time.
void SetLevel(Level level);
Level CurrentLevel();
bool Enabled(Level level);
void SetFormat(Format format);

// One structured field of a line. Values are data: never a secret.
struct Field {
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(v == nullptr ? "" : v) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  std::string_view key;
  std::string value;
};
using Fields = std::initializer_list<Field>;

void Write(Level level, std::string_view msg, Fields fields = {});
inline void Error(std::string_view msg, Fields fields = {}) { Write(Level::kError, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Write(Level::kWarn, msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Write(Level::kInfo, msg, fields); }
inline void Debug(std::string_view msg, Fields fields = {}) { Write(Level::kDebug, msg, fields); }

// Writes one info line; a single trailing line feed of `msg` is not doubled.
void Print(std::string_view msg);

// The line a process ends with (or a front end's fatal stop): written at every level, with no
// level word in the text format (the line reads as it always has) and as "error" in JSON.
void Fatal(std::string_view msg);

// Where whole lines (prefix and line feed included) go instead of standard error while one is set;
// tests read the log this way. It runs under the logger's lock, so it must not log itself. An empty
// sink means standard error again. Returns the sink it replaces.
using Sink = std::function<void(std::string_view line)>;
Sink SetSink(Sink sink);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace teambridge::platform::log
