#include "platform/pg/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/pg/timestamp.hpp"
#include "tests/support/net.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::pg {
namespace {

using namespace std::chrono;
using testsupport::PgConn;
using testsupport::PgServer;

std::shared_ptr<Pool> newPool(const PgConn& db, int maxConns = 4) {
  auto pool = Pool::New(db.ConnString(), {.maxConns = maxConns});
  EXPECT_TRUE(pool) << pool.error().message;
  return pool ? *pool : nullptr;
}

std::string one(DBTX& db, const std::string& sql, const Params& args = {}) {
  auto row = db.QueryRow({}, sql, args);
  EXPECT_TRUE(row) << row.error().message;
  return row && row->values.at(0) ? *row->values[0] : "<null>";
}

TEST(PoolConnString, RejectsUnreadableStringsWithoutTheirPassword) {
  const char* bad[] = {
      "postgresql://user:s3cretpw@localhost:abc/db",
      "postgresql://user:s3cretpw@localhost:99999/db",
      "postgresql://user:s3cretpw%zz@localhost:5432/db",
      "postgresql://user:s3cret/pw@localhost:5432/db",  // "/" ends the authority: port "s3cret"
      "host=localhost port=54x3 password=s3cretpw",
      "host=localhost password='s3cretpw",
      "postgresql://user:s3cretpw@localhost:5432/db?nosuchoption=s3cretpw",
  };
  for (const char* s : bad) {
    auto pool = Pool::New(s);
    ASSERT_FALSE(pool) << s;
    EXPECT_EQ(pool.error().message.find("s3cret"), std::string::npos) << pool.error().message;
    EXPECT_TRUE(ParseConnString(s).has_value()) << s;
  }
  for (const char* s : {"postgresql://user:pw@127.0.0.1:5432/db?sslmode=disable",
                        "postgresql://u%40x:p%2Fw@127.0.0.1/db", "host=127.0.0.1 port=5432"}) {
    EXPECT_FALSE(ParseConnString(s).has_value()) << s;
    EXPECT_TRUE(Pool::New(s)) << s;
  }
}

TEST(Pool, ConnectsLazilyAndReportsAnUnreachableServerWithoutThePassword) {
  // Nothing listens on port 1; creating the pool must still succeed.
  auto pool = Pool::New("postgresql://postgres:s3cretpw@127.0.0.1:1/db");
  ASSERT_TRUE(pool);
  auto r = (*pool)->Exec({}, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  // The failed attempt must not use up a slot: the pool keeps trying.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE((*pool)->Exec({}, "SELECT 1", {}));
}

TEST(Pool, StatementsValuesAndErrorKinds) {
  auto db = PgServer::Get().FreshDatabase();
  auto pool = newPool(db);
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow({}, "SELECT $1::int + 1, $2::text, ''::text", {"41", std::nullopt});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->values, (std::vector<std::optional<std::string>>{"42", std::nullopt, ""}));

  ASSERT_TRUE(pool->Exec({}, "CREATE TABLE t (k text UNIQUE)", {}));
  auto n = pool->Exec({}, "INSERT INTO t VALUES ($1), ($2)", {"a", "b"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto rows = pool->Query({}, "SELECT k FROM t ORDER BY k", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].values[0], "b");

  auto dup = pool->Exec({}, "INSERT INTO t VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::kAlreadyExists);

  auto none = pool->QueryRow({}, "SELECT k FROM t WHERE k = $1", {"zz"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::kNoRows);
  EXPECT_EQ(none.error().message, "no rows in result set");

  auto syntax = pool->Exec({}, "SELEC 1", {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ErrorKind::kOther);

  // libpq would cut the text at the zero byte and store the rest silently.
  auto zero = pool->Exec({}, "INSERT INTO t VALUES ($1)", {std::string("x\0y", 3)});
  ASSERT_FALSE(zero);
  EXPECT_EQ(one(*pool, "SELECT count(*) FROM t"), "2");

  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = pool->Exec(stopped.get_token(), "SELECT 1", {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
}

TEST(Pool, TransactionsCommitRollBackAndRefuseToCommitAfterAnError) {
  auto db = PgServer::Get().FreshDatabase();
  auto pool = newPool(db);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec({}, "CREATE TABLE t (k text UNIQUE)", {}));
  {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO t VALUES ('committed')", {}));
    EXPECT_EQ(one(*pool, "SELECT count(*) FROM t"), "0");  // not visible before commit
    EXPECT_FALSE((*tx)->Commit());
    (*tx)->Rollback();  // no effect after commit
    EXPECT_TRUE((*tx)->Commit().has_value());
    EXPECT_FALSE((*tx)->Exec({}, "SELECT 1", {}));
  }
  {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO t VALUES ('rolled back')", {}));
    (*tx)->Rollback();
  }
  {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO t VALUES ('dropped')", {}));
  }  // destroyed without commit
  {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO t VALUES ('after error')", {}));
    auto dup = (*tx)->Exec({}, "INSERT INTO t VALUES ('committed')", {});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, ErrorKind::kAlreadyExists);
    // The server would answer COMMIT with a rollback; that must not read as success.
    EXPECT_TRUE((*tx)->Commit().has_value());
  }
  auto rows = pool->Query({}, "SELECT k FROM t", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].values[0], "committed");
}

TEST(Pool, HoldsAtMostMaxConnsAndWaitsForAFreeOne) {
  auto db = PgServer::Get().FreshDatabase();
  auto pool = newPool(db, 3);
  ASSERT_TRUE(pool);
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < 3; ++i) {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx) << tx.error().message;
    held.push_back(std::move(*tx));
  }
  // A fourth caller waits; its stop token ends the wait.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  auto blocked = pool->Begin(stop.get_token());
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::kCancelled);

  // A waiter gets the connection as soon as one is given back.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(pool->Exec({}, "SELECT 1", {}));
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_FALSE(held.back()->Commit());
  waiter.join();
  held.clear();

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  testsupport::Deadline deadline(30s);
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!pool->QueryRow(deadline.Token(), "SELECT pg_backend_pid()", {})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(deadline.Passed()) << "the callers deadlocked";
  EXPECT_EQ(failures, 0);
  EXPECT_LE(std::stoi(one(*pool,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                          " AND pid <> pg_backend_pid()")),
            2);
}

TEST(Pool, ReplacesAConnectionTheServerClosed) {
  auto db = PgServer::Get().FreshDatabase();
  auto pool = newPool(db, 1);
  ASSERT_TRUE(pool);
  const std::string first = one(*pool, "SELECT pg_backend_pid()");
  // pg_terminate_backend with a time-out returns once the backend has gone.
  PgServer::Get().Exec(db, "SELECT pg_terminate_backend(" + first + ", 5000)");
  const std::string second = one(*pool, "SELECT pg_backend_pid()");
  EXPECT_NE(second, first);

  // Broken in the middle of a transaction: the statement fails, and the next caller gets a new
  // connection rather than the dead one.
  auto tx = pool->Begin({});
  ASSERT_TRUE(tx);
  PgServer::Get().Exec(db, "SELECT pg_terminate_backend(" + second + ", 5000)");
  auto r = (*tx)->Exec({}, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  EXPECT_TRUE((*tx)->Commit().has_value());
  tx->reset();
  const std::string third = one(*pool, "SELECT pg_backend_pid()");
  EXPECT_NE(third, second);
}

TEST(Pool, TimestampsReadBackExactlyWhateverTheServerTimeZone) {
  auto db = PgServer::Get().FreshDatabase();
  PgServer::Get().Exec(db, "ALTER DATABASE " + db.dbname + " SET TimeZone = 'Asia/Kathmandu'");
  auto pool = newPool(db);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec({}, "CREATE TABLE t (at timestamptz)", {}));
  const Timestamp instants[] = {
      sys_days{2024y / 3 / 5} + 11h + 7min + 9s + 123456us,
      sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999999us,
      sys_days{2024y / 3 / 5} + 11h + 7min + 9s + 500ms,
      sys_days{2024y / 3 / 5} + 11h + 7min + 9s,
      kZeroTime,
  };
  for (Timestamp t : instants) {
    ASSERT_TRUE(pool->Exec({}, "INSERT INTO t VALUES ($1)", {FormatTimestamp(t)}));
  }
  auto rows = pool->Query({}, "SELECT at FROM t", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(instants));
  for (size_t i = 0; i < rows->size(); ++i) {
    auto t = ParseTimestamp(*(*rows)[i].values[0]);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, instants[i]) << *(*rows)[i].values[0];
  }
  // Even a session that changes its own zone reads back the same instant.
  auto tx = pool->Begin({});
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec({}, "SET LOCAL TimeZone = 'Asia/Kathmandu'", {}));
  auto shifted = (*tx)->QueryRow({}, "SELECT at FROM t LIMIT 1", {});
  ASSERT_TRUE(shifted);
  EXPECT_NE(shifted->values[0]->find("+05:45"), std::string::npos) << *shifted->values[0];
  EXPECT_EQ(*ParseTimestamp(*shifted->values[0]), instants[0]);
}

