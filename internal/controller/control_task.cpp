#include <fmt/format.h>

#include <exception>
#include <string>

#include "internal/controller/controller.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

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
  auto row =
      q->InsertTask(std::stop_token(), {Text(t.Creator), Text(t.CreatorLink), Text(t.Description)});
  if (!row) return Fail(Wrapf(row.error(), "unable to create task at the db: {}"));
  return std::make_shared<domain::Task>(newConvertable(std::move(*row)).ExtractDomain());
}

namespace {

// A REST-only client for one post: no gateway session, so filing a task costs no IDENTIFY and
// leaves no connection behind. Released when the caller's scope ends.
Result<std::unique_ptr<platform::discord::Rest>> newDiscordClient(const domain::DiscordConfig& c) {
  if (c.Token.empty()) return Fail(Error("no bot token configured"));
  try {
    platform::discord::RestOptions opts;
    opts.baseURL = c.APIURL;
    return std::make_unique<platform::discord::Rest>(c.Token, std::move(opts));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

TaskResult WorkflowController::InitTask(const domain::Task& t) {
  if (auto tooLong = CheckTaskPostA(t)) return {nullptr, tooLong};
  auto stored = WriteTaskToDB(t);
  if (!stored) return {nullptr, Wrapf(stored.error(), "unable to create task at the db: {}")};
  return postTask(*stored, false);
}

TaskResult WorkflowController::InitTaskOnce(Context ctx, const UpdateKey& from,
                                            const domain::Task& t) {
  if (auto tooLong = CheckTaskPostA(t)) return {nullptr, tooLong};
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
      return postTask(task, true);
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
      return postTask(
          std::make_shared<domain::Task>(newConvertable(std::move(*row)).ExtractDomain()), false);
    }
    if (!err->Is(ErrorKind::kUniqueViolation)) return dbError(*err);
  }
  return dbError(Error("the update was filed concurrently"));
}

MaybeError WorkflowController::TaskAnswered(Context ctx, const UpdateKey& from) {
  return q->SetTelegramUpdateAnswered(
      ctx, {from.UpdateID, from.ChatID, from.MessageID, At(platform::Now())});
}

TaskResult WorkflowController::postTask(std::shared_ptr<domain::Task> task, bool findFirst) {
  // Nothing was posted: the row goes, so that nothing shows the task as filed. A row from an
  // earlier run may have its post already, so it stays.
  auto unposted = [&](const Error& e, fmt::format_string<const std::string&> f) -> TaskResult {
    if (findFirst) return {task, Wrapf(e, f)};
    if (auto err = DeleteTask(std::stop_token(), task->ID)) {
      platform::log::Printf("unable to remove task {} that was not posted: {}", task->ID, *err);
      return {task, Wrapf(e, f)};
    }
    return {nullptr, Wrapf(e, f)};
  };

  auto client = newDiscordClient(conf.Discord);
  if (!client) return unposted(client.error(), "unable to create discord session: {}");
  platform::discord::Rest& rest = **client;

  // The token is checked before anything is posted, as opening a session would.
  auto me = rest.CurrentUser();
  if (!me) return unposted(me.error(), "cannot open the session: {}");

  const std::string name = ThreadName(task->ID, task->Creator);
  if (findFirst) {
    // A post whose reply was lost (the process died waiting) exists without its message id; while
    // that cannot be ruled out, the row stays.
    auto forum = rest.Channel(conf.Discord.IsTaskForum);
    if (!forum) return {task, Wrapf(forum.error(), "unable to update channel: {}")};
    auto active = rest.GuildActiveThreads(forum->guild_id);
    if (!active) return {task, Wrapf(active.error(), "unable to update channel: {}")};
    for (const auto& th : *active) {
      if (th.parent_id == forum->id && th.owner_id == me->id && th.name == name) {
        if (auto err = UpdateTasksMessageID(std::stop_token(), th.id, task->ID)) {
          return {task, Wrapf(*err, "unable to set discord message to task: {}")};
        }
        return {task, std::nullopt};
      }
    }
  }

  std::vector<platform::discord::Snowflake> tags;
  // Before the forum's tags are known there is no id to apply; an empty one would be refused.
  if (auto tag = conf.Discord.Tags[domain::NewTaskState()]; !tag.empty()) tags.push_back(tag);

  auto thread = rest.ForumThreadStart(conf.Discord.IsTaskForum, name, tags, TaskMessageA(*task));
  if (!thread) return unposted(thread.error(), "unable to update channel: {}");

  if (auto err = UpdateTasksMessageID(std::stop_token(), thread->id, task->ID)) {
    return {task, Wrapf(*err, "unable to set discord message to task: {}")};
  }
  return {task, std::nullopt};
}

MaybeError WorkflowController::UpdateTasksMessageID(Context, const std::string& msgID,
                                                    int32_t taskID) {
  return q->UpdateTaskWithMessageID(std::stop_token(), {Text(msgID), taskID});
}

MaybeError WorkflowController::DeleteTask(Context ctx, int32_t taskID) {
  return q->DeleteTask(ctx, taskID);
}

std::pair<TaskConvertable, MaybeError> WorkflowController::UpdateTask(const std::string& messageId,
                                                                      int opt,
                                                                      const std::string& assignee) {
  Result<storage::db::Task> row = Fail(Error());
  switch (opt) {
    case 0:
      row = q->StartTask(std::stop_token(), {At(platform::Now()), Text(assignee), Text(messageId)});
      break;
    case 1:
      row = q->CloseTask(std::stop_token(), {At(platform::Now()), Text(assignee), Text(messageId)});
      break;
    default:
      return {newConvertable({}), std::nullopt};
  }
  if (!row) return {newConvertable({}), row.error()};
  return {newConvertable(std::move(*row)), std::nullopt};
}

}  // namespace teambridge::controller
