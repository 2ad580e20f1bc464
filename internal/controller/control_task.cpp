#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/controller/controller.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/core/log.hpp"

namespace teambridge::controller {

using storage::db::At;
using storage::db::Text;

domain::Task TaskConvertable::ExtractDomain() const {
  domain::Task t;
  if (Task == nullptr) return t;
  const storage::db::Task& r = *Task;
  t.ID = r.ID;
  t.Description = r.Description.String;
  t.Creator = r.Creator.String;
  t.CreatorLink = r.CreatorLink.String;
  t.Assignee = r.Assignee.String;
  t.CreatedAt = r.CreatedAt.Valid ? r.CreatedAt.Time : platform::kZeroTime;
  t.DeletedAt = r.DeletedAt.Valid ? r.DeletedAt.Time : platform::kZeroTime;
  t.UpdatedAt = r.UpdatedAt.Valid ? r.UpdatedAt.Time : platform::kZeroTime;
  return t;
}

TaskConvertable newConvertable(storage::db::Task row) {
  return TaskConvertable{std::make_shared<storage::db::Task>(std::move(row))};
}

Result<std::shared_ptr<domain::Task>> WorkflowController::WriteTaskToDB(const domain::Task& t) {
  auto row = q->InsertTask(kRunToEnd, {Text(t.Creator), Text(t.CreatorLink), Text(t.Description)});
  if (!row) return Fail(Wrapf(row.error(), "unable to create task at the db: {}"));
  return std::make_shared<domain::Task>(newConvertable(std::move(*row)).ExtractDomain());
}

TaskResult WorkflowController::FileTask(ITaskForum& forum, const domain::Task& t) {
  auto stored = WriteTaskToDB(t);
  if (!stored) return {nullptr, stored.error(), false, FilingStep::kStore};
  return postTask(forum, *stored, false);
}

Result<std::shared_ptr<storage::db::Task>> WorkflowController::PostTask(Context ctx,
                                                                       const std::string& thread) {
  auto row = q->GetForumPostTask(ctx, thread);
  if (row) return std::make_shared<storage::db::Task>(std::move(*row));
  if (row.error().Is(ErrorKind::kNoRows)) return std::shared_ptr<storage::db::Task>();
  return Fail(row.error());
}

Result<std::shared_ptr<storage::db::Task>> WorkflowController::postRow(
    ITaskForum& forum, const ForumPost& p, bool& stored, std::optional<std::string>& seen) {
  // Twice at most: a second pass only follows a concurrent run for the same thread.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto prior = PostTask(kRunToEnd, p.Thread);
    if (!prior || *prior != nullptr || p.New == nullptr) return prior;

    if (p.Adopt && attempt == 0) {
      auto found = forum.FindTaskMessage(p.Thread);
      if (!found) return Fail(found.error());
      seen = *found;
      if (seen) {
        auto legacy = q->GetTaskByMessageID(kRunToEnd, Text(*seen));
        if (legacy) {
          MaybeError err = q->InsertForumPost(kRunToEnd, {p.Thread, legacy->ID});
          if (!err) return std::make_shared<storage::db::Task>(std::move(*legacy));
          if (err->Is(ErrorKind::kAlreadyExists)) continue;
          return Fail(*err);
        }
        if (!legacy.error().Is(ErrorKind::kNoRows)) return Fail(legacy.error());
      }
    }

    // The key is committed with the row or not at all: a commit the bot gave up waiting for
    // that lands later leaves a row the next pass finds by the thread.
    auto tx = pool->Begin(kRunToEnd);
    if (!tx) return Fail(tx.error());
    auto qtx = q->WithTx(**tx);
    auto row = qtx->InsertTask(
        kRunToEnd, {Text(p.New->Creator), Text(p.New->CreatorLink), Text(p.New->Description)});
    if (!row) return Fail(row.error());
    MaybeError err = qtx->InsertForumPost(kRunToEnd, {p.Thread, row->ID});
    if (!err) err = (*tx)->Commit();
    if (!err) {
      stored = true;
      return std::make_shared<storage::db::Task>(std::move(*row));
    }
    if (!err->Is(ErrorKind::kAlreadyExists)) return Fail(*err);
  }
  return Fail(Error("the post was filed concurrently"));
}

