#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/pg/pool.hpp"
#include "tests/support/pg_server.hpp"

namespace teambridge::platform::pg {
namespace {

namespace fs = std::filesystem;
using testsupport::MigrationDir;
using testsupport::PgConn;
using testsupport::PgServer;

Rows query(const PgConn& db, const std::string& sql) {
  auto pool = Pool::New(db.ConnString(), {.maxConns = 1});
  EXPECT_TRUE(pool);
  auto rows = (*pool)->Query({}, sql, {});
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : Rows{};
}

std::string cell(const PgConn& db, const std::string& sql) {
  auto rows = query(db, sql);
  return rows.empty() || !rows[0].values[0] ? "<null>" : *rows[0].values[0];
}

size_t migrationFiles() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(MigrationDir())) n += e.path().extension() == ".sql";
  return n;
}

// A migration folder of the test's own.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/tb-migrations-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& body) {
    std::ofstream(path / name) << body;
  }
  fs::path path;
};

TEST(Migrate, CreatesTheSchemaOnceOnAFreshDatabase) {
  auto db = PgServer::Get().FreshDatabase();
  auto applied = Migrate(db.ConnString(), MigrationDir());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, static_cast<int>(migrationFiles()));
  auto again = Migrate(db.ConnString(), MigrationDir());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0);

  // Column names, order, types and nullability: only id is NOT NULL.
  std::string columns;
  for (const auto& r : query(db,
                             "SELECT table_name, column_name, data_type, is_nullable, "
                             "column_default IS NOT NULL FROM information_schema.columns WHERE "
                             "table_name IN ('tickets', 'tasks', 'appconfig') ORDER BY "
                             "table_name, ordinal_position")) {
    columns += *r.values[0] + "." + *r.values[1] + " " + *r.values[2] +
               (*r.values[3] == "NO" ? " not null" : "") + (*r.values[4] == "t" ? " default" : "") +
               "\n";
  }
  EXPECT_EQ(columns,
            "appconfig.ticket_key text\n"
            "appconfig.ticket_id integer\n"
            "tasks.id integer not null default\n"
            "tasks.creator text\n"
            "tasks.creator_link text\n"
            "tasks.messageid text\n"
            "tasks.description text\n"
            "tasks.assignee text\n"
            "tasks.created_at timestamp with time zone default\n"
            "tasks.deleted_at timestamp with time zone\n"
            "tasks.updated_at timestamp with time zone\n"
            "tickets.id integer not null default\n"
            "tickets.key text\n"
            "tickets.channelid text\n"
            "tickets.project_git text\n"
            "tickets.build_git text\n"
            "tickets.folder text\n"
            "tickets.created_at timestamp with time zone default\n"
            "tickets.deleted_at timestamp with time zone\n"
            "tickets.updated_at timestamp with time zone\n"
            "tickets.title text\n");
  EXPECT_EQ(cell(db,
                 "SELECT count(*) || ' ' || min(ticket_key) || '-' || min(ticket_id) "
                 "FROM appconfig"),
            "1 TB-0");
  // Many tasks may wait for their message id, but one message belongs to one task.
  PgServer::Get().Exec(db, "INSERT INTO tasks (creator) VALUES ('a'), ('b')");
  EXPECT_THROW(PgServer::Get().Exec(db, "UPDATE tasks SET messageid = '1'"), std::runtime_error);
}

TEST(Migrate, ConcurrentRunsApplyEachFileOnce) {
  auto db = PgServer::Get().FreshDatabase();
  std::atomic<int> total{0}, failures{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto n = Migrate(db.ConnString(), MigrationDir());
      n ? total += *n : ++failures;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(total, static_cast<int>(migrationFiles()));
  EXPECT_EQ(cell(db, "SELECT count(*) FROM appconfig"), "1");
  EXPECT_EQ(cell(db, "SELECT count(*) FROM schema_migrations"), std::to_string(migrationFiles()));
}

TEST(Migrate, AppliesInVersionOrderAndStopsAtTheFirstFailure) {
  auto db = PgServer::Get().FreshDatabase();
  Folder dir;
  // "10" sorts before "9" as text; versions are numbers.
  dir.Write("10_second.sql", "INSERT INTO log VALUES ('second');");
  dir.Write("9_first.sql", "CREATE TABLE log (what text); INSERT INTO log VALUES ('first');");
  dir.Write("notes.txt", "not a migration");
  auto n = Migrate(db.ConnString(), dir.path);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(cell(db, "SELECT string_agg(what, ',') FROM log"), "first,second");

  dir.Write("11_broken.sql", "INSERT INTO log VALUES ('half'); SELECT * FROM nosuchtable;");
  dir.Write("12_later.sql", "INSERT INTO log VALUES ('later');");
  auto broken = Migrate(db.ConnString(), dir.path);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("11_broken.sql"), std::string::npos)
      << broken.error().message;
  // The failed file left nothing behind, neither its rows nor its record; earlier ones stay.
  EXPECT_EQ(cell(db, "SELECT string_agg(what, ',') FROM log"), "first,second");
  EXPECT_EQ(cell(db, "SELECT string_agg(name, ',' ORDER BY version) FROM schema_migrations"),
            "9_first.sql,10_second.sql");

  dir.Write("11_broken.sql", "INSERT INTO log VALUES ('fixed');");
  EXPECT_EQ(Migrate(db.ConnString(), dir.path).value_or(-1), 2);
  EXPECT_EQ(cell(db, "SELECT string_agg(what, ',') FROM log"), "first,second,fixed,later");
}

TEST(Migrate, RefusesAnAppliedFileThatChanged) {
  auto db = PgServer::Get().FreshDatabase();
  Folder dir;
  dir.Write("0001_init.sql", "CREATE TABLE a (x int);");
  ASSERT_EQ(Migrate(db.ConnString(), dir.path).value_or(-1), 1);
  dir.Write("0001_init.sql", "CREATE TABLE a (x int, y int);");
  dir.Write("0002_more.sql", "CREATE TABLE b (x int);");
  auto changed = Migrate(db.ConnString(), dir.path);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message.find("0001_init.sql"), std::string::npos);
  EXPECT_EQ(cell(db, "SELECT count(*) FROM schema_migrations"), "1");
}

TEST(Migrate, ReportsUnusableInput) {
  auto db = PgServer::Get().FreshDatabase();
  Folder dup;
  dup.Write("1_a.sql", "SELECT 1;");
  dup.Write("01_b.sql", "SELECT 1;");
  Folder unnamed;
  unnamed.Write("init.sql", "SELECT 1;");
  for (const std::string& where :
       {dup.path.string(), unnamed.path.string(), std::string("/nonexistent/migrations")}) {
    EXPECT_FALSE(Migrate(db.ConnString(), where)) << where;
  }
  auto unreachable = Migrate("postgresql://postgres:s3cretpw@127.0.0.1:1/x", MigrationDir());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message.find("s3cret"), std::string::npos);
  EXPECT_FALSE(Migrate("postgresql://postgres:s3cretpw@127.0.0.1:port/x", MigrationDir()));
}

}  // namespace
}  // namespace teambridge::platform::pg
