// Environment variables a test sets for the code under test, put back as they were when the test
// ends, also when a failed assertion ends it early.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace teambridge::testsupport {

class ScopedEnv {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;
  using Settings = std::vector<Setting>;
  // Sets each name to its value; nullopt removes the variable while this lives.
  explicit ScopedEnv(const Settings& settings);
  ScopedEnv(std::string name, std::optional<std::string> value)
      : ScopedEnv(Settings{{std::move(name), std::move(value)}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<Setting> before_;  // each variable as it was
};

}  // namespace teambridge::testsupport
