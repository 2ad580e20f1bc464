// The WorkflowController: the use cases behind both front ends. Projects, provisioning and tasks.
//
// Thread safety: holds no mutable state; any number of handler tasks may call it at once.
// Failure: operations return errors (or a ProjectResponse carrying one); nothing throws.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/domain/models.hpp"
#include "internal/storage/db/db.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::controller {

using Context = std::stop_token;

// The token of the use cases that run to their end once started, never stopped: the Discord
// commands, whose handlers shutdown waits for.
inline const Context kRunToEnd{};

struct ProjectResponse {
  std::shared_ptr<domain::Project> Project;  // may be null
  MaybeError Message;                        // may be null
};

struct GitRequest {
  std::string ChannelID;
  std::string InsertedName;
  bool IsBuildGit = false;
};

struct FolderRequest {
  std::string ChannelID;
  std::string InsertedName;
};

// The refusal of a name whose slug is empty (no Latin letters or digits): nothing is created.
// Its kind is kInvalidInput.
Error NoSlugName();

// A stored task row; ExtractDomain gives the domain task.
class TaskConvertable {
 public:
  std::shared_ptr<storage::db::Task> Task;  // empty row when the query failed
  domain::Task ExtractDomain() const;
};

// Domain result of a stored task: the task (absent when nothing was stored) and the error of the
// step that failed, both at once where a later step failed after the insert.
struct TaskResult {
  std::shared_ptr<domain::Task> Task;
  MaybeError Err;
  bool Answered = false;  // a repeated update whose sender was already answered
};

// The Telegram update a task is filed from, by which a repeated delivery is known.
using UpdateKey = storage::db::TelegramUpdateKey;

class WorkflowController {
 public:
  WorkflowController(std::shared_ptr<adapters::IGit> git, std::shared_ptr<adapters::ICloud> cloud,
                     std::shared_ptr<adapters::ICoda> coda,
                     std::shared_ptr<platform::pg::Pool> pool, domain::Config& conf);

  std::shared_ptr<adapters::IGit> IGit;
  std::shared_ptr<adapters::ICloud> ICloud;
  std::shared_ptr<adapters::ICoda> ICoda;

  // Projects and provisioning run to their end once started (see kRunToEnd).
  Result<std::shared_ptr<domain::Project>> ProjectCreate(domain::Project p);
  // A null project and no error when the channel is no project.
  Result<std::shared_ptr<domain::Project>> GetProjectByChannelID(const std::string& id);
  Result<std::shared_ptr<domain::Project>> InitProjectInChannel(const std::string& channelID,
                                                                const std::string& key);

  std::shared_ptr<ProjectResponse> CreateGit(const GitRequest& req);
  std::shared_ptr<ProjectResponse> CreateFolder(const FolderRequest& req);
  Result<std::string> CreateCoda(const std::string& guildID, const std::string& chanID);

  // Tasks.
  Result<std::shared_ptr<domain::Task>> WriteTaskToDB(const domain::Task& t);
  // Refuses a task Discord would refuse before storing it; a post Discord refuses after the
  // insert takes its row away again (Task is then null).
  TaskResult InitTask(const domain::Task& t);
  // InitTask for a Telegram update, safe to repeat: the task row and the update are stored in one
  // transaction; an update seen before gives its stored task, and a task whose forum post is
  // missing gets it then (a post made before a crash is found, not made twice).
  TaskResult InitTaskOnce(Context ctx, const UpdateKey& from, const domain::Task& t);
  // Records that the sender of `from` got the answer, so that a repeat is not answered again.
  MaybeError TaskAnswered(Context ctx, const UpdateKey& from);
  MaybeError UpdateTasksMessageID(Context ctx, const std::string& msgID, int32_t taskID);
  // Removes a stored task whose post Discord refused, so that no row looks filed without a post.
  MaybeError DeleteTask(Context ctx, int32_t taskID);
  // opt 0 start, 1 close; any other runs nothing. Always returns a wrapper (empty on failure).
  std::pair<TaskConvertable, MaybeError> UpdateTask(const std::string& messageId, int opt,
                                                    const std::string& assignee);

 private:
  // The forum post of a stored task and its message id; with `findFirst` a post made earlier
  // for the task is taken instead of a new one.
  TaskResult postTask(std::shared_ptr<domain::Task> task, bool findFirst);
  std::shared_ptr<ProjectResponse> createGitForExistingProject(const GitRequest& req,
                                                               const domain::Project& p);

  std::shared_ptr<platform::pg::Pool> pool;
  std::unique_ptr<storage::db::Queries> q;
  domain::Config& conf;
  std::string discordWebURL;  // Discord web client, for channel links
};

std::shared_ptr<WorkflowController> NewApp(std::shared_ptr<adapters::IGit> git,
                                           std::shared_ptr<adapters::ICloud> cloud,
                                           std::shared_ptr<adapters::ICoda> coda,
                                           std::shared_ptr<platform::pg::Pool> pool,
                                           domain::Config& conf);

TaskConvertable newConvertable(storage::db::Task row);

}  // namespace teambridge::controller
