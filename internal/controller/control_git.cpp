#include <string>

#include "internal/controller/controller.hpp"
#include "internal/controller/rows.hpp"
#include "internal/helpers/helpers.hpp"
#include "platform/core/log.hpp"

namespace teambridge::controller {

namespace {

std::shared_ptr<domain::Project> copyOf(const domain::Project& p) {
  return std::make_shared<domain::Project>(p);
}

// A created repository must carry its web address; an empty answer is no repository.
Result<std::shared_ptr<domain::Git>> createRepo(adapters::IGit& git, const std::string& name) {
  auto repo = git.CreateRepo(name);
  if (repo && *repo == nullptr) return Fail(Error("git client returned no repository"));
  return repo;
}

}  // namespace

ProjectResponse answer(std::shared_ptr<domain::Project> p, MaybeError m) {
  return ProjectResponse{std::move(p), std::move(m)};
}

// Built in place: g++ 12 takes a moved empty MaybeError for uninitialised.
ProjectResponse answer(std::shared_ptr<domain::Project> p) {
  ProjectResponse r;
  r.Project = std::move(p);
  return r;
}

ProjectResponse WorkflowController::CreateGit(const GitRequest& req) {
  std::shared_ptr<domain::Project> found;
  if (!req.ChannelID.empty()) {
    auto p = GetProjectByChannelID(req.ChannelID);
    if (!p) return answer(nullptr, Wrapf(p.error(), "unable to retrieve project from db: {}"));
    found = *p;
  }

  if (found) {
    if (req.IsBuildGit && !found->BuildGit.empty()) {
      return answer(found, Error("build git already exists"));
    }
    if (!req.IsBuildGit && !found->ProjectGit.empty()) {
      return answer(found, Error("project git already exists"));
    }
    return createGitForExistingProject(req, *found);
  }

  if (req.InsertedName.empty()) return answer(nullptr, Error("передано пустое имя"));
  if (helpers::Cut(req.InsertedName).empty()) return answer(nullptr, NoSlugName());
  std::string name = req.InsertedName;
  if (req.IsBuildGit) name += "-build";
  auto repo = createRepo(*IGit, name);
  if (!repo) return answer(nullptr, repo.error());

  auto bare = std::make_shared<domain::Project>();
  (req.IsBuildGit ? bare->BuildGit : bare->ProjectGit) = (*repo)->HtmlUrl;
  return answer(bare);
}

ProjectResponse WorkflowController::createGitForExistingProject(const GitRequest& req,
                                                                const domain::Project& p) {
  std::string name = !p.Key.empty() ? p.Key : req.InsertedName;
  if (req.IsBuildGit && !name.empty()) name += "-build";
  if (helpers::Cut(name).empty()) return answer(copyOf(p), NoSlugName());

  auto repo = createRepo(*IGit, name);
  if (!repo) return answer(copyOf(p), Wrapf(repo.error(), "unable to create git w/ an error: {}"));

  using namespace storage::db;
  const std::string& url = (*repo)->HtmlUrl;
  auto row = req.IsBuildGit ? q->UpdateTicketBuildGit(
                                  kRunToEnd, {Text(url), At(platform::Now()), Text(req.ChannelID)})
                            : q->UpdateTicketProjectGit(
                                  kRunToEnd, {Text(url), At(platform::Now()), Text(req.ChannelID)});
  if (!row) {
    platform::log::Printf("unable to scan row from db: {}", row.error());
    return answer(copyOf(p), Wrapf(row.error(), "unable to update project: {}"));
  }
  return answer(std::make_shared<domain::Project>(projectFromTicket(*row)));
}

}  // namespace teambridge::controller
