// The WorkflowController: the use cases behind both front ends. Projects, provisioning and tasks.
//
// Thread safety: holds no mutable state; any number of handler tasks may call it at once.
// Failure: operations return Result or MaybeError; where a result and a problem come at once they
// return a record with both (ProjectResponse, TaskResult, TaskUpdate). Nothing throws.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/controller/task_forum.hpp"
#include "internal/domain/config.hpp"
#include "internal/domain/models.hpp"
#include "internal/storage/db/db.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::controller {

using Context = std::stop_token;

// The token of the use cases that run to their end once started, never stopped: the Discord
// commands, whose handlers shutdown waits for, and the steps of filing or moving a task, which
// must not leave a row without its post.
inline const Context kRunToEnd{};

// The answer of a provisioning operation: the project to show and the problem to report; either
// or both may be set.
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

// The step of filing a task that failed: storing the row (with its key), posting or finding its
// task message, recording that message's id, renaming and tagging a person's post.
enum class FilingStep { kNone, kStore, kPost, kRecord, kRename };

// Domain result of a stored task: the task (absent when nothing was stored) and the error of the
// step that failed, both at once where a later step failed after the insert.
struct TaskResult {
  std::shared_ptr<domain::Task> Task;
  MaybeError Err;
  bool Answered = false;  // a repeated update whose sender was already answered
  FilingStep Failed = FilingStep::kNone;
  bool Complete = false;  // FilePost: the post was filed before, nothing was left to do
};

// The outcome of a button press: the updated row (empty when nothing was updated) and the
// query's error, both always given.
struct TaskUpdate {
  TaskConvertable Task;
  MaybeError Err;
};

// The Telegram update a task is filed from, by which a repeated delivery is known.
using UpdateKey = storage::db::TelegramUpdateKey;

// A person's post in the task forum, as the front end sees it now.
struct ForumPost {
  std::string Thread;  // the thread's id: the key of its task
  std::string Name;    // the thread's name now, to tell whether the rename is still to do
  // The task to store when the thread has none yet (its Description and Creator); null: only a
  // task stored before is resumed.
  std::shared_ptr<const domain::Task> New;
  // Before storing a new task, look in the thread for a task message of the bot's and adopt the
  // task whose message it is: a post filed by a version that kept no key.
  bool Adopt = false;
};

class WorkflowController {
 public:
  WorkflowController(std::shared_ptr<adapters::IGit> git, std::shared_ptr<adapters::ICloud> cloud,
                     std::shared_ptr<adapters::ICoda> coda,
                     std::shared_ptr<platform::pg::Pool> pool, domain::Config& conf,
                     std::shared_ptr<ITaskForum> forum = nullptr);

  std::shared_ptr<adapters::IGit> IGit;
  std::shared_ptr<adapters::ICloud> ICloud;
  std::shared_ptr<adapters::ICoda> ICoda;

  // Projects and provisioning run to their end once started (see kRunToEnd).
  Result<std::shared_ptr<domain::Project>> ProjectCreate(domain::Project p);
  // A null project and no error when the channel is no project.
  Result<std::shared_ptr<domain::Project>> GetProjectByChannelID(const std::string& id);
  Result<std::shared_ptr<domain::Project>> InitProjectInChannel(const std::string& channelID,
                                                                const std::string& key);

  ProjectResponse CreateGit(const GitRequest& req);
  ProjectResponse CreateFolder(const FolderRequest& req);
  Result<std::string> CreateCoda(const std::string& guildID, const std::string& chanID);

  // Tasks.
  Result<std::shared_ptr<domain::Task>> WriteTaskToDB(const domain::Task& t);
  // Files `t` in `forum` in a thread of the bot's (its title, the new-state tag, variant A):
  // stores it, starts the thread and records its id; a thread the forum refuses takes the row
  // away again (Task is then null, unless removing it failed too). Errors are as the store and
  // the forum gave them; `Failed` names the step.
  TaskResult FileTask(ITaskForum& forum, const domain::Task& t);
  // Files the person's post `p` as its one task, or completes the filing an earlier run began:
  // whichever path calls it (the live event, a repeat, the catch-up, a retry, another process
  // later), the thread's key lets one task exist for it. Steps, each skipped when done already:
  // store the row and the thread's key in one transaction; find the task message in the thread or
  // post it (variant B); record its id; rename and tag the thread. A task message Discord refuses
  // for good takes a row stored in this call away again (Task null). With no task stored for the
  // thread and `p.New` null, returns no task and no error. Errors keep their kind: Retryable()
  // says whether calling again later can finish the filing.
  TaskResult FilePost(ITaskForum& forum, const ForumPost& p);
  // The task stored for the thread `thread`, or null when it has none.
  Result<std::shared_ptr<storage::db::Task>> PostTask(Context ctx, const std::string& thread);
  // FileTask into the controller's forum for a task from outside it. Refuses a task the forum
  // would refuse before storing it.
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
  TaskUpdate UpdateTask(const std::string& messageId, int opt, const std::string& assignee);

 private:
  // The thread of a stored task and its id, as FileTask says; with `findFirst` a thread made
  // earlier for the task is taken instead of a new one, and the row stays whatever fails.
  TaskResult postTask(ITaskForum& forum, std::shared_ptr<domain::Task> task, bool findFirst);
  // The task of the thread `thread`: the one stored for it, else (with `p.Adopt`) the task whose
  // message the bot left in the thread, else `p.New` stored with the key. Null with no error when
  // there is none and `p.New` is null; `stored` tells a row this call inserted.
  Result<std::shared_ptr<storage::db::Task>> postRow(ITaskForum& forum, const ForumPost& p,
                                                     bool& stored, std::optional<std::string>& seen);
  // postTask of a task from outside the forum into the controller's forum (not null), its errors
  // worded as InitTask's.
  TaskResult postOutsideTask(std::shared_ptr<domain::Task> task, bool findFirst);
  ProjectResponse createGitForExistingProject(const GitRequest& req, const domain::Project& p);

  std::shared_ptr<platform::pg::Pool> pool;
  std::unique_ptr<storage::db::Queries> q;
  domain::Config& conf;
  // Where tasks from outside the forum go; may be null.
  std::shared_ptr<ITaskForum> forum;
  std::string discordWebURL;  // Discord web client, for channel links
};

std::shared_ptr<WorkflowController> NewApp(std::shared_ptr<adapters::IGit> git,
                                           std::shared_ptr<adapters::ICloud> cloud,
                                           std::shared_ptr<adapters::ICoda> coda,
                                           std::shared_ptr<platform::pg::Pool> pool,
                                           domain::Config& conf,
                                           std::shared_ptr<ITaskForum> forum = nullptr);

TaskConvertable newConvertable(storage::db::Task row);

}  // namespace teambridge::controller
