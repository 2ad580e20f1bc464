// A fixture part for tests over a real database: a fresh migrated database of the test server, a
// pool on it, and helpers to read and bend it from the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/pg/pool.hpp"
#include "tests/support/pg_server.hpp"

namespace teambridge::testsupport {

class DatabaseFixture {
 protected:
  // Makes `db` and `pool`; fails the test when the pool cannot be made.
  void OpenDatabase(int maxConns) {
    db = PgServer::Get().MigratedDatabase();
    auto p = platform::pg::Pool::New(db.ConnString(), {.maxConns = maxConns});
    ASSERT_TRUE(p) << p.error().message;
    pool = *p;
  }

  // Runs `s` as the superuser; throws on failure.
  void Sql(const std::string& s) { PgServer::Get().Exec(db, s); }

  // The first column of the first row of `query`; nullopt for NULL. Fails the test on error.
  std::optional<std::string> Value(const std::string& query) {
    auto r = pool->QueryRow(std::stop_token(), query, {});
    if (!r) {
      ADD_FAILURE() << query << ": " << r.error().message;
      return std::nullopt;
    }
    return r->values.at(0);
  }

  PgConn db;
  std::shared_ptr<platform::pg::Pool> pool;
};

}  // namespace teambridge::testsupport
