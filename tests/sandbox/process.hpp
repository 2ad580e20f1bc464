// A child program for the sandbox tests: started with its own arguments, environment and working
// folder, its output into a file, and stopped by its pid (a signal, then SIGKILL after a wait).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace teambridge::sandbox::testing {

class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The environment is this process's, less the bot's setting names, plus `env`. Returns an
  // error text, empty on success.
  std::string Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd,
                    const std::filesystem::path& output);
  bool Running();
  pid_t Pid() const { return pid_; }  // -1 when none is running
  // Sends `sig`, waits up to `grace`, then kills. Returns the exit status, -1 when killed.
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// `name` on PATH, or empty.
std::string FindOnPath(const std::string& name);

}  // namespace teambridge::sandbox::testing
