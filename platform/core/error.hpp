// Error values shared by every layer.
//
// An Error carries the text a user or operator sees and, where callers must tell failures apart,
// a kind. The database's "no rows" is compared by kind, never by text. Errors are plain values:
// copyable, no ownership, safe to pass between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace teambridge::platform {

enum class ErrorKind {
  kOther,
  kNoRows,           // a one-row query returned no row
  kUniqueViolation,  // the database refused a duplicate key
  kTransport,        // no reply: refused connection, DNS, TLS, reset
  kTimeout,          // no reply within the time-out
  kCancelled,        // the caller's stop token fired
  kStatus,           // the peer answered outside its success range
  kDecode,           // the reply could not be read into the expected record
  kInvalidInput,     // what the user gave cannot be used (a name without Latin letters or digits)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int status = 0;  // HTTP status where one arrived, else 0

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kOther, int st = 0)
      : message(std::move(msg)), kind(k), status(st) {}

  const std::string& Message() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
};

// "null or an error", as most operations of the system return.
using MaybeError = std::optional<Error>;

template <class T>
using Result = std::expected<T, Error>;

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps an error once with a prefix format ("unable to ...: {}"), keeping its kind.
inline Error Wrapf(const Error& cause, fmt::format_string<const std::string&> f) {
  return Error(fmt::format(f, cause.message), cause.kind, cause.status);
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace teambridge::platform

namespace teambridge {
using platform::Error;
using platform::ErrorKind;
using platform::Errorf;
using platform::Fail;
using platform::MaybeError;
using platform::Result;
using platform::Wrapf;
}  // namespace teambridge

template <>
struct fmt::formatter<teambridge::platform::Error> : fmt::formatter<std::string> {
  auto format(const teambridge::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
