/*
 * Starts a child with posix_spawn, follows it with waitpid and ends it with a signal and, if need
 * be, SIGKILL. The pid is the shared state: Start sets it, and it goes back to -1 as soon as the
 * child has been reaped, so a later call can't signal a pid the system has given to another
 * process. Stop relies on Running to notice and reap the child, and the exit status is kept for
 * calls that come after. The search on PATH stands apart from this.
 */
#include "tests/sandbox/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace teambridge::sandbox::testing {
namespace {

// Names the bot reads; the test's own environment must not leak into a run.
bool configKey(const std::string& k) {
  // Built once, on the first call. Names must match whole and in case. Those starting with PG are
  // read by the PostgreSQL client library itself.
  static const std::set<std::string> keys = {"GIT_BASE_URL",
                                             "GIT_TOKEN",
                                             "GIT_USER",
                                             "ORG",
                                             "TEAM",
                                             "CLOUD_BASE_URL",
                                             "CLOUD_USER",
                                             "CLOUD_PASS",
                                             "ROOTDIR",
                                             "CODA_TOKEN1",
                                             "CODA_TOKEN2",
                                             "CODA_DOC_ID",
                                             "CODA_RULE_ID",
                                             "CODA_API_URL",
                                             "DB_HOST",
                                             "DB_PORT",
                                             "DB_NAME",
                                             "DB_USER",
                                             "DB_PASS",
                                             "SSLMODE",
                                             "TG_API",
                                             "TG_API_URL",
                                             "TG_ADMIN_ID",
                                             "TG_INVITE_LINK",
                                             "TGSPAM",
                                             "DISCORD_TOKEN",
                                             "DISCORD_API_URL",
                                             "DISCORD_GATEWAY_URL",
                                             "DISCORD_WEB_URL",
                                             "PROJECTS_CHANNEL_GROUP",
                                             "TASKS_CHANNEL",
                                             "METRICS_ADDR",
                                             "PGHOST",
                                             "PGPORT",
                                             "PGUSER",
                                             "PGPASSWORD",
                                             "PGDATABASE",
                                             "PGSSLMODE",
                                             "PGSERVICE"};
  return keys.contains(k);
}

}  // namespace

std::string Process::Start(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::filesystem::path& cwd,
                           const std::filesystem::path& output) {
  std::vector<std::string> envStore;
  // Each entry is NAME=value and only the part before the first "=" is compared: "DB_HOST=x" is
  // dropped, "PATH=/bin" is kept.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!configKey(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
  }
  // Added after the filter, so a caller can still pass one of the bot's settings on purpose.
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers lead into the strings of envStore, so they are taken only when it is complete;
  // growing it later would leave them dangling. The null at the end marks the end of the list.
  for (auto& kv : envStore) envp.push_back(kv.data());
  envp.push_back(nullptr);
  // By convention the first argument is the program itself.
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of 1. Both streams then share one file position, so neither overwrites
  // the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Comes after the output is opened, so a relative output path counts from this process's folder,
  // while a relative program path counts from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number and may leave the pid undefined, so it is reset here.
    pid_ = -1;
    return "spawn " + program + ": " + std::strerror(rc);
  }
  return {};
}

bool Process::Running() {
  if (pid_ < 0) return false;
  int st = 0;
  // With WNOHANG the call returns 0 at once while the child runs, and its pid once it has ended
  // and been reaped.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3; an end by a signal gives -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

int Process::Stop(int sig, std::chrono::milliseconds grace) {
  // Covers a child that never started or has already ended, so the destructor may call this after
  // an earlier Stop.
  if (!Running()) return status_;
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the killed child is reaped, and repeats when a signal interrupts the wait.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = -1;
  return status_;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path == nullptr ? "/usr/bin:/bin" : path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty entries, as in "/bin::/usr/bin", are skipped. The first folder with an executable
    // match wins.
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace teambridge::sandbox::testing
