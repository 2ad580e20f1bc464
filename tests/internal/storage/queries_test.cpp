/*
 * Checks the SQL texts held in the code block by block against queries.sql, then runs the Queries
 * methods against a migrated PostgreSQL database. The database tests take their connection data,
 * pool and Queries object from the fixture, and they count on the migrated starting state, such as
 * a ticket counter at 0. A method that yields a row returns it or an error, so a true result is
 * success. A method run only for its effect returns an optional error, so there EXPECT_FALSE means
 * it worked. Raw SQL sets up states the queries themselves do not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/storage/db/db.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::storage::db {
namespace {

using namespace std::chrono;
using testsupport::PgConn;
using testsupport::PgServer;

// The blocks of queries.sql, each from its "-- name:" line up to the next, ending in one line feed.
std::map<std::string, std::string> queryFile() {
  // A file that cannot be opened gives an empty map, which the size check in the test below turns
  // into a failure.
  std::ifstream in(std::string(TEAMBRIDGE_SOURCE_DIR) + "/internal/storage/db/queries.sql");
  std::map<std::string, std::string> blocks;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("-- name: ", 0) == 0) {
      // The name starts at offset 9, the length of "-- name: ", and runs to the next space. In "--
      // name: CloseTask :one" that space is at 18, so 9 characters are taken: "CloseTask".
      name = line.substr(9, line.find(' ', 9) - 9);
      // A second block of the same name would be appended to the first under one key, so the
      // duplicate is reported here.
      EXPECT_EQ(blocks.count(name), 0u) << name;
    }
    // Lines before the first name line belong to no block and are dropped. getline strips the line
    // feed, so it is put back.
    if (!name.empty()) blocks[name] += line + "\n";
  }
  // Blank lines that separate two blocks were collected at the end of the earlier one; trimming
  // them lets the comparison ignore the spacing between blocks.
  for (auto& [n, text] : blocks) {
    while (text.size() > 1 && text.ends_with("\n\n")) text.pop_back();
  }
  return blocks;
}

TEST(QueryTexts, AreTheBlocksOfQueriesSql) {
  const std::map<std::string, const std::string*> code = {
      {"CloseTask", &sql::CloseTask},
      {"CreateTicket", &sql::CreateTicket},
      {"DeleteTask", &sql::DeleteTask},
      {"GetTicketByChannelID", &sql::GetTicketByChannelID},
      {"InsertTask", &sql::InsertTask},
      {"SetNewConfig", &sql::SetNewConfig},
      {"StartTask", &sql::StartTask},
      {"UpdateTaskWithMessageID", &sql::UpdateTaskWithMessageID},
      {"UpdateTicketBuildGit", &sql::UpdateTicketBuildGit},
      {"UpdateTicketFolder", &sql::UpdateTicketFolder},
      {"UpdateTicketProjectGit", &sql::UpdateTicketProjectGit},
      {"GetTelegramUpdateTask", &sql::GetTelegramUpdateTask},
      {"InsertTelegramUpdate", &sql::InsertTelegramUpdate},
      {"SetTelegramUpdateAnswered", &sql::SetTelegramUpdateAnswered},
      {"GetForumPostTask", &sql::GetForumPostTask},
      {"InsertForumPost", &sql::InsertForumPost},
      {"GetTaskByMessageID", &sql::GetTaskByMessageID},
  };
  auto file = queryFile();
  // Equal sizes, together with the lookup of each name below, mean both sides hold the same set of
  // names. A query added to queries.sql needs an entry in the table above, or the test stops here.
  ASSERT_EQ(file.size(), code.size());
  for (const auto& [name, text] : code) {
    ASSERT_EQ(file.count(name), 1u) << name;
    EXPECT_EQ(file[name], *text) << name;
    // A name not listed here is expected to be ":one", so a new ":exec" query has to be added to
    // this condition as well.
    const std::string kind = (name == "UpdateTaskWithMessageID" || name == "DeleteTask" ||
                              name == "InsertTelegramUpdate" || name == "SetTelegramUpdateAnswered" ||
                              name == "InsertForumPost")
                                 ? ":exec"
                                 : ":one";
    EXPECT_TRUE(text->starts_with("-- name: " + name + " " + kind + "\n")) << *text;
  }
  // Two texts pinned literally, so that the file cannot drift together with the code.
  EXPECT_EQ(sql::SetNewConfig,
            "-- name: SetNewConfig :one\nUPDATE appconfig\nSET ticket_id = ticket_id + 1\n"
            "RETURNING ticket_key, ticket_id\n");
  EXPECT_EQ(sql::CreateTicket,
            "-- name: CreateTicket :one\nINSERT INTO tickets (\n    key, channelID, title\n) "
            "VALUES (\n    $1, $2, $3\n    )\n    RETURNING id, key, channelid, project_git, "
            "build_git, folder, created_at, deleted_at, updated_at, title\n");
}

class QueriesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with a null pool or
  // q.
  void SetUp() override {
    db = PgServer::Get().MigratedDatabase();
    auto p = platform::pg::Pool::New(db.ConnString(), {.maxConns = 16});
    ASSERT_TRUE(p) << p.error().message;
    pool = *p;
    q = New(*pool);
  }
  void Exec(const std::string& sql) { PgServer::Get().Exec(db, sql); }

  // Members are destroyed in reverse order: q goes before the pool it was built from.
  PgConn db;
  std::shared_ptr<platform::pg::Pool> pool;
  std::unique_ptr<Queries> q;
};

// Both times are whole microseconds, the resolution of a PostgreSQL timestamp, so they can be
// compared with == after a round trip. A finer value would come back rounded.
const Timestamp kStart = sys_days{2024y / 3 / 5} + 11h + 7min + 9s + 123456us;
const Timestamp kClose = sys_days{2024y / 3 / 6} + 8h + 1us;

TEST_F(QueriesTest, Tickets) {
  auto titled = q->CreateTicket({}, {Text("TB-1"), Text("100"), Text("Shop")});
  ASSERT_TRUE(titled) << titled.error().message;
  EXPECT_GT(titled->ID, 0);
  EXPECT_EQ(titled->Title.String, "Shop");
  EXPECT_TRUE(titled->Title.Valid);

  // The empty braces are a Text that is not Valid, which is written as NULL.
  auto adopted = q->CreateTicket({}, {Text("X-9"), Text("200"), {}});
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(adopted->Title.Valid);
  EXPECT_FALSE(adopted->ProjectGit.Valid || adopted->BuildGit.Valid || adopted->Folder.Valid ||
               adopted->DeletedAt.Valid || adopted->UpdatedAt.Valid);
  EXPECT_NE(adopted->ID, titled->ID);

  auto found = q->GetTicketByChannelID({}, Text("200"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, adopted->ID);
  EXPECT_EQ(found->Key.String, "X-9");
  EXPECT_FALSE(found->Title.Valid);  // stored as NULL, not as ""

  auto missing = q->GetTicketByChannelID({}, Text("999"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRows));

  // Each update writes its own column and the time it is given, exactly.
  auto pg = q->UpdateTicketProjectGit({}, {Text("https://git/p"), At(kStart), Text("100")});
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->ProjectGit.String, "https://git/p");
  EXPECT_EQ(pg->UpdatedAt.Time, kStart);
  auto bg = q->UpdateTicketBuildGit({}, {Text("https://git/b"), At(kClose), Text("100")});
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->ProjectGit.String, "https://git/p");
  EXPECT_EQ(bg->BuildGit.String, "https://git/b");
  EXPECT_EQ(bg->UpdatedAt.Time, kClose);
  auto fo = q->UpdateTicketFolder({}, {Text("https://cloud/f"), At(kStart), Text("100")});
  ASSERT_TRUE(fo);
  EXPECT_EQ(fo->Folder.String, "https://cloud/f");
  EXPECT_EQ(fo->Title.String, "Shop");

  // An update that matches no row is an error here, since the query has to return the changed
  // ticket.
  auto nobody = q->UpdateTicketFolder({}, {Text("f"), At(kStart), Text("999")});
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(ErrorKind::kNoRows));

  // A second adoption of one channel is refused by the database.
  auto twice = q->CreateTicket({}, {Text("X-10"), Text("200"), {}});
  // The key X-10 is new, so it is channel 200 that collides.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrorKind::kAlreadyExists));
}

// The number returned is the one after the increment: a stored 16 gives 17, then 18.
TEST_F(QueriesTest, SetNewConfigCounts) {
  auto first = q->SetNewConfig({});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->TicketKey.String, "TB");
  EXPECT_TRUE(first->TicketID.Valid);
  EXPECT_EQ(first->TicketID.Int32, 1);

  Exec("UPDATE appconfig SET ticket_id = 16");
  EXPECT_EQ(q->SetNewConfig({})->TicketID.Int32, 17);
  EXPECT_EQ(q->SetNewConfig({})->TicketID.Int32, 18);

  Exec("UPDATE appconfig SET ticket_id = NULL");
  auto null = q->SetNewConfig({});
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->TicketID.Valid);
  // Int32 reads 0 for a NULL, so only Valid tells a missing counter from a real zero.
  EXPECT_EQ(null->TicketID.Int32, 0);
  EXPECT_FALSE(q->SetNewConfig({})->TicketID.Valid);  // NULL + 1 stays NULL

  Exec("DELETE FROM appconfig");
  auto empty = q->SetNewConfig({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrorKind::kNoRows));
}

// The UPDATE locks the appconfig row until its transaction ends, so concurrent creators queue and
// each one counts on from the last committed value. Fifty commits must therefore give exactly 1 to
// 50.
TEST_F(QueriesTest, SetNewConfigInTransactionsHandsOutEachNumberOnce) {
  {
    auto tx = pool->Begin({});
    ASSERT_TRUE(tx);
    EXPECT_EQ(q->WithTx(**tx)->SetNewConfig({})->TicketID.Int32, 1);
  }  // rolled back: the number is handed out again
  constexpr int kCreators = 50;
  // Each thread writes only its own slot, so no lock is needed. A creator that fails leaves -1,
  // which sorts to the front and breaks the comparison with 1.
  std::vector<int> got(kCreators, -1);
  // Creators that wait on each other for ever end here, and the test fails in seconds.
  testsupport::Deadline deadline(std::chrono::seconds(30));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      auto tx = pool->Begin(deadline.Token());
      if (!tx) return;
      auto c = q->WithTx(**tx)->SetNewConfig(deadline.Token());
      // Commit returns an error or nothing, hence the negation. A number counts only once its
      // transaction is committed, since a rollback would hand it out again.
      if (c && !(*tx)->Commit()) got[i] = c->TicketID.Int32;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(deadline.Passed()) << "the creators deadlocked";
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kCreators; ++i) EXPECT_EQ(got[i], i + 1);
  // 51 shows that the counter moved once per creator, with no gaps.
  EXPECT_EQ(q->SetNewConfig({})->TicketID.Int32, kCreators + 1);
}

TEST_F(QueriesTest, TaskLifecycle) {
  const Timestamp before = platform::Now();
  auto task = q->InsertTask({}, {Text("<@7>"), Text(""), Text("fix the build")});
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_GT(task->ID, 0);
  EXPECT_EQ(task->Creator.String, "<@7>");
  EXPECT_TRUE(task->CreatorLink.Valid);  // empty text, not NULL
  EXPECT_TRUE(task->CreatedAt.Valid);
  // The test passes no creation time to InsertTask, so it can only check that the value lies close
  // to its own clock.
  EXPECT_LT(abs(task->CreatedAt.Time - before), minutes(1));
  EXPECT_FALSE(task->Messageid.Valid || task->Assignee.Valid || task->DeletedAt.Valid ||
               task->UpdatedAt.Valid);

  // No message yet: no button press finds the task.
  auto early = q->StartTask({}, {At(kStart), Text("<@8>"), {}});
  // The task's message id is NULL and so is the one passed in, yet they do not match, because in
  // SQL NULL = NULL is not true.
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrorKind::kNoRows));

  EXPECT_FALSE(q->UpdateTaskWithMessageID({}, {Text("555"), task->ID}));
  // Unlike the queries that return a row, this one reports no error when nothing matches, so a
  // caller cannot tell from the result that no task was changed.
  EXPECT_FALSE(q->UpdateTaskWithMessageID({}, {Text("556"), task->ID + 1000}));  // no such id

  auto started = q->StartTask({}, {At(kStart), Text("<@8>"), Text("555")});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->Messageid.String, "555");
  EXPECT_EQ(started->Assignee.String, "<@8>");
  EXPECT_EQ(started->UpdatedAt.Time, kStart);
  EXPECT_FALSE(started->DeletedAt.Valid);

  // Closing replaces the assignee and puts its time into DeletedAt; UpdatedAt keeps the time of
  // the start.
  auto closed = q->CloseTask({}, {At(kClose), Text("<@9>"), Text("555")});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ID, task->ID);
  EXPECT_EQ(closed->Assignee.String, "<@9>");
  EXPECT_EQ(closed->UpdatedAt.Time, kStart);
  EXPECT_EQ(closed->DeletedAt.Time, kClose);
  EXPECT_EQ(closed->CreatedAt.Time, task->CreatedAt.Time);
  EXPECT_EQ(closed->Description.String, "fix the build");

  for (auto r : {q->StartTask({}, {At(kClose), Text("<@1>"), Text("556")}),
                 q->CloseTask({}, {At(kClose), Text("<@1>"), Text("556")})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoRows));
  }
  // Counts what the failed calls might have left behind: the update of the unknown id with 556,
  // and the start and close by <@1>.
  auto rows = pool->Query(
      {}, "SELECT count(*) FROM tasks WHERE assignee = '<@1>' OR messageid = '556'", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].values[0], "0");
}

// The thread is the key of a forum post's task: one task per thread and one thread per task,
// whoever inserts it; a removed task takes its key along.
TEST_F(QueriesTest, ForumPostKeys) {
  auto a = q->InsertTask({}, {Text("<@1>"), Text(""), Text("a")});
  auto b = q->InsertTask({}, {Text("<@2>"), Text(""), Text("b")});
  ASSERT_TRUE(a && b);
  auto none = q->GetForumPostTask({}, "100");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoRows));

  EXPECT_FALSE(q->InsertForumPost({}, {"100", a->ID}));
  struct Case {
    std::string thread;
    int32_t task;
  };
  // Each case breaks one half of the rule: thread 100 already has a task, and task a already has a
  // thread.
  for (const Case& c : {Case{"100", b->ID}, Case{"200", a->ID}}) {
    auto err = q->InsertForumPost({}, {c.thread, c.task});
    ASSERT_TRUE(err) << c.thread;
    EXPECT_TRUE(err->Is(ErrorKind::kAlreadyExists)) << err->message;
  }
  auto got = q->GetForumPostTask({}, "100");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ID, a->ID);
  EXPECT_EQ(got->Description.String, "a");

  ASSERT_FALSE(q->UpdateTaskWithMessageID({}, {Text("777"), b->ID}));
  auto byMessage = q->GetTaskByMessageID({}, Text("777"));
  ASSERT_TRUE(byMessage);
  EXPECT_EQ(byMessage->ID, b->ID);

  ASSERT_FALSE(q->DeleteTask({}, a->ID));
  EXPECT_TRUE(q->GetForumPostTask({}, "100").error().Is(ErrorKind::kNoRows));
  // Thread 100 can be filed again, which shows that deleting task a removed its forum post row
  // too.
  EXPECT_FALSE(q->InsertForumPost({}, {"100", b->ID}));
}

TEST_F(QueriesTest, ClientErrorsComeBackUnchanged) {
  Exec("ALTER TABLE tasks RENAME COLUMN assignee TO gone");
  // The statement still names the old column, so the server refuses it, and the server's message
  // must reach the caller.
  auto r = q->StartTask({}, {At(kStart), Text("<@8>"), Text("1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kOther);
  EXPECT_NE(r.error().message.find("assignee"), std::string::npos) << r.error().message;

  // A column that does not read as its field is a decode error, not a crash.
  Exec(
      "ALTER TABLE appconfig ALTER COLUMN ticket_id TYPE bigint; "
      "UPDATE appconfig SET ticket_id = 9999999999");
  // The UPDATE itself succeeds on the bigint column and returns 10000000000, which is above the
  // 32-bit maximum of 2147483647, so reading it into Int32 fails.
  auto big = q->SetNewConfig({});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::kDecode);
}

}  // namespace
}  // namespace teambridge::storage::db
