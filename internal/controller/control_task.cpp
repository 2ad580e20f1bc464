#include <string>

#include "internal/controller/controller.hpp"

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

MaybeError WorkflowController::UpdateTasksMessageID(Context, const std::string& msgID,
                                                    int32_t taskID) {
  return q->UpdateTaskWithMessageID(std::stop_token(), {Text(msgID), taskID});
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
