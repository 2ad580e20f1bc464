/*
 * Lends a bounded number of PostgreSQL connections to single statements and to transactions. A
 * statement run on the pool borrows a connection for that one call, while Begin moves one into a
 * TxImpl, which keeps it until Commit, Rollback or destruction. Either way it returns through
 * release, which keeps a healthy connection for reuse and closes a broken one. `mu_` guards the
 * idle list and the count of open connections, and is not held while a connection is opened or
 * closed.
 */
#include "platform/pg/pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/metrics/metrics.hpp"
#include "platform/pg/conn.hpp"

namespace teambridge::platform::pg {

namespace {

using internal::Conn;

// The three ways of reading a statement's outcome, over the one way `Base` runs it.
template <class Base>
class Statements : public Base {
 public:
  Result<int64_t> Exec(std::stop_token ctx, const std::string& sql, const Params& args) final {
    auto r = run(ctx, sql, args);
    if (!r) return Fail(r.error());
    return r->affected;
  }
  Result<Rows> Query(std::stop_token ctx, const std::string& sql, const Params& args) final {
    auto r = run(ctx, sql, args);
    if (!r) return Fail(r.error());
    return std::move(r->rows);
  }
  // Rows after the first are dropped without an error; an empty result is the error kNoRows.
  Result<Row> QueryRow(std::stop_token ctx, const std::string& sql, const Params& args) final {
    auto rows = Query(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error("no rows in result set", ErrorKind::kNoRows));
    return std::move(rows->front());
  }

 private:
  virtual Result<internal::Outcome> run(std::stop_token ctx, const std::string& sql,
                                        const Params& args) = 0;
};

class PoolImpl;

// Owns its connection while it is open; a null `work_` means it has ended. The shared_ptr keeps
// the pool alive until the connection is back.
class TxImpl final : public Statements<Tx> {
 public:
  TxImpl(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Conn> conn,
         std::unique_ptr<pqxx::work> work)
      : pool_(std::move(pool)), conn_(std::move(conn)), work_(std::move(work)) {}
  ~TxImpl() override { Rollback(); }

  MaybeError Commit() override;
  void Rollback() override;

 private:
  Result<internal::Outcome> run(std::stop_token ctx, const std::string& sql,
                                const Params& args) override {
    if (!work_) return Fail(Error("transaction has already ended"));
    auto r = internal::Run(*work_, *conn_, ctx, sql, args);
    // PostgreSQL ignores every later statement of a failed transaction and turns its COMMIT
    // into a rollback; remember it so that Commit cannot report success.
    if (!r) failed_ = true;
    return r;
  }
  void abort();
  void finish();

  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<pqxx::work> work_;
  bool failed_ = false;
};

class PoolImpl final : public Statements<Pool>, public std::enable_shared_from_this<PoolImpl> {
 public:
  PoolImpl(internal::ConnInfo info, int maxConns) : info_(std::move(info)), max_(maxConns) {}

  Result<std::unique_ptr<Tx>> Begin(std::stop_token ctx) override {
    auto conn = acquire(ctx);
    if (!conn) return Fail(conn.error());
    std::unique_ptr<pqxx::work> work;
    {
      // Constructing the work talks to the server, so it is bounded like any statement.
      internal::Guard guard(**conn, ctx, (*conn)->limit);
      try {
        work = std::make_unique<pqxx::work>(*(*conn)->c);  // sends BEGIN
        guard.Done();
      } catch (...) {
        Error e = internal::FromException(conn->get());
        // When the guard cut the call, the exception shows only the dead socket; Why gives the
        // real cause, a stop or a time-out.
        if (auto f = guard.Done(); f != internal::Guard::Fired::kNo) {
          e = internal::Guard::Why(f, (*conn)->limit);
        }
        release(std::move(*conn));
        return Fail(e);
      }
    }
    return std::unique_ptr<Tx>(
        std::make_unique<TxImpl>(shared_from_this(), std::move(*conn), std::move(work)));
  }

  Result<std::unique_ptr<Conn>> acquire(std::stop_token ctx) {
    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    auto conn = acquireConn(ctx, waited);
    // Recorded for failed waits too, and the time includes opening a connection if that followed.
    if (waited) metrics::PoolWaited(std::chrono::steady_clock::now() - start);
    if (conn) metrics::PoolAcquired();
    return conn;
  }

