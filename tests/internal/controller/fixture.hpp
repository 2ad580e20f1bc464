// A controller over a fresh migrated database of the test server, with helpers to read and bend
// the database from the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "tests/support/database.hpp"

namespace teambridge::controller::testing {

class ControllerTest : public ::testing::Test, protected testsupport::DatabaseFixture {
 protected:
  void SetUp() override {
    OpenDatabase(8);
    if (HasFatalFailure()) return;
    Rebuild();
  }

  // Builds the controller again, after a test changed its adapters or configuration.
  void Rebuild() { ctl = NewApp(git, cloud, coda, pool, conf, taskForum); }

  // Makes every update of `table` fail while reads keep working.
  void RefuseUpdates(const std::string& table) {
    Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'update refused'; END $$;"
        "CREATE TRIGGER refuse BEFORE UPDATE ON " +
        table + " FOR EACH ROW EXECUTE FUNCTION refuse();");
  }

  std::shared_ptr<adapters::IGit> git;
  std::shared_ptr<adapters::ICloud> cloud;
  std::shared_ptr<adapters::ICoda> coda;
  std::shared_ptr<ITaskForum> taskForum;  // where InitTask posts
  domain::Config conf;
  std::shared_ptr<WorkflowController> ctl;
};

}  // namespace teambridge::controller::testing
