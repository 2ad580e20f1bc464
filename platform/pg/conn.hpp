// Internal to platform/pg: one libpqxx connection with the session settings the pool relies on,
// and the conversion of libpqxx exceptions into error values.
//
// Thread safety: a Conn is used by one task at a time.
// Failure: Open and Run return errors; a connection found broken is flagged, never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <stop_token>
#include <string>

#include "platform/core/error.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::platform::pg::internal {

// Server notices ("relation already exists, skipping") would go to stderr unasked.
class QuietNotices : public pqxx::errorhandler {
 public:
  using pqxx::errorhandler::errorhandler;
  bool operator()(const char[]) noexcept override { return false; }
};

struct Conn {
  std::unique_ptr<pqxx::connection> c;
  std::unique_ptr<QuietNotices> quiet;  // declared after c: destroyed first
  bool broken = false;
  std::chrono::milliseconds limit{0};  // of one statement; 0: none
};

// The parts of a connection string the pool keeps: the text to connect with (the time-outs
// added) and the password, so that no error text can carry it.
struct ConnInfo {
  std::string connString;
  std::string password;
  Timeouts timeouts;
};

Result<ConnInfo> Parse(const std::string& connString, const Timeouts& t = {});

// Connects and sets the session time zone to UTC.
Result<std::unique_ptr<Conn>> Open(const ConnInfo& info, std::stop_token ctx = {});

// How long one statement may keep a caller: the server's statement time-out plus room for its
// answer; 0 when statements are not bounded.
std::chrono::milliseconds StatementLimit(const Timeouts& t);

// Bounds one blocking call on `conn`. When `ctx` fires or `limit` passes (0: never), the
// connection's socket is shut down, which ends libpq's wait at once; the connection is broken
// then. libpq's own cancel request is not used: it has no time-out, so a server that does not
// answer would hold the canceller instead.
// Thread safety: one Guard per call, on the thread that makes it.
class Guard {
 public:
  enum class Fired { kNo, kStopped, kTimedOut };

  Guard(Conn& conn, std::stop_token ctx, std::chrono::milliseconds limit);
  ~Guard() { Done(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Ends the watch; says whether it cut the call short (and flags the connection broken if so).
  Fired Done();
  // The error of a call it cut short.
  static Error Why(Fired f, std::chrono::milliseconds limit);

 private:
  Conn& conn_;
  uint64_t id_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

// Between statements a connection has nothing to read: readable means the server closed it or
// sent its termination notice (pg_terminate_backend, restart).
bool LooksBroken(Conn& conn);

// What a statement gave, copied out of libpqxx: a result must not outlive its connection, and a
// broken connection is destroyed as soon as it is given back.
struct Outcome {
  Rows rows;
  int64_t affected = 0;
};

// Runs one statement with text parameters inside `tx` on `conn`.
Result<Outcome> Run(pqxx::transaction_base& tx, Conn& conn, std::stop_token ctx,
                    const std::string& sql, const Params& args);

// The error value for an exception thrown by libpqxx; flags `conn` broken where it is.
Error FromException(Conn* conn);

}  // namespace teambridge::platform::pg::internal