  // The caller must have destroyed its transaction object first, as another thread may take the
  // connection at once.
  void release(std::unique_ptr<Conn> conn) {
    metrics::PoolReleased();
    if (conn->broken) {
      // Closed before the lock is taken, so its slot counts as used until the socket is gone.
      conn.reset();
      std::lock_guard lock(mu_);
      --open_;
    } else {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

 private:
  Result<std::unique_ptr<Conn>> acquireConn(std::stop_token ctx, bool& waited) {
    std::unique_lock lock(mu_);
    const auto waitLimit = info_.timeouts.connect;
    // Fixed once, before the loop, so waking up and losing the connection to another caller does
    // not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (true) {
      while (!idle_.empty()) {
        // Takes the connection returned last.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (!internal::LooksBroken(*conn)) return conn;
        --open_;
        lock.unlock();
        conn.reset();  // closing talks to the socket: not under the lock
        // Other threads may have changed the list meanwhile, so the loop looks at it afresh.
        lock.lock();
      }
      if (open_ < max_) break;
      auto free = [&] { return !idle_.empty() || open_ < max_; };
      waited = true;
      // A connect time-out of 0 means waiting without a deadline; only `ctx` can end that wait
      // early.
      const bool got = waitLimit.count() > 0 ? cv_.wait_until(lock, ctx, deadline, free)
                                             : cv_.wait(lock, ctx, free);
      if (!got) {
        if (ctx.stop_requested()) {
          return Fail(
              Error("waiting for a database connection was cancelled", ErrorKind::kCancelled));
        }
        return Fail(
            Error(fmt::format("no database connection came free within {} s", waitLimit.count()),
                  ErrorKind::kTimeout));
      }
    }
    // Reserves the slot before unlocking. With a maximum of 2 and one open, two callers could
    // otherwise both see room and make it 3.
    ++open_;
    lock.unlock();
    auto conn = internal::Open(info_, ctx);
    if (!conn) {
      lock.lock();
      // A failed open gives its slot back and wakes a waiter, which may now try to open one
      // itself.
      --open_;
      lock.unlock();
      cv_.notify_one();
    }
    return conn;
  }

  Result<internal::Outcome> run(std::stop_token ctx, const std::string& sql,
                                const Params& args) override {
    auto conn = acquire(ctx);
    if (!conn) return Fail(conn.error());
    Result<internal::Outcome> r = Fail(Error("unreachable"));
    {
      // The inner scope destroys the transaction object before release hands the connection on.
      std::unique_ptr<pqxx::nontransaction> tx;
      try {
        tx = std::make_unique<pqxx::nontransaction>(*(*conn)->c);
        r = internal::Run(*tx, **conn, ctx, sql, args);
      } catch (...) {
        r = Fail(internal::FromException(conn->get()));
      }
    }
    release(std::move(*conn));
    return r;
  }

  internal::ConnInfo info_;
  const int max_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle plus handed out
};

// Ends the transaction whatever happens: even after a failed COMMIT the connection goes back and
// later calls get an error. A time-out error does not prove that nothing was committed.
MaybeError TxImpl::Commit() {
  if (!work_) return Error("transaction has already ended");
  MaybeError err;
  if (failed_) {
    err = Error("transaction rolled back after an earlier error");
    abort();
  } else {
    // Not cut short by a stop: whether a COMMIT that was sent took effect cannot be known then.
    internal::Guard guard(*conn_, {}, conn_->limit);
    try {
      work_->commit();
      guard.Done();
    } catch (...) {
      err = internal::FromException(conn_.get());
      if (auto f = guard.Done(); f != internal::Guard::Fired::kNo) {
        err = internal::Guard::Why(f, conn_->limit);
      }
    }
  }
  finish();
  return err;
}

void TxImpl::Rollback() {
  // Makes the destructor's call harmless after Commit or an earlier Rollback.
  if (!work_) return;
  abort();
  finish();
}

void TxImpl::abort() {
  internal::Guard guard(*conn_, {}, conn_->limit);
  try {
    if (conn_->broken) {
      // The server ended the transaction with the session. Close our end first, so that libpqxx
      // does not send ROLLBACK into the dead socket (it leaks that result).
      conn_->c->disconnect();
    }
    work_->abort();
  } catch (...) {
    // Called for its side effect of flagging a broken connection, so that release closes it. The
    // error has nowhere to go, since this also runs from the destructor.
    internal::FromException(conn_.get());
  }
}

void TxImpl::finish() {
  // The work refers to the connection, so it must go before release passes that on or destroys it.
  work_.reset();
  pool_->release(std::move(conn_));
}

}  // namespace

// Opens no connection, so an unreachable server shows up only at the first use. A maximum below 1
// becomes 1, since with 0 no caller could ever get a connection.
Result<std::shared_ptr<Pool>> Pool::New(const std::string& connString, PoolOptions opts) {
  auto info = internal::Parse(connString, opts.timeouts);
  if (!info) return Fail(info.error());
  return std::shared_ptr<Pool>(
      std::make_shared<PoolImpl>(std::move(*info), opts.maxConns < 1 ? 1 : opts.maxConns));
}

MaybeError ParseConnString(const std::string& connString) {
  auto info = internal::Parse(connString);
  if (!info) return info.error();
  return std::nullopt;
}

}  // namespace teambridge::platform::pg
