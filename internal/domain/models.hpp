// The domain records exchanged by the controller, the service clients and both front ends, and
// their two Discord renderings. Plain values; no behaviour beyond construction and rendering.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/error.hpp"
#include "platform/core/time.hpp"

namespace teambridge::domain {

using TaskState = int;

TaskState NewTaskState();         // 0
TaskState InrpogressTaskState();  // 1
TaskState DoneTaskState();        // 2
// 0, 1 or 2 for those integers, -1 (no state) for any other.
TaskState State(int i);
// The name of the forum tag that shows the state: "Не начат", "В работе", "Готово"; empty for
// no state.
std::string TaskTagName(TaskState s);

struct Project {
  std::string ID;
  std::string Key;
  std::string Name;
  std::string ChannelID;
  std::string ProjectGit;
  std::string BuildGit;
  std::string Folder;

  // The project card: heading and key lines, then the folder and repository lines that are set.
  std::string DiscordString() const;
};

void to_json(nlohmann::json& j, const Project& p);
void from_json(const nlohmann::json& j, Project& p);

struct Task {
  int32_t ID = 0;
  std::string Summary;
  std::string Description;
  std::string Creator;
  std::string CreatorLink;
  std::string Assignee;
  Timestamp CreatedAt = platform::kZeroTime;
  Timestamp DeletedAt = platform::kZeroTime;
  Timestamp UpdatedAt = platform::kZeroTime;
  std::string URL;

  // The task's state text for `ts`; "task state not provided" for no state.
  std::string DiscordMessage(TaskState ts) const;
};

std::shared_ptr<Task> NewTask(std::string summ, std::string desc, std::string c, std::string cLink);

// A repository as the Git host reports it; keys are matched without regard to case.
struct Git {
  std::string Name;
  std::string FullName;
  bool Private = false;
  std::string Url;
  std::string CloneUrl;
  std::string HtmlUrl;
  std::string SshUrl;
};

void to_json(nlohmann::json& j, const Git& g);
// Case-insensitive key match; unknown keys ignored; a wrong type is an error (nlohmann throws).
void from_json(const nlohmann::json& j, Git& g);

struct Folder {
  std::string Title;
  std::string PathTo;
  std::string PrivateURL;
};

// Result of a folder creation; `Folder` is never null when made by the cloud client.
struct Response {
  std::shared_ptr<domain::Folder> Folder;
  MaybeError ErrMessage;
};

struct CodaApplication {
  std::string ID;
  std::string Summary;
  std::string URL;
  std::string Git;
  std::string GitBuild;
  std::string Folder;
};

// Every key is written, empty values included, in the order id, summary, url, git, git-build,
// folder.
void to_json(nlohmann::ordered_json& j, const CodaApplication& a);
std::string ToJson(const CodaApplication& a);

}  // namespace teambridge::domain
