// Internal to platform/pg: one libpqxx connection with the session settings the pool relies on,
// and the conversion of libpqxx exceptions into error values.
//
// Thread safety: a Conn is used by one task at a time.
// Failure: Open and Run return errors; a connection found broken is flagged, never reused.
#pragma once

#include <memory>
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
};

// The parts of a connection string the pool keeps: the text itself and the password, so that no
// error text can carry it.
struct ConnInfo {
  std::string connString;
  std::string password;
};

Result<ConnInfo> Parse(const std::string& connString);

// Connects and sets the session time zone to UTC.
Result<std::unique_ptr<Conn>> Open(const ConnInfo& info);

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

// Replaces every occurrence of `secret` in `text`.
std::string Scrub(std::string text, const std::string& secret);

}  // namespace teambridge::platform::pg::internal
