/*
 * Requests go through a User-Agent check, then a token check, then matching of the path's segments
 * against two routes: creating a repository and granting a team a permission on it. Both routes
 * work on one in-memory list, which tests also seed and read. The mutex is taken once the caller
 * is authenticated and held until the reply is built, so each call sees and changes the list as
 * one step.
 */
#include "sandbox/fakes/services/fake_github.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

namespace teambridge::fakes {

namespace {

using nlohmann::json;

// Used for the authorization scheme, whose case does not matter; the token after it is compared
// exactly.
bool iprefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(p[i])))
      return false;
  }
  return true;
}

// Drops empty segments, so "/orgs//acme/repos/" gives orgs, acme, repos. At a trailing slash the
// inner loop runs to the end, j equals i and nothing is added. Percent escapes are left as they
// are.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// The status goes out twice: as the HTTP status and, as text, inside the body.
Reply basicError(int status, const std::string& message, const std::string& doc) {
  json b = {{"message", message}, {"documentation_url", doc}, {"status", std::to_string(status)}};
  return Reply::Json(status, b.dump());
}

Reply notFound() { return basicError(404, "Not Found", "https://docs.github.com/rest"); }

}  // namespace

FakeGitHub::FakeGitHub(std::string token, std::string org, std::string team)
    : token_(std::move(token)), org_(std::move(org)), team_(std::move(team)) {
  server_.SetHandler([this](const RecordedRequest& r) { return handle(r); });
}

std::string FakeGitHub::BaseURL() const { return server_.BaseURL(); }

std::vector<std::string> FakeGitHub::RepoNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : repos_) out.push_back(r.name);
  return out;
}

// Hands back a copy, so the result stays valid but does not follow later permission changes.
std::optional<FakeGitHub::Repo> FakeGitHub::GetRepo(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& r : repos_) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

void FakeGitHub::AddRepo(const std::string& name) {
  std::lock_guard lock(mu_);
  // Seeded repositories are private, while one created by a request without "private" is public.
  repos_.push_back(Repo{name, true, {}});
}

void FakeGitHub::SetPermissionStatus(int status) {
  std::lock_guard lock(mu_);
  permissionStatus_ = status;
}

