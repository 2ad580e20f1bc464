// The typed query layer: one operation per SQL statement of queries.sql, over any DBTX (the pool
// or a transaction). No logic of its own: errors are returned unchanged.
//
// Thread safety: no mutable state; an object over the pool may be shared by any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/time.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::storage::db {

struct NullString {
  std::string String;
  bool Valid = false;
};
struct NullInt32 {
  int32_t Int32 = 0;
  bool Valid = false;
};
struct NullTime {
  Timestamp Time = platform::kZeroTime;
  bool Valid = false;
};

inline NullString Text(std::string s) { return {std::move(s), true}; }
inline NullTime At(Timestamp t) { return {t, true}; }

struct Ticket {
  int32_t ID = 0;
  NullString Key, Channelid, ProjectGit, BuildGit, Folder;
  NullTime CreatedAt, DeletedAt, UpdatedAt;
  NullString Title;
};

struct Task {
  int32_t ID = 0;
  NullString Creator, CreatorLink, Messageid, Description, Assignee;
  NullTime CreatedAt, DeletedAt, UpdatedAt;
};

struct Appconfig {
  NullString TicketKey;
  NullInt32 TicketID;
};

struct CreateTicketParams {
  NullString Key, Channelid, Title;
};
struct InsertTaskParams {
  NullString Creator, CreatorLink, Description;
};
struct StartTaskParams {
  NullTime UpdatedAt;
  NullString Assignee, Messageid;
};
struct CloseTaskParams {
  NullTime DeletedAt;
  NullString Assignee, Messageid;
};
struct UpdateTaskWithMessageIDParams {
  NullString Messageid;
  int32_t ID = 0;
};
struct UpdateTicketProjectGitParams {
  NullString ProjectGit;
  NullTime UpdatedAt;
  NullString Channelid;
};
struct UpdateTicketBuildGitParams {
  NullString BuildGit;
  NullTime UpdatedAt;
  NullString Channelid;
};
struct UpdateTicketFolderParams {
  NullString Folder;
  NullTime UpdatedAt;
  NullString Channelid;
};

// A Telegram update that filed a task: the update id with the chat and message it carried.
struct TelegramUpdateKey {
  int64_t UpdateID = 0;
  int64_t ChatID = 0;
  int64_t MessageID = 0;
};
struct TelegramUpdateTask {
  Task Row;             // the task the update filed
  NullTime AnsweredAt;  // when the sender was answered; NULL until then
};
struct InsertTelegramUpdateParams {
  int64_t UpdateID = 0;
  int64_t ChatID = 0;
  int64_t MessageID = 0;
  int32_t TaskID = 0;
};
struct SetTelegramUpdateAnsweredParams {
  int64_t UpdateID = 0;
  int64_t ChatID = 0;
  int64_t MessageID = 0;
  NullTime AnsweredAt;
};

// A person's forum post filed as a task: the thread is the key.
struct InsertForumPostParams {
  std::string ThreadID;
  int32_t TaskID = 0;
};

using Context = std::stop_token;

class Queries {
 public:
  explicit Queries(platform::pg::DBTX& db) : db(db) {}

  // A new query object over `tx`; valid until the transaction ends.
  std::unique_ptr<Queries> WithTx(platform::pg::Tx& tx) const {
    return std::make_unique<Queries>(tx);
  }

  Result<Ticket> CreateTicket(Context ctx, const CreateTicketParams& arg);
  Result<Ticket> GetTicketByChannelID(Context ctx, const NullString& channelid);
  Result<Ticket> UpdateTicketProjectGit(Context ctx, const UpdateTicketProjectGitParams& arg);
  Result<Ticket> UpdateTicketBuildGit(Context ctx, const UpdateTicketBuildGitParams& arg);
  Result<Ticket> UpdateTicketFolder(Context ctx, const UpdateTicketFolderParams& arg);
  Result<Appconfig> SetNewConfig(Context ctx);
  Result<Task> InsertTask(Context ctx, const InsertTaskParams& arg);
  MaybeError UpdateTaskWithMessageID(Context ctx, const UpdateTaskWithMessageIDParams& arg);
  Result<Task> StartTask(Context ctx, const StartTaskParams& arg);
  Result<Task> CloseTask(Context ctx, const CloseTaskParams& arg);
  // Removes a task that never became visible; no row with that id is no error.
  MaybeError DeleteTask(Context ctx, int32_t id);

  // Handled Telegram updates.
  Result<TelegramUpdateTask> GetTelegramUpdateTask(Context ctx, const TelegramUpdateKey& arg);
  MaybeError InsertTelegramUpdate(Context ctx, const InsertTelegramUpdateParams& arg);
  MaybeError SetTelegramUpdateAnswered(Context ctx, const SetTelegramUpdateAnsweredParams& arg);

  // Forum posts filed as tasks. InsertForumPost fails with kAlreadyExists for a thread or a task
  // that has its post already.
  Result<Task> GetForumPostTask(Context ctx, const std::string& threadID);
  MaybeError InsertForumPost(Context ctx, const InsertForumPostParams& arg);
  Result<Task> GetTaskByMessageID(Context ctx, const NullString& messageid);

 private:
  platform::pg::DBTX& db;
};

inline std::unique_ptr<Queries> New(platform::pg::DBTX& db) {
  return std::make_unique<Queries>(db);
}

// The SQL texts, as sent; their one source is queries.sql.
namespace sql {
extern const std::string CloseTask, CreateTicket, DeleteTask, GetTicketByChannelID, InsertTask,
    SetNewConfig, StartTask, UpdateTaskWithMessageID, UpdateTicketBuildGit, UpdateTicketFolder,
    UpdateTicketProjectGit, GetTelegramUpdateTask, InsertTelegramUpdate, SetTelegramUpdateAnswered,
    GetForumPostTask, InsertForumPost, GetTaskByMessageID;
}

}  // namespace teambridge::storage::db
