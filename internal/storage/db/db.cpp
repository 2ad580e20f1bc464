/*
 * Runs the generated SQL statements and turns their rows into typed records. Each Queries method
 * passes its arguments as text parameters, in the order of the statement's placeholders, to
 * QueryRow or Exec. A returned row goes through scan, which lets a column function pull values
 * from a Scanner and hands out the record only if Done finds no error; an Exec result is reduced
 * to its error. Reading is by position, so a statement's column list and its column function must
 * change together.
 */
#include "internal/storage/db/db.hpp"

#include <charconv>

#include "platform/pg/timestamp.hpp"

namespace teambridge::storage::db {

// The blocks of queries.sql, generated at build time.
namespace sql {
#include "internal/storage/db/queries_sql.inc"
}  // namespace sql

namespace {

using platform::pg::Param;
using platform::pg::Params;
using platform::pg::Row;

// An invalid value is sent as NULL and a valid empty string as empty text, so the two stay
// distinct in the database.
Param param(const NullString& v) { return v.Valid ? Param(v.String) : std::nullopt; }
Param param(const NullTime& v) {
  return v.Valid ? Param(platform::pg::FormatTimestamp(v.Time)) : std::nullopt;
}
Param param(int32_t v) { return std::to_string(v); }
Param param(int64_t v) { return std::to_string(v); }

// Takes a zero-based index and reports it one-based: index 0 reads "cannot read column 1".
Error decodeError(size_t column, const std::string& why) {
  return Error(fmt::format("cannot read column {}: {}", column + 1, why), ErrorKind::kDecode);
}

// Reads a row column by column, in the order of the statement's column list; the first failure
// sticks and later reads are no-ops.
class Scanner {
 public:
  explicit Scanner(const Row& row) : row(row) {}

  // Reads through the nullable overload and then rejects NULL. The test of err keeps an earlier
  // reason from being overwritten, and also protects next - 1, which would wrap around if the row
  // had no columns at all.
  void Int(int32_t& out) {
    NullInt32 v;
    Int(v);
    if (!err && !v.Valid) err = decodeError(next - 1, "NULL in a non-nullable column");
    out = v.Int32;
  }
  void Int(NullInt32& out) {
    const std::optional<std::string>* v = take();
    // Two cases leave out as the caller made it: a failed scan (null pointer) and an SQL NULL
    // (empty optional). Only the first is an error.
    if (v == nullptr || !*v) return;
    int32_t n = 0;
    auto [end, ec] = std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
    // The whole text must be consumed: "12a" parses as 12 but stops at "a", and "2147483648" is
    // out of range, so both are errors.
    if (ec != std::errc() || end != (*v)->data() + (*v)->size()) {
      err = decodeError(next - 1, "not a 32-bit integer");
      return;
    }
    out = {n, true};
  }
  void Text(NullString& out) {
    const std::optional<std::string>* v = take();
    if (v != nullptr && *v) out = {**v, true};
  }
  void Time(NullTime& out) {
    const std::optional<std::string>* v = take();
    if (v == nullptr || !*v) return;
    auto t = platform::pg::ParseTimestamp(**v);
    if (!t) {
      // take() has already moved next on, so the column just read is next - 1.
      err = decodeError(next - 1, t.error().message);
      return;
    }
    out = {*t, true};
  }

  MaybeError Done() {
    // Catches a row with more columns than were read, for example "expected 10 columns, got 11"
    // for a ticket. A row that is too short has already failed in take() as "missing".
    if (!err && next != row.values.size()) {
      err = Error(fmt::format("expected {} columns, got {}", next, row.values.size()),
                  ErrorKind::kDecode);
    }
    return err;
  }

 private:
  // Gives the next column and advances, or null once an error is set. The pointer refers into the
  // row, so nothing is copied.
  const std::optional<std::string>* take() {
    if (err) return nullptr;
    if (next >= row.values.size()) {
      err = decodeError(next, "missing");
      return nullptr;
    }
    return &row.values[next++];
  }

