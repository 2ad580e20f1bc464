// Error values shared by every layer.
//
// An Error carries the text a user or operator sees and a kind that says what a caller needs to
// decide: whether the failure was the peer's refusal or no answer at all, whether to wait before
// trying again, and whether trying again can help at all (`Retryable`). Callers compare kinds,
// never texts: the database's "no rows" is kNoRows, an existing folder or a duplicate key is
// kAlreadyExists. The HTTP client classifies every reply once (`KindOfStatus`); the layers above
// keep the kind when they reword or wrap the text. Errors are plain values: copyable, no
// ownership, safe to pass between threads.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace teambridge::platform {

enum class ErrorKind {
  kOther,
  kNoRows,         // a one-row query returned no row
  kAlreadyExists,  // a duplicate key in the database, a folder that is already there
  kInvalidInput,   // what the user gave cannot be used (a name without Latin letters or digits)
  kTransport,      // no reply: refused connection, DNS, TLS, reset, a reply cut short
  kTimeout,        // no reply within the time-out
  kCancelled,      // the caller's stop token fired
  kRateLimited,    // the peer said to wait (429); `retryAfter` holds the wait when it gave one
  kClientError,    // the peer refused the request as sent (4xx, or a reply outside 2xx..5xx)
  kServerError,    // the peer failed (5xx)
  kDecode,         // the reply could not be read into the expected record
};

// The kind of an HTTP status outside 200..299.
inline ErrorKind KindOfStatus(int status) {
  if (status == 429) return ErrorKind::kRateLimited;
  if (status >= 500 && status <= 599) return ErrorKind::kServerError;
  return ErrorKind::kClientError;
}

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int status = 0;  // HTTP status (or the peer's own code) where a reply arrived, else 0
  std::chrono::milliseconds retryAfter{0};  // the wait the peer asked for; 0 when none

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kOther, int st = 0,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(0))
      : message(std::move(msg)), kind(k), status(st), retryAfter(wait) {}

  const std::string& Message() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
  // The peer answered and said no (rate limit, client or server error).
  bool Refused() const {
    return kind == ErrorKind::kRateLimited || kind == ErrorKind::kClientError ||
           kind == ErrorKind::kServerError;
  }
  // Whether the same request, sent again later, can succeed: no reply, a server failure or a
  // rate limit. Whether it is safe to send again is the caller's knowledge, not the error's.
  bool Retryable() const {
    return kind == ErrorKind::kTransport || kind == ErrorKind::kTimeout ||
           kind == ErrorKind::kRateLimited || kind == ErrorKind::kServerError;
  }
};

// "null or an error", as most operations of the system return. A class rather than an alias so
// that it can be [[nodiscard]]: a dropped error is a compile error under -Werror. Drop one only
// with a `(void)` cast and a word saying why it may go.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  using std::optional<Error>::operator=;
  MaybeError(const std::optional<Error>& e) : std::optional<Error>(e) {}
  MaybeError(std::optional<Error>&& e) : std::optional<Error>(std::move(e)) {}
};

// A value or an error; [[nodiscard]] like MaybeError.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result(const Base& r) : Base(r) {}
  Result(Base&& r) : Base(std::move(r)) {}
};

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The same failure under another text: kind, status and wait stay.
inline Error Reworded(const Error& cause, std::string msg) {
  return Error(std::move(msg), cause.kind, cause.status, cause.retryAfter);
}

// Wraps an error once with a prefix format ("unable to ...: {}"), keeping its kind.
inline Error Wrapf(const Error& cause, fmt::format_string<const std::string&> f) {
  return Reworded(cause, fmt::format(f, cause.message));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace teambridge::platform

namespace teambridge {
using platform::Error;
using platform::Errorf;
using platform::ErrorKind;
using platform::Fail;
using platform::MaybeError;
using platform::Result;
using platform::Reworded;
using platform::Wrapf;
}  // namespace teambridge

template <>
struct fmt::formatter<teambridge::platform::Error> : fmt::formatter<std::string> {
  auto format(const teambridge::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
