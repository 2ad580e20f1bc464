// PostgreSQL access over libpqxx: a bounded connection pool, transactions, and the DBTX seam that
// the query layer runs on. Values travel as text: a parameter or column is an optional string
// (nullopt is NULL). Sessions run with TimeZone UTC so timestamps read back exactly.
//
// Every statement is bounded (see Timeouts) and ends early when the caller's stop token fires:
// the connection is then shut and dropped, and the call returns kCancelled (kTimeout for a
// server that did not answer in time).
//
// Thread safety: Pool is safe for concurrent use. A Tx belongs to the one task that began it.
// Failure: nothing throws; errors are values. A statement that returns no row where one was
// expected gives ErrorKind::kNoRows; a unique-key refusal gives ErrorKind::kAlreadyExists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::platform::pg {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

struct Row {
  std::vector<std::optional<std::string>> values;
};
using Rows = std::vector<Row>;

class DBTX {
 public:
  virtual ~DBTX() = default;
  // The affected-row count.
  virtual Result<int64_t> Exec(std::stop_token ctx, const std::string& sql, const Params& args) = 0;
  virtual Result<Rows> Query(std::stop_token ctx, const std::string& sql, const Params& args) = 0;
  // The first row; kNoRows when the statement returned none.
  virtual Result<Row> QueryRow(std::stop_token ctx, const std::string& sql, const Params& args) = 0;
};

// A transaction on one pooled connection. Destroying it without Commit rolls it back.
class Tx : public DBTX {
 public:
  virtual MaybeError Commit() = 0;
  // Rolls back; the rollback's own error is ignored. Safe to call after Commit (no effect).
  virtual void Rollback() = 0;
};

// Bounds on every connection, so that a database that stops answering cannot hold a caller for
// longer; zero switches one off.
struct Timeouts {
  // Connecting, the start-up exchange included (libpq counts less than 2 s as 2 s).
  std::chrono::seconds connect{5};
  // The server ends a statement that runs longer; a server that does not answer at all is given
  // up (the connection shut) shortly after.
  std::chrono::seconds statement{10};
  // TCP keep-alive: a peer that has gone silent is noticed within about this time.
  std::chrono::seconds keepalive{15};
};

struct PoolOptions {
  int maxConns = 16;
  // Waiting for a free connection is bounded by `timeouts.connect` too.
  Timeouts timeouts{};
};

class Pool : public DBTX {
 public:
  // Reads the connection string; connections open lazily, so this fails only when the string
  // cannot be read (for instance a port that is not a number).
  static Result<std::shared_ptr<Pool>> New(const std::string& connString, PoolOptions opts = {});

  virtual Result<std::unique_ptr<Tx>> Begin(std::stop_token ctx) = 0;
};

// Applies the migration files of `dir` (NNNN_name.sql, version order) that the database has not
// recorded, each in one transaction with its bookkeeping row; concurrent runs are serialised with
// an advisory lock. An applied file whose content changed is an error. Returns the number applied.
// A migration may run long: no statement time-out unless `t` gives one.
Result<int> Migrate(const std::string& connString, const std::string& dir,
                    Timeouts t = Timeouts{.statement = std::chrono::seconds(0)});

// Checks that a connection string can be read, without connecting.
MaybeError ParseConnString(const std::string& connString);

}  // namespace teambridge::platform::pg
