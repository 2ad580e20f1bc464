/*
 * Exercises the controller's project use cases against a database and checks both the returned
 * project and the rows left behind. Each test sets up the config row or the tickets table with
 * Sql, calls ProjectCreate, GetProjectByChannelID or InitProjectInChannel, and reads the stored
 * state back through Value. Creation numbers a project from the counter in appconfig, while
 * adoption takes its key from the caller and leaves that counter alone. Two tests run many calls
 * at once to check that numbering and adoption hold when calls compete.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "tests/internal/controller/fixture.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::controller::testing {
namespace {

using ProjectTest = ControllerTest;

domain::Project newProject(std::string name, std::string channel) {
  domain::Project p;
  p.Name = std::move(name);
  p.ChannelID = std::move(channel);
  return p;
}

TEST_F(ProjectTest, CreateNumbersKeysFromTheCounterAndStoresTheRow) {
  // The counter holds the last number given out, so from 16 the first creation gets ABC-17 with id
  // 17, and the second gets ABC-18.
  Sql("UPDATE appconfig SET ticket_key = 'ABC', ticket_id = 16");
  auto p = ctl->ProjectCreate(newProject("Rocket", "100"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ((*p)->Key, "ABC-17");
  EXPECT_EQ((*p)->ID, "17");
  EXPECT_EQ((*p)->Name, "Rocket");
  EXPECT_EQ((*p)->ChannelID, "100");
  EXPECT_EQ(Value("SELECT key || '|' || title FROM tickets WHERE channelid = '100'"),
            "ABC-17|Rocket");

  // An empty title is stored as an empty text, not NULL.
  auto e = ctl->ProjectCreate(newProject("", "101"));
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ((*e)->Key, "ABC-18");
  // Value yields nullopt for a NULL column, so comparing with "" does tell an empty text from
  // NULL.
  EXPECT_EQ(Value("SELECT title FROM tickets WHERE channelid = '101'"), "");
}

TEST_F(ProjectTest, ConcurrentCreationsGetDistinctKeysWithoutGaps) {
  Sql("UPDATE appconfig SET ticket_key = 'ABC', ticket_id = 0");
  constexpr int kCalls = 50;
  std::vector<std::string> keys(kCalls);
  std::vector<std::string> errors;
  std::mutex mu;
  // Creations that wait on each other for ever fail in seconds: the pool bounds the wait for a
  // free connection (the use cases run to their end and take no token).
  testsupport::Concurrently(kCalls, [&](int i) {
    auto p = ctl->ProjectCreate(newProject("p", "ch" + std::to_string(i)));
    // Taken only after ProjectCreate has returned: the creations themselves overlap, and just the
    // recording of results is serialised.
    std::lock_guard lock(mu);
    if (p)
      keys[i] = (*p)->Key;
    else
      errors.push_back(p.error().message);
  });
  // Checked before the keys, because a failed call leaves its slot in keys empty. The front() call
  // is evaluated only when the assertion fails, so never on an empty vector.
  ASSERT_TRUE(errors.empty()) << errors.front();
  std::set<std::string> want;
  // Starting from 0, the 50 calls must yield exactly ABC-1 to ABC-50. A set drops duplicates, so a
  // repeated key would leave one of the wanted keys missing.
  for (int i = 1; i <= kCalls; ++i) want.insert("ABC-" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
  EXPECT_EQ(Value("SELECT count(DISTINCT key) FROM tickets"), std::to_string(kCalls));
  EXPECT_EQ(Value("SELECT ticket_id FROM appconfig"), std::to_string(kCalls));
}

TEST_F(ProjectTest, FailedInsertRollsTheCounterBack) {
  // The constraint makes only a row titled 'bad' fail, so the config row stays usable and the
  // failure comes from the insert.
  Sql("UPDATE appconfig SET ticket_key = 'ABC', ticket_id = 4;"
      "ALTER TABLE tickets ADD CONSTRAINT no_bad CHECK (title <> 'bad')");
  auto bad = ctl->ProjectCreate(newProject("bad", "200"));
  ASSERT_FALSE(bad);
  // The counter must move together with the row: it is still 4 after the failure, so the next
  // creation gets ABC-5 and no number is lost.
  EXPECT_EQ(Value("SELECT ticket_id FROM appconfig"), "4");
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "0");

  auto good = ctl->ProjectCreate(newProject("good", "201"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ((*good)->Key, "ABC-5");
}

TEST_F(ProjectTest, CreateWithoutConfigRowFailsWithNoRowsAndStoresNothing) {
  Sql("DELETE FROM appconfig");
  auto p = ctl->ProjectCreate(newProject("x", "300"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrorKind::kNoRows)) << p.error().message;
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "0");
}

TEST_F(ProjectTest, NullPrefixAndNullCounter) {
  // A NULL prefix reads as empty text, so counter 4 gives the key "-5".
  Sql("UPDATE appconfig SET ticket_key = NULL, ticket_id = 4");
  auto p = ctl->ProjectCreate(newProject("x", "400"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ((*p)->Key, "-5");

  // A NULL counter is not counted up from zero: it stays NULL after the creation, and both key and
  // id are built from 0.
  Sql("UPDATE appconfig SET ticket_key = 'ABC', ticket_id = NULL");
  auto q = ctl->ProjectCreate(newProject("y", "401"));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ((*q)->Key, "ABC-0");
  EXPECT_EQ((*q)->ID, "0");
  EXPECT_EQ(Value("SELECT ticket_id FROM appconfig"), std::nullopt);
}

TEST_F(ProjectTest, GetByChannelIDMapsTheRowAndReadsNoRowAsNoProject) {
  // A channel without a project is a success that holds a null pointer, so callers must test the
  // result first and then the pointer.
  auto none = ctl->GetProjectByChannelID("nope");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, nullptr);

  // The id is forced to 42 to have a known value to compare; the update needs no WHERE because the
  // table holds this one row.
  Sql("INSERT INTO tickets (key, channelid, project_git) VALUES ('K-1', '500', 'https://git/x');"
      "UPDATE tickets SET id = 42");
  auto p = ctl->GetProjectByChannelID("500");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ((*p)->ID, "42");
  EXPECT_EQ((*p)->Key, "K-1");
  EXPECT_EQ((*p)->Name, "");  // NULL title
  EXPECT_EQ((*p)->ChannelID, "500");
  EXPECT_EQ((*p)->ProjectGit, "https://git/x");
  EXPECT_EQ((*p)->BuildGit, "");
  EXPECT_EQ((*p)->Folder, "");

  // With the table gone the query itself fails. That must stay distinct from finding no row, or a
  // broken database would look like a channel without a project.
  Sql("ALTER TABLE tickets RENAME TO tickets_gone");
  auto failed = ctl->GetProjectByChannelID("500");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrorKind::kNoRows));
}

TEST_F(ProjectTest, AdoptNewAndExistingChannel) {
  const auto counter = Value("SELECT ticket_id FROM appconfig");
  auto p = ctl->InitProjectInChannel("600", "MY-KEY");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ((*p)->Key, "MY-KEY");
  // The returned name falls back to the key, although the title column itself stays NULL.
  EXPECT_EQ((*p)->Name, "MY-KEY");
  EXPECT_EQ((*p)->ChannelID, "600");
  EXPECT_EQ(Value("SELECT title IS NULL FROM tickets WHERE channelid = '600'"), "t");
  EXPECT_EQ(Value("SELECT id FROM tickets WHERE channelid = '600'"), (*p)->ID);

  // A second adoption returns the stored project unchanged, and the new key "OTHER" is dropped.
  auto again = ctl->InitProjectInChannel("600", "OTHER");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->Key, "MY-KEY");
  EXPECT_EQ((*again)->ID, (*p)->ID);
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "1");
  // The counter is not used by an adoption.
  EXPECT_EQ(Value("SELECT ticket_id FROM appconfig"), counter);
}

TEST_F(ProjectTest, ConcurrentAdoptionsOfOneChannelAgreeOnOneProject) {
  constexpr int kCalls = 16;
  std::vector<std::string> ids(kCalls);
  std::vector<std::string> errors;
  std::mutex mu;
  testsupport::Concurrently(kCalls, [&](int i) {
    // Each call offers its own key, K0 to K15, and any of them may win, so the test compares ids
    // and not keys.
    auto p = ctl->InitProjectInChannel("700", "K" + std::to_string(i));
    std::lock_guard lock(mu);
    if (p)
      ids[i] = (*p)->ID;
    else
      errors.push_back(p.error().message);
  });
  ASSERT_TRUE(errors.empty()) << errors.front();
  // One distinct id over all 16 slots means that the calls that lost the race returned the
  // winner's row instead of an error.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "1");
}

TEST_F(ProjectTest, AdoptionInsertFailureStoresNothing) {
  Sql("ALTER TABLE tickets ADD CONSTRAINT no_bad CHECK (key <> 'bad')");
  auto p = ctl->InitProjectInChannel("800", "bad");
  ASSERT_FALSE(p);
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "0");
}

}  // namespace
}  // namespace teambridge::controller::testing