// A server that never says a word, as a hung one does.
std::string silentConnString(const testsupport::SilentPort& silent) {
  return "postgresql://postgres:s3cretpw@127.0.0.1:" + silent.Port() + "/db";
}

TEST(Pool, AServerThatNeverAnswersGivesAnErrorAndFreesTheSlot) {
  testsupport::SilentPort silent;
  auto pool = Pool::New(silentConnString(silent), {.maxConns = 1, .timeouts = {.connect = 2s}});
  ASSERT_TRUE(pool);
  for (int i = 0; i < 2; ++i) {  // the failed attempt does not keep the only slot
    auto r = (*pool)->Exec({}, "SELECT 1", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kTransport) << r.error().message;
    EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  }
}

TEST(Pool, AStatementEndsAtTheStopAtItsTimeOutOrWhenTheServerGoesSilent) {
  auto db = PgServer::Get().FreshDatabase();
  auto p = Pool::New(db.ConnString(), {.maxConns = 1, .timeouts = {.statement = 1s}});
  ASSERT_TRUE(p);
  Pool& pool = **p;

  // The stop comes while the statement runs.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = pool.Exec(stop.get_token(), "SELECT pg_sleep(60)", {});
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled) << cancelled.error().message;

  // The server ends a statement that runs too long; the connection stays usable.
  const std::string pid = one(pool, "SELECT pg_backend_pid()");
  auto slow = pool.Exec({}, "SELECT pg_sleep(60)", {});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("57014"), std::string::npos) << slow.error().message;
  EXPECT_EQ(one(pool, "SELECT pg_backend_pid()"), pid);

  // A server process that stops answering altogether, in and out of a transaction.
  auto tx = pool.Begin({});
  ASSERT_TRUE(tx);
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  auto silent = (*tx)->Exec({}, "SELECT 1", {});
  ::kill(std::stoi(pid), SIGCONT);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::kTimeout) << silent.error().message;
  EXPECT_TRUE((*tx)->Commit().has_value());
  tx->reset();
  EXPECT_NE(one(pool, "SELECT pg_backend_pid()"), pid);  // a fresh connection
}

