/*
 * Gives task states their numbers, tag names and message texts, and converts projects,
 * repositories and Coda records to JSON, the first two also back. The numbers 0, 1 and 2 are
 * repeated in each switch, so a new state has to be added to all of them. The two readers differ
 * in strictness: Project ignores members of the wrong type, Git throws on them.
 */
#include "internal/domain/models.hpp"

#include <fmt/format.h>

#include "platform/core/text.hpp"

namespace teambridge::domain {

TaskState NewTaskState() { return 0; }
TaskState InrpogressTaskState() { return 1; }
TaskState DoneTaskState() { return 2; }

TaskState State(int i) {
  switch (i) {
    case 0:
    case 1:
    case 2:
      return i;
    default:
      // State(3) gives -1, for which TaskTagName returns an empty name and DiscordMessage its
      // fallback text.
      return -1;
  }
}

std::string TaskTagName(TaskState s) {
  switch (s) {
    case 0:
      return "Не начат";
    case 1:
      return "В работе";
    case 2:
      return "Готово";
    default:
      return "";
  }
}

std::string Project::DiscordString() const {
  std::string s = fmt::format("## Project `{}`:\n> 🔑 key: {}", Name, Key);
  // Each optional line brings its own leading line feed, so a missing part leaves no blank line.
  if (!Folder.empty()) s += fmt::format("\n> 📂 folder: {}", Folder);
  if (!ProjectGit.empty()) s += fmt::format("\n> 👾 project git: {}", ProjectGit);
  if (!BuildGit.empty()) s += fmt::format("\n> 🚀 build git: {}", BuildGit);
  return s;
}

void to_json(nlohmann::json& j, const Project& p) {
  // Two names differ from their fields: Key travels as "shortName" and Folder as "cloud".
  // from_json must use the same names.
  j = nlohmann::json{{"id", p.ID},
                     {"shortName", p.Key},
                     {"name", p.Name},
                     {"channel_id", p.ChannelID},
                     {"project_git", p.ProjectGit},
                     {"build_git", p.BuildGit},
                     {"cloud", p.Folder}};
}

void from_json(const nlohmann::json& j, Project& p) {
  auto get = [&](const char* k, std::string& out) {
    // A missing, null or non-string member leaves the field as it was, so a reused Project keeps
    // old values.
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  get("id", p.ID);
  get("shortName", p.Key);
  get("name", p.Name);
  get("channel_id", p.ChannelID);
  get("project_git", p.ProjectGit);
  get("build_git", p.BuildGit);
  get("cloud", p.Folder);
}

std::string Task::DiscordMessage(TaskState ts) const {
  switch (ts) {
    case 0:
      // In Discord's markup ">>>" quotes all that follows, so the description has to come last.
      // DescriptionRoomA measures this text with an empty description; text added here shrinks the
      // room by itself.
      return fmt::format("Created at: {} \n>>> {}\n", platform::FormatLocal(CreatedAt), Description);
    case 1:
      return fmt::format("**TaskID: {}** Started by: {}\n🚀 Started at: {}\n", ID, Assignee,
                         platform::FormatLocal(UpdatedAt));
    case 2:
      return fmt::format("**TaskID: {}** Closed by: {}\n✅ Closed at: {}\n", ID, Assignee,
                         platform::FormatLocal(DeletedAt));
    default:
      return "task state not provided";
  }
}

std::shared_ptr<Task> NewTask(std::string summ, std::string desc, std::string c,
                              std::string cLink) {
  // Only these four texts are set; the other fields keep the defaults of Task.
  auto t = std::make_shared<Task>();
  t->Summary = std::move(summ);
  t->Description = std::move(desc);
  t->Creator = std::move(c);
  t->CreatorLink = std::move(cLink);
  return t;
}

void to_json(nlohmann::json& j, const Git& g) {
  j = nlohmann::json{{"name", g.Name},         {"full_name", g.FullName},
                     {"private", g.Private},   {"url", g.Url},
                     {"clone_url", g.CloneUrl}, {"Html_url", g.HtmlUrl},
                     {"ssh_url", g.SshUrl}};
}

void from_json(const nlohmann::json& j, Git& g) {
  // 302 is the library's own id for a type mismatch, the same that get() below throws with.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "repository is not an object", &j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Names match in any letter case, which lets the "Html_url" written by to_json be read back as
    // "html_url".
    const std::string k = platform::AsciiLower(it.key());
    const auto& v = it.value();
    // A null leaves the field unchanged; without the skip, get() would throw on it.
    if (v.is_null()) continue;
    if (k == "name") g.Name = v.get<std::string>();
    else if (k == "full_name") g.FullName = v.get<std::string>();
    else if (k == "private") g.Private = v.get<bool>();
    else if (k == "url") g.Url = v.get<std::string>();
    else if (k == "clone_url") g.CloneUrl = v.get<std::string>();
    else if (k == "html_url") g.HtmlUrl = v.get<std::string>();
    else if (k == "ssh_url") g.SshUrl = v.get<std::string>();
  }
}

// ordered_json keeps the members in the order written here, where plain json would sort them by
// name.
void to_json(nlohmann::ordered_json& j, const CodaApplication& a) {
  j = nlohmann::ordered_json{{"id", a.ID},         {"summary", a.Summary}, {"url", a.URL},
                             {"git", a.Git},       {"git-build", a.GitBuild},
                             {"folder", a.Folder}};
}

std::string ToJson(const CodaApplication& a) {
  nlohmann::ordered_json j;
  to_json(j, a);
  // The result is compact, on one line. dump() throws when a field is not valid UTF-8.
  return j.dump();
}

}  // namespace teambridge::domain