TaskResult WorkflowController::FilePost(ITaskForum& forum, const ForumPost& p) {
  bool stored = false;
  std::optional<std::string> seen;
  auto row = postRow(forum, p, stored, seen);
  if (!row) {
    return {nullptr, Wrapf(row.error(), "unable to create task at the db: {}"), false,
            FilingStep::kStore};
  }
  if (*row == nullptr) return {};
  auto task = std::make_shared<domain::Task>(newConvertable(**row).ExtractDomain());

  if (!(*row)->Messageid.Valid) {
    // A filing cut off after posting the task message left it in the thread: it is adopted.
    std::optional<std::string> message = seen;
    if (!stored && !message) {
      auto found = forum.FindTaskMessage(p.Thread);
      if (!found) return {task, found.error(), false, FilingStep::kPost};
      message = *found;
    }
    if (!message) {
      auto sent = forum.PostTaskMessage(p.Thread, task->Description, VariantBButtons());
      if (!sent) {
        // Refused for good: no message of the task's is in the thread, so the row goes, and
        // nothing shows the post as filed. A passing failure keeps it for the next try.
        if (sent.error().Retryable()) return {task, sent.error(), false, FilingStep::kPost};
        if (auto err = DeleteTask(kRunToEnd, task->ID)) {
          platform::log::Printf("unable to remove task {} that was not posted: {}", task->ID,
                                *err);
          return {task, sent.error(), false, FilingStep::kPost};
        }
        return {nullptr, sent.error(), false, FilingStep::kPost};
      }
      message = *sent;
    }
    if (auto err = UpdateTasksMessageID(kRunToEnd, *message, task->ID)) {
      return {task, *err, false, FilingStep::kRecord};
    }
  }

  // The person's post keeps its own name and tags until the task message is there.
  const std::string title = ThreadName(task->ID, task->Creator);
  if (p.Name == title) {
    TaskResult done{task, std::nullopt};
    done.Complete = (*row)->Messageid.Valid;
    return done;
  }
  {
    if (auto err = forum.EditTaskThread(p.Thread, title, domain::NewTaskState())) {
      return {task, *err, false, FilingStep::kRename};
    }
  }
  return {task, std::nullopt};
}

namespace {

// The errors of a task from outside the forum, as its sender's side words them.
TaskResult outsideWording(TaskResult r) {
  if (r.Failed == FilingStep::kStore) r.Err = Wrapf(*r.Err, "unable to create task at the db: {}");
  if (r.Failed == FilingStep::kRecord) {
    r.Err = Wrapf(*r.Err, "unable to set discord message to task: {}");
  }
  return r;
}

constexpr const char* kNoForum = "unable to create discord session: no task forum";

}  // namespace

TaskResult WorkflowController::InitTask(const domain::Task& t) {
  if (auto tooLong = CheckTaskPostA(t)) return {nullptr, tooLong};
  if (forum == nullptr) return {nullptr, Error(kNoForum)};
  return outsideWording(FileTask(*forum, t));
}