// The guard of a statement watches on a thread that sleeps while no statement runs: after the
// pool has been idle longer than a guard lasts, a statement to a silent server is still cut at
// its limit, not waited for for ever.
TEST(Pool, AStatementAfterALongIdleIsStillCutAtItsLimit) {
  auto db = PgServer::Get().FreshDatabase();
  const Timeouts t{.statement = 1s};
  auto p = Pool::New(db.ConnString(), {.maxConns = 1, .timeouts = t});
  ASSERT_TRUE(p);
  Pool& pool = **p;
  const std::string pid = one(pool, "SELECT pg_backend_pid()");
  const auto limit = t.statement + 2s;  // the server's time-out and room for its answer
  std::this_thread::sleep_for(limit + 500ms);

  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  const auto start = steady_clock::now();
  auto silent = std::async(std::launch::async, [&] { return pool.Exec({}, "SELECT 1", {}); });
  const bool ended = silent.wait_for(limit + 5s) == std::future_status::ready;
  const auto took = steady_clock::now() - start;
  ::kill(std::stoi(pid), SIGCONT);  // a statement still waiting gets its answer now
  auto r = silent.get();
  ASSERT_TRUE(ended) << "the statement was not cut";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout) << r.error().message;
  EXPECT_LT(took, limit + 2s);
  EXPECT_NE(one(pool, "SELECT pg_backend_pid()"), pid);
}

TEST(Pool, RecoversByItselfFromAServerRestartWhileStatementsRun) {
  auto db = PgServer::Get().FreshDatabase();
  auto pool = newPool(db, 4);
  ASSERT_TRUE(pool);
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::atomic<int> okAfter[6] = {};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      while (!done) {
        bool ok;
        if (t % 2 == 0) {
          ok = pool->QueryRow({}, "SELECT 1", {}).has_value();
        } else {
          auto tx = pool->Begin({});
          ok = tx && (*tx)->Exec({}, "SELECT 1", {}) && !(*tx)->Commit();
        }
        if (ok && restarts > 0) ++okAfter[t];
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  PgServer::Get().Restart(300ms);
  restarts = 1;
  // Every caller gets through again without anything being reset by hand.
  auto recovered = [&] {
    for (auto& n : okAfter) {
      if (n < 3) return false;
    }
    return true;
  };
  (void)testsupport::Eventually(recovered, 10s, 50ms);
  done = true;
  for (auto& c : callers) c.join();
  EXPECT_TRUE(recovered());
  EXPECT_EQ(one(*pool, "SELECT 41 + 1"), "42");
}

TEST(Timestamp, ParsesWhatPostgresPrints) {
  const Timestamp base = sys_days{2024y / 3 / 5} + 11h + 7min + 9s;
  struct Case {
    const char* text;
    Timestamp want;
  } good[] = {
      {"2024-03-05 11:07:09+00", base},
      {"2024-03-05 11:07:09.123456+00", base + 123456us},
      {"2024-03-05 11:07:09.5+00", base + 500ms},
      {"2024-03-05 16:52:09.000001+05:45", base + 1us},
      {"2024-03-05 06:07:09-05", base},
      {"2024-03-05 11:07:09.123+00:00:00", base + 123ms},
      {"2024-03-05T11:07:09Z", base},
      {"0001-01-01 00:00:00+00", kZeroTime},
  };
  for (const auto& c : good) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* s :
       {"", "infinity", "2024-03-05", "2024-02-30 11:07:09+00", "2024-03-05 11:07:09",
        "2024-03-05 11:07:09+00 BC", "2024-03-05 24:00:00+00", "2024-03-05 11:07:09.1234567+00",
        "24-03-05 11:07:09+00"}) {
    auto t = ParseTimestamp(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().kind, ErrorKind::kDecode);
  }
  EXPECT_EQ(FormatTimestamp(base + 123456us), "2024-03-05 11:07:09.123456+00");
  EXPECT_EQ(FormatTimestamp(kZeroTime), "0001-01-01 00:00:00.000000+00");
}

}  // namespace
}  // namespace teambridge::platform::pg
