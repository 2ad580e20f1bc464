// The GitHub client: creates a private repository in the organisation and gives the developers'
// team push rights on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/external/client.hpp"

namespace teambridge::external {

inline constexpr std::chrono::milliseconds kGitTimeout{5000};

// Thread safety: safe for concurrent use; holds no mutable state.
// Failure: returns the policy's error of the failed step (and logs it); never throws.
class Git : public adapters::IGit {
 public:
  Git(domain::GitConfig conf, std::chrono::milliseconds timeout);

  Result<std::shared_ptr<domain::Git>> CreateRepo(const std::string& name) override;

 private:
  Result<std::shared_ptr<domain::Git>> newRepo(const std::string& name);
  Result<std::shared_ptr<domain::Git>> defaultGroupAsCollaborator(std::shared_ptr<domain::Git> g);

  std::shared_ptr<external::CommonClient> CommonClient;
  const domain::GitConfig conf;
};

std::shared_ptr<Git> NewGit(domain::GitConfig conf,
                            std::chrono::milliseconds timeout = kGitTimeout);

}  // namespace teambridge::external