TaskResult WorkflowController::InitTaskOnce(Context ctx, const UpdateKey& from,
                                            const domain::Task& t) {
  if (auto tooLong = CheckTaskPostA(t)) return {nullptr, tooLong};
  if (forum == nullptr) return {nullptr, Error(kNoForum)};
  auto dbError = [](const Error& e) {
    return TaskResult{nullptr, Wrapf(Wrapf(e, "unable to create task at the db: {}"),
                                     "unable to create task at the db: {}")};
  };
  // Twice at most: a second pass only follows a concurrent run of the same update.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto prior = q->GetTelegramUpdateTask(ctx, from);
    if (prior) {
      auto task = std::make_shared<domain::Task>(newConvertable(prior->Row).ExtractDomain());
      if (prior->Row.Messageid.Valid) return {task, std::nullopt, prior->AnsweredAt.Valid};
      return postOutsideTask(task, true);
    }
    if (!prior.error().Is(ErrorKind::kNoRows)) return dbError(prior.error());

    auto tx = pool->Begin(ctx);
    if (!tx) return dbError(tx.error());
    auto qtx = q->WithTx(**tx);
    auto row = qtx->InsertTask(ctx, {Text(t.Creator), Text(t.CreatorLink), Text(t.Description)});
    if (!row) return dbError(row.error());
    MaybeError err =
        qtx->InsertTelegramUpdate(ctx, {from.UpdateID, from.ChatID, from.MessageID, row->ID});
    if (!err) err = (*tx)->Commit();
    if (!err) {
      return postOutsideTask(
          std::make_shared<domain::Task>(newConvertable(std::move(*row)).ExtractDomain()), false);
    }
    if (!err->Is(ErrorKind::kAlreadyExists)) return dbError(*err);
  }
  return dbError(Error("the update was filed concurrently"));
}

MaybeError WorkflowController::TaskAnswered(Context ctx, const UpdateKey& from) {
  return q->SetTelegramUpdateAnswered(
      ctx, {from.UpdateID, from.ChatID, from.MessageID, At(platform::Now())});
}

TaskResult WorkflowController::postOutsideTask(std::shared_ptr<domain::Task> task, bool findFirst) {
  return outsideWording(postTask(*forum, std::move(task), findFirst));
}

TaskResult WorkflowController::postTask(ITaskForum& forum, std::shared_ptr<domain::Task> task,
                                        bool findFirst) {
  const std::string title = ThreadName(task->ID, task->Creator);
  Result<std::string> message = forum.PostTaskThread(
      {title, task->DiscordMessage(domain::NewTaskState()), domain::NewTaskState(),
       VariantAButtons()},
      findFirst);
  if (!message) {
    // Nothing was posted: the row goes, so that nothing shows the task as filed. A row from an
    // earlier run may have its post already, so it stays.
    if (findFirst) return {task, message.error(), false, FilingStep::kPost};
    if (auto err = DeleteTask(kRunToEnd, task->ID)) {
      platform::log::Printf("unable to remove task {} that was not posted: {}", task->ID, *err);
      return {task, message.error(), false, FilingStep::kPost};
    }
    return {nullptr, message.error(), false, FilingStep::kPost};
  }

  if (auto err = UpdateTasksMessageID(kRunToEnd, *message, task->ID)) {
    return {task, *err, false, FilingStep::kRecord};
  }
  return {task, std::nullopt};
}

MaybeError WorkflowController::UpdateTasksMessageID(Context ctx, const std::string& msgID,
                                                    int32_t taskID) {
  return q->UpdateTaskWithMessageID(ctx, {Text(msgID), taskID});
}

MaybeError WorkflowController::DeleteTask(Context ctx, int32_t taskID) {
  return q->DeleteTask(ctx, taskID);
}

TaskUpdate WorkflowController::UpdateTask(const std::string& messageId, int opt,
                                          const std::string& assignee) {
  Result<storage::db::Task> row = Fail(Error());
  switch (opt) {
    case 0:
      row = q->StartTask(kRunToEnd, {At(platform::Now()), Text(assignee), Text(messageId)});
      break;
    case 1:
      row = q->CloseTask(kRunToEnd, {At(platform::Now()), Text(assignee), Text(messageId)});
      break;
    default:
      return {newConvertable({}), std::nullopt};
  }
  if (!row) return {newConvertable({}), row.error()};
  return {newConvertable(std::move(*row)), std::nullopt};
}

}  // namespace teambridge::controller
