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

Param param(const NullString& v) { return v.Valid ? Param(v.String) : std::nullopt; }
Param param(const NullTime& v) {
  return v.Valid ? Param(platform::pg::FormatTimestamp(v.Time)) : std::nullopt;
}
Param param(int32_t v) { return std::to_string(v); }
Param param(int64_t v) { return std::to_string(v); }

Error decodeError(size_t column, const std::string& why) {
  return Error(fmt::format("cannot read column {}: {}", column + 1, why), ErrorKind::kDecode);
}

// Reads a row column by column, in the order of the statement's column list; the first failure
// sticks and later reads are no-ops.
class Scanner {
 public:
  explicit Scanner(const Row& row) : row(row) {}

  void Int(int32_t& out) {
    NullInt32 v;
    Int(v);
    if (!err && !v.Valid) err = decodeError(next - 1, "NULL in a non-nullable column");
    out = v.Int32;
  }
  void Int(NullInt32& out) {
    const std::optional<std::string>* v = take();
    if (v == nullptr || !*v) return;
    int32_t n = 0;
    auto [end, ec] = std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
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
      err = decodeError(next - 1, t.error().message);
      return;
    }
    out = {*t, true};
  }

  MaybeError Done() {
    if (!err && next != row.values.size()) {
      err = Error(fmt::format("expected {} columns, got {}", next, row.values.size()),
                  ErrorKind::kDecode);
    }
    return err;
  }

 private:
  const std::optional<std::string>* take() {
    if (err) return nullptr;
    if (next >= row.values.size()) {
      err = decodeError(next, "missing");
      return nullptr;
    }
    return &row.values[next++];
  }

  const Row& row;
  size_t next = 0;
  MaybeError err;
};

Result<Ticket> scanTicket(const Result<Row>& row) {
  if (!row) return Fail(row.error());
  Ticket t;
  Scanner s(*row);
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
  if (auto err = s.Done()) return Fail(*err);
  return t;
}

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

Result<Task> scanTask(const Result<Row>& row) {
  if (!row) return Fail(row.error());
  Task t;
  Scanner s(*row);
  scanTaskColumns(s, t);
  if (auto err = s.Done()) return Fail(*err);
  return t;
}

}  // namespace

Result<Ticket> Queries::CreateTicket(Context ctx, const CreateTicketParams& arg) {
  return scanTicket(db.QueryRow(ctx, sql::CreateTicket,
                                {param(arg.Key), param(arg.Channelid), param(arg.Title)}));
}

Result<Ticket> Queries::GetTicketByChannelID(Context ctx, const NullString& channelid) {
  return scanTicket(db.QueryRow(ctx, sql::GetTicketByChannelID, {param(channelid)}));
}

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
  auto row = db.QueryRow(ctx, sql::SetNewConfig, {});
  if (!row) return Fail(row.error());
  Appconfig c;
  Scanner s(*row);
  s.Text(c.TicketKey);
  s.Int(c.TicketID);
  if (auto err = s.Done()) return Fail(*err);
  return c;
}

Result<Task> Queries::InsertTask(Context ctx, const InsertTaskParams& arg) {
  return scanTask(db.QueryRow(
      ctx, sql::InsertTask, {param(arg.Creator), param(arg.CreatorLink), param(arg.Description)}));
}

MaybeError Queries::UpdateTaskWithMessageID(Context ctx, const UpdateTaskWithMessageIDParams& arg) {
  auto n = db.Exec(ctx, sql::UpdateTaskWithMessageID, {param(arg.Messageid), param(arg.ID)});
  if (!n) return n.error();
  return std::nullopt;
}

MaybeError Queries::DeleteTask(Context ctx, int32_t id) {
  auto n = db.Exec(ctx, sql::DeleteTask, {param(id)});
  if (!n) return n.error();
  return std::nullopt;
}

Result<Task> Queries::StartTask(Context ctx, const StartTaskParams& arg) {
  return scanTask(db.QueryRow(ctx, sql::StartTask,
                              {param(arg.UpdatedAt), param(arg.Assignee), param(arg.Messageid)}));
}

Result<Task> Queries::CloseTask(Context ctx, const CloseTaskParams& arg) {
  return scanTask(db.QueryRow(ctx, sql::CloseTask,
                              {param(arg.DeletedAt), param(arg.Assignee), param(arg.Messageid)}));
}

Result<TelegramUpdateTask> Queries::GetTelegramUpdateTask(Context ctx,
                                                          const TelegramUpdateKey& arg) {
  auto row = db.QueryRow(ctx, sql::GetTelegramUpdateTask,
                         {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID)});
  if (!row) return Fail(row.error());
  TelegramUpdateTask r;
  Scanner s(*row);
  scanTaskColumns(s, r.Row);
  s.Time(r.AnsweredAt);
  if (auto err = s.Done()) return Fail(*err);
  return r;
}

MaybeError Queries::InsertTelegramUpdate(Context ctx, const InsertTelegramUpdateParams& arg) {
  auto n =
      db.Exec(ctx, sql::InsertTelegramUpdate,
              {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID), param(arg.TaskID)});
  if (!n) return n.error();
  return std::nullopt;
}

MaybeError Queries::SetTelegramUpdateAnswered(Context ctx,
                                              const SetTelegramUpdateAnsweredParams& arg) {
  auto n = db.Exec(
      ctx, sql::SetTelegramUpdateAnswered,
      {param(arg.UpdateID), param(arg.ChatID), param(arg.MessageID), param(arg.AnsweredAt)});
  if (!n) return n.error();
  return std::nullopt;
}

}  // namespace teambridge::storage::db
