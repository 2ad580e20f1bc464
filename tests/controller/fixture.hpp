// A controller over a fresh migrated database of the test server, with helpers to read and bend
// the database from the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/pg/pool.hpp"
#include "tests/support/pg_server.hpp"

namespace teambridge::controller::testing {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::PgServer::Get().MigratedDatabase();
    auto p = platform::pg::Pool::New(db.ConnString(), {.maxConns = 8});
    ASSERT_TRUE(p) << p.error().message;
    pool = *p;
    Rebuild();
  }

  // Builds the controller again, after a test changed its adapters or configuration.
  void Rebuild() { ctl = NewApp(git, cloud, coda, pool, conf, taskForum); }

  void Sql(const std::string& s) { testsupport::PgServer::Get().Exec(db, s); }

  // The first column of the first row of `query`; nullopt for NULL. Fails the test on error.
  std::optional<std::string> Value(const std::string& query) {
    auto r = pool->QueryRow(std::stop_token(), query, {});
    if (!r) {
      ADD_FAILURE() << query << ": " << r.error().message;
      return std::nullopt;
    }
    return r->values.at(0);
  }

  // Makes every update of `table` fail while reads keep working.
  void RefuseUpdates(const std::string& table) {
    Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'update refused'; END $$;"
        "CREATE TRIGGER refuse BEFORE UPDATE ON " +
        table + " FOR EACH ROW EXECUTE FUNCTION refuse();");
  }

  testsupport::PgConn db;
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<adapters::IGit> git;
  std::shared_ptr<adapters::ICloud> cloud;
  std::shared_ptr<adapters::ICoda> coda;
  std::shared_ptr<ITaskForum> taskForum;  // where InitTask posts
  domain::Config conf;
  std::shared_ptr<WorkflowController> ctl;
};

}  // namespace teambridge::controller::testing
