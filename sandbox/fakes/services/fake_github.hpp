// A fake GitHub REST API for the repository calls: organisation repositories and team
// permissions, with GitHub's status codes and bodies (reference/services/github).
//
// Thread safety: every method may be called from any thread while requests are served.
// Failure: faults are switched on by the test; unknown routes answer GitHub's 404 body.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::fakes {

class FakeGitHub {
 public:
  struct Repo {
    std::string name;
    bool isPrivate = false;
    std::map<std::string, std::string> teamPermissions;  // team slug -> permission
  };

  // Accepts "Authorization: token <token>" or "Bearer <token>"; `org` is the only organisation
  // and `team` its only team.
  FakeGitHub(std::string token, std::string org, std::string team = "devs");

  std::string BaseURL() const;  // "http://127.0.0.1:PORT"

  std::vector<std::string> RepoNames() const;  // in creation order
  std::optional<Repo> GetRepo(const std::string& name) const;
  void AddRepo(const std::string& name);  // an existing repository

  // Faults: the team-permission call answers this status with GitHub's body (0: normal).
  void SetPermissionStatus(int status);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  HttpServer& Server() { return server_; }  // Enqueue to script a raw reply

 private:
  Reply handle(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::string token_, org_, team_;
  std::vector<Repo> repos_;
  int permissionStatus_ = 0;
  HttpServer server_;  // last: stopped before the state it reads goes away
};

}  // namespace teambridge::fakes