Reply FakeGitHub::handle(const RecordedRequest& r) {
  // Comes before authentication, so a request lacking both headers gets this plain-text 403 and
  // not a JSON 401.
  if (r.Header("User-Agent").empty()) {
    Reply rep;
    rep.status = 403;
    rep.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    rep.body =
        "Request forbidden by administrative rules. Please make sure your request has a "
        "User-Agent header (https://docs.github.com/en/rest/overview/"
        "resources-in-the-rest-api#user-agent-required). Check https://developer.github.com for "
        "other possible causes.\n";
    return rep;
  }
  const std::string auth = r.Header("Authorization");
  std::string given;
  // The offsets are the prefix lengths: 6 for "token " and 7 for "bearer ". Another scheme leaves
  // `given` empty and ends as bad credentials below.
  if (iprefix(auth, "token ")) given = auth.substr(6);
  if (iprefix(auth, "bearer ")) given = auth.substr(7);
  if (auth.empty()) {
    return basicError(401, "Requires authentication", "https://docs.github.com/rest");
  }
  // The empty test matters when the configured token is itself empty: such a fake accepts nobody.
  if (given.empty() || given != token_) {
    return basicError(401, "Bad credentials", "https://docs.github.com/rest");
  }

  const auto seg = split(r.path);
  // Held across the duplicate check and the insertion, so of two simultaneous requests for one
  // name, one gets 201 and the other 422.
  std::lock_guard lock(mu_);
  // POST /orgs/{org}/repos
  if (r.method == "POST" && seg.size() == 3 && seg[0] == "orgs" && seg[2] == "repos") {
    if (seg[1] != org_) return notFound();
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return basicError(
          400, "Problems parsing JSON",
          "https://docs.github.com/rest/repos/repos#create-an-organization-repository");
    }
    auto name = body.find("name");
    // A name that is absent, not a string or empty gets the same missing_field answer.
    if (name == body.end() || !name->is_string() || name->get<std::string>().empty()) {
      json b = {{"message", "Repository creation failed."},
                {"errors",
                 json::array(
                     {{{"resource", "Repository"}, {"code", "missing_field"}, {"field", "name"}}})},
                {"documentation_url",
                 "https://docs.github.com/rest/repos/repos#create-an-organization-repository"},
                {"status", "422"}};
      return Reply::Json(422, b.dump());
    }
    const std::string n = name->get<std::string>();
    for (const auto& repo : repos_) {
      if (repo.name == n) {
        json b = {{"message", "Repository creation failed."},
                  {"errors", json::array({{{"resource", "Repository"},
                                           {"code", "custom"},
                                           {"field", "name"},
                                           {"message", "name already exists on this account"}}})},
                  {"documentation_url",
                   "https://docs.github.com/rest/repos/repos#create-an-organization-repository"},
                  {"status", "422"}};
        return Reply::Json(422, b.dump());
      }
    }
    bool priv = false;
    // A "private" value that is not a boolean is ignored, leaving the repository public.
    if (auto p = body.find("private"); p != body.end() && p->is_boolean()) priv = p->get<bool>();
    repos_.push_back(Repo{n, priv, {}});
    const std::string full = org_ + "/" + n;
    // The id uses the size after the push: the first repository gets 1296268 + 1 = 1296269, the
    // next 1296270. Ids do not repeat, because the list only grows.
    json repo = {{"id", 1296268 + repos_.size()},
                 {"node_id", "MDEwOlJlcG9zaXRvcnkxMjk2MjY5"},
                 {"name", n},
                 {"full_name", full},
                 {"owner", {{"login", org_}, {"id", 1}, {"type", "Organization"}}},
                 {"private", priv},
                 {"visibility", priv ? "private" : "public"},
                 {"html_url", "https://github.com/" + full},
                 {"url", "https://api.github.com/repos/" + full},
                 {"clone_url", "https://github.com/" + full + ".git"},
                 {"ssh_url", "git@github.com:" + full + ".git"},
                 {"default_branch", "main"}};
    Reply rep = Reply::Json(201, repo.dump());
    rep.headers.emplace_back("Location", "https://api.github.com/repos/" + full);
    return rep;
  }
  // PUT /orgs/{org}/teams/{team_slug}/repos/{owner}/{repo}
  if (r.method == "PUT" && seg.size() == 7 && seg[0] == "orgs" && seg[2] == "teams" &&
      seg[4] == "repos") {
    if (seg[1] != org_ || seg[3] != team_) return notFound();
    // The fault applies once organisation and team match, but before the owner, repository and
    // body are looked at, so it hides errors in those. Nothing is stored.
    if (permissionStatus_ != 0) {
      return basicError(
          permissionStatus_, "Must have admin rights to Repository.",
          "https://docs.github.com/rest/teams/teams#add-or-update-team-repository-permissions");
    }
    if (seg[5] != org_) {
      return basicError(
          422, "Validation Failed",
          "https://docs.github.com/rest/teams/teams#add-or-update-team-repository-permissions");
    }
    // Points into the vector, which stays valid because the lock is held and nothing is appended
    // before its last use.
    Repo* repo = nullptr;
    for (auto& x : repos_) {
      if (x.name == seg[6]) repo = &x;
    }
    if (repo == nullptr) return notFound();
    // Stays in force for an empty body, an object without "permission", and valid JSON that is not
    // an object, such as [].
    std::string perm = "push";
    if (!r.body.empty()) {
      json body = json::parse(r.body, nullptr, false);
      auto p = body.is_object() ? body.find("permission") : body.end();
      // For anything but an object `p` is the end iterator, so the is_object tests must come
      // before it is dereferenced.
      if (body.is_discarded() || (body.is_object() && p != body.end() && !p->is_string())) {
        return basicError(400, "Problems parsing JSON", "https://docs.github.com/rest");
      }
      if (body.is_object() && p != body.end()) perm = p->get<std::string>();
    }
    static const std::vector<std::string> known = {"pull", "triage", "push", "maintain", "admin"};
    if (std::find(known.begin(), known.end(), perm) == known.end()) {
      return basicError(422, "Validation Failed", "https://docs.github.com/rest");
    }
    // Replaces any earlier permission of the team. The 204 has no body, so a test checks the
    // outcome through GetRepo.
    repo->teamPermissions[team_] = perm;
    return Reply{204, {}, {}, {}, false};
  }
  // A known path with another method also ends here, as 404 and not 405.
  return notFound();
}

}  // namespace teambridge::fakes
