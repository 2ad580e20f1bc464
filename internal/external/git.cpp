/*
 * Creates a private repository in the configured organisation, then gives one fixed team push
 * permission on it. CreateRepo chains the two steps: newRepo posts the slug of the name and
 * decodes the reply into a domain::Git, whose Name then addresses the grant. A failed request is
 * logged and returned by the step that made it.
 */
#include "internal/external/git.hpp"

#include <fmt/format.h>

#include "internal/helpers/helpers.hpp"
#include "platform/core/log.hpp"

namespace teambridge::external {

namespace http = platform::http;
namespace log = platform::log;

// The team that gets push rights is always this one; the configured team name is not used.
constexpr const char* kDevelopersTeam = "devs";

Git::Git(domain::GitConfig c, std::chrono::milliseconds timeout)
    : CommonClient(NewClient()), conf(std::move(c)) {
  auto& h = *CommonClient->Client;
  h.SetTimeout(timeout);
  h.SetHeader("Accept", "application/vnd.github+json");
  h.SetHeader("X-GitHub-Api-Version", "2022-11-28");
  h.SetHeader("Content-Type", "application/json");
  h.SetHeader("Authorization", "Token " + conf.Token);
  h.SetBaseURL(conf.BaseUrl);
  h.SetService("github");
}

std::shared_ptr<Git> NewGit(domain::GitConfig conf, std::chrono::milliseconds timeout) {
  return std::make_shared<Git>(std::move(conf), timeout);
}

Result<std::shared_ptr<domain::Git>> Git::CreateRepo(const std::string& name) {
  auto g = newRepo(name);
  // A failed creation ends here, so no grant is sent without a repository. When the grant fails
  // instead, the caller gets an error although the repository already exists.
  if (!g) return g;
  return defaultGroupAsCollaborator(std::move(*g));
}

Result<std::shared_ptr<domain::Git>> Git::newRepo(const std::string& name) {
  const std::string slug = helpers::Cut(name);
  // "My Shop 2" goes out as "my-shop-2"; a name such as "Проект" has an empty slug and stops here,
  // before any request.
  if (slug.empty()) {
    return Fail(
        Error("the repository name has no Latin letters or digits", ErrorKind::kInvalidInput));
  }
  nlohmann::ordered_json body = {{"name", slug}, {"private", true}};
  auto g = std::make_shared<domain::Git>();
  http::Request req;
  req.method = "POST";
  req.path = fmt::format("/orgs/{}/repos", PathSegment(conf.OrgName));
  req.operation = "create_repo";
  req.body = body.dump();
  req.success = http::AutoInto(*g);
  auto res = CommonClient->Client->Do(req);
  if (res.error) {
    log::Print(res.response.statusText + res.error->message);
    return Fail(*res.error);
  }
  return g;
}

Result<std::shared_ptr<domain::Git>> Git::defaultGroupAsCollaborator(
    std::shared_ptr<domain::Git> g) {
  // The nested braces give an object with one key; a single pair would make nlohmann build a
  // two-element array.
  nlohmann::ordered_json body = {{"permission", "push"}};
  http::Request req;
  req.method = "PUT";
  // The organisation twice: once as the team's owner, once as the repository's.
  req.path = fmt::format("/orgs/{}/teams/{}/repos/{}/{}", PathSegment(conf.OrgName),
                         kDevelopersTeam, PathSegment(conf.OrgName), PathSegment(g->Name));
  req.body = body.dump();
  req.operation = "grant_team";
  auto res = CommonClient->Client->Do(req);
  if (res.error) {
    log::Print(res.error->message);
    return Fail(*res.error);
  }
  // No decoder is set for this reply, so g goes back just as newRepo filled it.
  return g;
}

}  // namespace teambridge::external
