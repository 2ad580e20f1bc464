/*
 * Follows a task through the controller: stored, tied to a message id, started and closed, with
 * the rows checked after the steps. WriteTaskToDB returns the stored task, UpdateTasksMessageID
 * links it to a message, and UpdateTask then finds it by that message id, so the calls must come
 * in this order. The remaining tests cover empty texts, unknown messages and options, a missing
 * table, and the conversion of a row with NULL columns into a domain task.
 */
#include <chrono>

#include "tests/internal/controller/fixture.hpp"

namespace teambridge::controller::testing {
namespace {

using TaskTest = ControllerTest;
using namespace std::chrono_literals;

domain::Task newTask(std::string desc, std::string creator, std::string link) {
  return *domain::NewTask("summary", std::move(desc), std::move(creator), std::move(link));
}

// Within a minute of the test's clock: written by this process, not left at zero.
bool recent(Timestamp t) {
  auto d = platform::Now() - t;
  return d > -1min && d < 1min;
}

TEST_F(TaskTest, LifecycleStoreRecordStartClose) {
  auto stored = ctl->WriteTaskToDB(newTask("title\ntext", "<@1>", "12345"));
  ASSERT_TRUE(stored) << stored.error().message;
  const domain::Task& t = **stored;
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Description, "title\ntext");
  EXPECT_EQ(t.Creator, "<@1>");
  EXPECT_EQ(t.CreatorLink, "12345");
  // The task was built with the summary "summary", but the one that comes back from the store has
  // none.
  EXPECT_EQ(t.Summary, "");
  EXPECT_EQ(t.Assignee, "");
  EXPECT_TRUE(recent(t.CreatedAt));
  EXPECT_TRUE(platform::IsZero(t.UpdatedAt));
  EXPECT_TRUE(platform::IsZero(t.DeletedAt));
  const std::string where = " FROM tasks WHERE id = " + std::to_string(t.ID);

  // UpdateTask looks tasks up by message id and not by task id, so this must be recorded before
  // the task can be started.
  EXPECT_EQ(ctl->UpdateTasksMessageID({}, "m-1", t.ID), std::nullopt);
  EXPECT_EQ(Value("SELECT messageid" + where), "m-1");

  // Option 0 starts the task: it sets the assignee and updated_at and leaves deleted_at unset.
  auto [started, startErr] = ctl->UpdateTask("m-1", 0, "<@2>");
  ASSERT_EQ(startErr, std::nullopt) << startErr->message;
  domain::Task s = started.ExtractDomain();
  EXPECT_EQ(s.ID, t.ID);
  EXPECT_EQ(s.Assignee, "<@2>");
  EXPECT_TRUE(recent(s.UpdatedAt));
  EXPECT_TRUE(platform::IsZero(s.DeletedAt));
  EXPECT_EQ(s.CreatedAt, t.CreatedAt);

  // Option 1 closes it: the assignee is replaced and deleted_at is set, while updated_at keeps the
  // time of the start.
  auto [closed, closeErr] = ctl->UpdateTask("m-1", 1, "<@3>");
  ASSERT_EQ(closeErr, std::nullopt) << closeErr->message;
  domain::Task c = closed.ExtractDomain();
  EXPECT_EQ(c.Assignee, "<@3>");
  EXPECT_EQ(c.UpdatedAt, s.UpdatedAt);
  EXPECT_TRUE(recent(c.DeletedAt));
  EXPECT_EQ(Value("SELECT assignee" + where), "<@3>");
}

TEST_F(TaskTest, EmptyTextsAreStoredAsTextsNotNulls) {
  auto stored = ctl->WriteTaskToDB(newTask("", "", ""));
  ASSERT_TRUE(stored) << stored.error().message;
  // In SQL, NULL = '' is NULL and not true, so a single NULL column would keep this from reading
  // "true".
  EXPECT_EQ(Value("SELECT (creator = '' AND creator_link = '' AND description = '')::text"
                  " FROM tasks WHERE id = " +
                  std::to_string((*stored)->ID)),
            "true");
  EXPECT_EQ((*stored)->Creator, "");
}

TEST_F(TaskTest, UnknownMessageAndOtherOptsLeaveRowsAlone) {
  auto stored = ctl->WriteTaskToDB(newTask("d", "<@1>", ""));
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(ctl->UpdateTasksMessageID({}, "m-2", (*stored)->ID), std::nullopt);

  auto [unknown, err] = ctl->UpdateTask("no-such-message", 0, "<@2>");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrorKind::kNoRows)) << err->message;
  EXPECT_EQ(unknown.ExtractDomain().ID, 0);

  // An option other than 0 or 1 is no error: the result holds a task object whose id is 0, and the
  // row stays as it was.
  for (int opt : {2, -1}) {
    auto [none, noErr] = ctl->UpdateTask("m-2", opt, "<@2>");
    EXPECT_EQ(noErr, std::nullopt) << opt;
    ASSERT_NE(none.Task, nullptr);
    EXPECT_EQ(none.ExtractDomain().ID, 0) << opt;
  }
  // Checked after both the unknown message and the unknown options, so none of those calls may
  // have touched the task.
  EXPECT_EQ(Value("SELECT (assignee IS NULL AND updated_at IS NULL AND deleted_at IS NULL)::text "
                  "FROM tasks"),
            "true");

  // A message id recorded for no task is no error.
  EXPECT_EQ(ctl->UpdateTasksMessageID({}, "m-3", 9999), std::nullopt);
}

TEST_F(TaskTest, StoreFailureIsWrappedOnce) {
  Sql("ALTER TABLE tasks RENAME TO tasks_gone");
  auto stored = ctl->WriteTaskToDB(newTask("d", "c", ""));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message.starts_with("unable to create task at the db: "));
  // The prefix must appear once, so only one layer may add it.
  EXPECT_FALSE(stored.error().message.starts_with(
      "unable to create task at the db: unable to create task at the db: "));

  auto [none, err] = ctl->UpdateTask("m", 0, "<@1>");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(none.ExtractDomain().ID, 0);
}

TEST(TaskConvertableTest, NullColumnsGiveEmptyValuesAndZeroTimes) {
  storage::db::Task row;
  row.ID = 7;
  row.Creator = storage::db::Text("c");
  row.Messageid = storage::db::Text("m");
  // The false flag marks the column as NULL even though a time is present, so the conversion must
  // test the flag and not the value.
  row.UpdatedAt = {platform::Now(), false};  // invalid: the value must not leak through
  domain::Task t = newConvertable(row).ExtractDomain();
  EXPECT_EQ(t.ID, 7);
  EXPECT_EQ(t.Creator, "c");
  EXPECT_EQ(t.Description, "");
  EXPECT_TRUE(platform::IsZero(t.UpdatedAt));
  EXPECT_TRUE(platform::IsZero(t.DeletedAt));
  EXPECT_TRUE(platform::IsZero(t.CreatedAt));
  // A default-constructed object must still convert, giving a task with id 0; the callers above
  // rely on this after a failed update.
  EXPECT_EQ(TaskConvertable{}.ExtractDomain().ID, 0);  // no row at all
}

}  // namespace
}  // namespace teambridge::controller::testing