  // Held by reference: the row must outlive the Scanner, as it does in scan.
  const Row& row;
  // Index of the next column to read and, at the end, the number of columns read, which Done
  // compares with the row's size.
  size_t next = 0;
  MaybeError err;
};

// One row read by `columns`, or the statement's or the first column's error.
template <class T, class F>
Result<T> scan(const Result<Row>& row, F&& columns) {
  if (!row) return Fail(row.error());
  T out;
  Scanner s(*row);
  columns(s, out);
  // A partly filled record is dropped here; the caller gets the error alone.
  if (auto err = s.Done()) return Fail(*err);
  return out;
}

// Ten columns in this order, with Title last. Two neighbouring text columns that trade places
// would still scan without an error, since only types and the column count are checked.
void scanTicketColumns(Scanner& s, Ticket& t) {
  s.Int(t.ID);
  s.Text(t.Key);
  s.Text(t.Channelid);
  s.Text(t.ProjectGit);
  s.Text(t.BuildGit);
  s.Text(t.Folder);
  s.Time(t.CreatedAt);
  s.Time(t.DeletedAt);
  s.Time(t.UpdatedAt);
  s.Text(t.Title);
}

// Nine columns, shared by the plain task statements and by GetTelegramUpdateTask, so a change here
// affects them all.
void scanTaskColumns(Scanner& s, Task& t) {
  s.Int(t.ID);
  s.Text(t.Creator);
  s.Text(t.CreatorLink);
  s.Text(t.Messageid);
  s.Text(t.Description);
  s.Text(t.Assignee);
  s.Time(t.CreatedAt);
  s.Time(t.DeletedAt);
  s.Time(t.UpdatedAt);
}

Result<Ticket> scanTicket(const Result<Row>& row) { return scan<Ticket>(row, scanTicketColumns); }
Result<Task> scanTask(const Result<Row>& row) { return scan<Task>(row, scanTaskColumns); }

// A statement whose row count nobody reads: its error only.
MaybeError errorOf(const Result<int64_t>& n) {
  if (!n) return n.error();
  return std::nullopt;
}

}  // namespace

Result<Ticket> Queries::CreateTicket(Context ctx, const CreateTicketParams& arg) {
  return scanTicket(db.QueryRow(ctx, sql::CreateTicket,
                                {param(arg.Key), param(arg.Channelid), param(arg.Title)}));
}

Result<Ticket> Queries::GetTicketByChannelID(Context ctx, const NullString& channelid) {
  return scanTicket(db.QueryRow(ctx, sql::GetTicketByChannelID, {param(channelid)}));
}

// The three ticket updates bind alike: the new value, then UpdatedAt, then Channelid.
Result<Ticket> Queries::UpdateTicketProjectGit(Context ctx,
                                               const UpdateTicketProjectGitParams& arg) {
  return scanTicket(
      db.QueryRow(ctx, sql::UpdateTicketProjectGit,
                  {param(arg.ProjectGit), param(arg.UpdatedAt), param(arg.Channelid)}));
}

Result<Ticket> Queries::UpdateTicketBuildGit(Context ctx, const UpdateTicketBuildGitParams& arg) {
  return scanTicket(db.QueryRow(ctx, sql::UpdateTicketBuildGit,
                                {param(arg.BuildGit), param(arg.UpdatedAt), param(arg.Channelid)}));
}

Result<Ticket> Queries::UpdateTicketFolder(Context ctx, const UpdateTicketFolderParams& arg) {
  return scanTicket(db.QueryRow(ctx, sql::UpdateTicketFolder,
                                {param(arg.Folder), param(arg.UpdatedAt), param(arg.Channelid)}));
}

Result<Appconfig> Queries::SetNewConfig(Context ctx) {
  return scan<Appconfig>(db.QueryRow(ctx, sql::SetNewConfig, {}), [](Scanner& s, Appconfig& c) {
    // The key comes first, so an unreadable TicketID is reported as column 2.
    s.Text(c.TicketKey);
    s.Int(c.TicketID);
  });
}

Result<Task> Queries::InsertTask(Context ctx, const InsertTaskParams& arg) {
  return scanTask(db.QueryRow(
      ctx, sql::InsertTask, {param(arg.Creator), param(arg.CreatorLink), param(arg.Description)}));
}

MaybeError Queries::UpdateTaskWithMessageID(Context ctx, const UpdateTaskWithMessageIDParams& arg) {
  return errorOf(db.Exec(ctx, sql::UpdateTaskWithMessageID, {param(arg.Messageid), param(arg.ID)}));
}

MaybeError Queries::DeleteTask(Context ctx, int32_t id) {
  // errorOf drops the row count, so a count of zero is reported as success too.
  return errorOf(db.Exec(ctx, sql::DeleteTask, {param(id)}));
}

Result<Task> Queries::StartTask(Context ctx, const StartTaskParams& arg) {
  return scanTask(db.QueryRow(ctx, sql::StartTask,
                              {param(arg.UpdatedAt), param(arg.Assignee), param(arg.Messageid)}));
}

// Binds DeletedAt where StartTask binds UpdatedAt; the other two parameters are the same.
Result<Task> Queries::CloseTask(Context ctx, const CloseTaskParams& arg) {
  return scanTask(db.QueryRow(ctx, sql::CloseTask,
                              {param(arg.DeletedAt), param(arg.Assignee), param(arg.Messageid)}));
}

Result<TelegramUpdateTask> Queries::GetTelegramUpdateTask(Context ctx,
                                                          const TelegramUpdateKey& arg) {
  return scan<TelegramUpdateTask>(
      db.QueryRow(ctx, sql::GetTelegramUpdateTask,
                  {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID)}),
      [](Scanner& s, TelegramUpdateTask& r) {
        // The statement must list the nine task columns first and the answer time as the tenth.
        scanTaskColumns(s, r.Row);
        s.Time(r.AnsweredAt);
      });
}

// UpdateID, ChatID and MessageID lead the parameters in all three Telegram update methods, and the
// method's own value follows.
MaybeError Queries::InsertTelegramUpdate(Context ctx, const InsertTelegramUpdateParams& arg) {
  return errorOf(
      db.Exec(ctx, sql::InsertTelegramUpdate,
              {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID), param(arg.TaskID)}));
}

MaybeError Queries::SetTelegramUpdateAnswered(Context ctx,
                                              const SetTelegramUpdateAnsweredParams& arg) {
  return errorOf(db.Exec(
      ctx, sql::SetTelegramUpdateAnswered,
      {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID), param(arg.AnsweredAt)}));
}

Result<Task> Queries::GetForumPostTask(Context ctx, const std::string& threadID) {
  // A plain string is wrapped directly, so the thread id is never sent as NULL, not even when
  // empty.
  return scanTask(db.QueryRow(ctx, sql::GetForumPostTask, {Param(threadID)}));
}

MaybeError Queries::InsertForumPost(Context ctx, const InsertForumPostParams& arg) {
  return errorOf(
      db.Exec(ctx, sql::InsertForumPost, {Param(arg.ThreadID), param(arg.TaskID)}));
}

Result<Task> Queries::GetTaskByMessageID(Context ctx, const NullString& messageid) {
  return scanTask(db.QueryRow(ctx, sql::GetTaskByMessageID, {param(messageid)}));
}

}  // namespace teambridge::storage::db
