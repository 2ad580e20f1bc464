// The task forum as the controller files tasks into it: the port between the use cases and the
// chat service that shows the tasks. The front end of that service implements it.
//
// Thread safety: an implementation is called from any number of handler tasks at once.
// Failure: operations return errors and never throw. Errors are worded by the implementation,
// so that they say which of its steps failed; the controller passes them on as they are.
#pragma once

#include <optional>
#include <string>

#include "internal/controller/task_message.hpp"
#include "internal/domain/models.hpp"
#include "platform/core/error.hpp"

namespace teambridge::controller {

// A thread of the bot's for a task filed from elsewhere.
struct TaskThread {
  std::string Title;
  std::string Body;                                  // the first message, which is the task message
  domain::TaskState State = domain::NewTaskState();  // tagged with this state's tag, if any
  TaskButtons Buttons;
};

class ITaskForum {
 public:
  virtual ~ITaskForum() = default;

  // Starts `t` in the forum; returns the id of its task message. With `takeExisting`, a thread
  // the bot started under the same title and that is still open is taken instead of a new one
  // (a post whose reply was lost).
  virtual Result<std::string> PostTaskThread(const TaskThread& t, bool takeExisting) = 0;
  // Posts the task message `body` with `buttons` into the existing thread `thread`; returns its
  // id.
  virtual Result<std::string> PostTaskMessage(const std::string& thread, const std::string& body,
                                              const TaskButtons& buttons) = 0;
  // The id of the bot's task message in the person's thread `thread` (the message with the task
  // buttons, in any of its forms), or nullopt when the thread has none: how a filing cut off
  // after posting it finds it again instead of posting a second one.
  virtual Result<std::optional<std::string>> FindTaskMessage(const std::string& thread) = 0;
  // Gives the thread `thread` the title and the tag of `state` (no tag while the forum has none
  // for it).
  virtual MaybeError EditTaskThread(const std::string& thread, const std::string& title,
                                    domain::TaskState state) = 0;
};

}  // namespace teambridge::controller
