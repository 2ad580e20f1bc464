// scripts/sandbox as a person runs it, on the programs of this build (--no-build): Ctrl-C stops
// everything it started, the database cluster included when it started it, and leaves a cluster
// that was already running as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox/operator.hpp"
#include "tests/sandbox/process.hpp"

namespace teambridge::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Process;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The parent of a process, from /proc; 0 when it is gone.
pid_t parentOf(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// Every process below `root`, children of children included.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || out.contains(pid)) continue;
      if (out.contains(parentOf(pid))) grew = out.insert(pid).second || grew;
    }
    ::closedir(d);
  }
  out.erase(root);
  return out;
}

// Alive and not a zombie waiting for its parent.
bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string pgBin() {
  std::string best;
  if (DIR* d = ::opendir("/usr/lib/postgresql")) {
    while (dirent* e = ::readdir(d)) {
      std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
      if (e->d_name[0] != '.' && fs::exists(bin + "/pg_ctl") && bin > best) best = bin;
    }
    ::closedir(d);
  }
  return best;
}

class SandboxScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TB_SANDBOX_BUILD_DIR");
    const char* source = std::getenv("TB_SOURCE_DIR");
    if (build == nullptr || source == nullptr) GTEST_SKIP() << "run it from ctest";
    build_ = build;
    source_ = source;
    if (!fs::exists(build_ / "sandbox" / "teambridge-sandbox") ||
        !fs::exists(build_ / "teambridge")) {
      GTEST_SKIP() << "the sandbox programs are not built in " << build_;
    }
    if (pgBin().empty()) GTEST_SKIP() << "no PostgreSQL server under /usr/lib/postgresql";
    data_ = fs::temp_directory_path() / ("tb-sandbox-script-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    // The cluster's user (postgres, when the tests run as root) must reach its folder.
    fs::permissions(data_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    dbPort_ = FreeLoopbackPort();
  }

  void TearDown() override {
    script_.Stop(SIGTERM);
    // What a failed run left behind, so that the next tests do not meet it.
    for (pid_t p : seen_) {
      if (alive(p)) ::kill(p, SIGKILL);
    }
    if (!data_.empty() && fs::exists(data_ / "pg" / "data" / "postmaster.pid")) pgCtl("stop");
    std::error_code ec;
    if (!data_.empty()) fs::remove_all(data_, ec);
  }

  // pg_ctl on the script's cluster, as its user; the exit status.
  int pgCtl(const std::string& what) {
    std::string cmd = pgBin() + "/pg_ctl -D '" + (data_ / "pg" / "data").string() + "' -w -m fast ";
    if (what == "start") {
      cmd += "-l '" + (data_ / "pg" / "manual.log").string() +
             "' -o \"-c listen_addresses=127.0.0.1 -p " + std::to_string(dbPort_) + " -k '" +
             (data_ / "pg" / "run").string() + "'\" ";
    }
    cmd += what + " >/dev/null 2>&1";
    if (::geteuid() == 0) cmd = "runuser -u postgres -- sh -c \"" + escapeQuotes(cmd) + "\"";
    return std::system(cmd.c_str());
  }
  static std::string escapeQuotes(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$') out += '\\';
      out += c;
    }
    return out;
  }

  pid_t postmaster() {
    std::istringstream in(slurp(data_ / "pg" / "data" / "postmaster.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Starts the script, waits for the bot to be up, presses Ctrl-C and waits for the script to
  // end; returns the processes it had started and keeps its output.
  std::set<pid_t> runAndInterrupt(const std::string& name) {
    out_ = data_ / (name + ".out");
    fs::remove(data_ / "sandbox" / "bot.log");
    EXPECT_EQ(script_.Start(
                  "/bin/bash", {(source_ / "scripts" / "sandbox").string(), "--no-build"},
                  {"SANDBOX_DATA=" + data_.string(), "SANDBOX_PORT=0",
                   "SANDBOX_DB_PORT=" + std::to_string(dbPort_), "BUILD_DIR=" + build_.string()},
                  source_, out_),
              "");
    // Up once the bot has registered its last command.
    bool up = waitUntil(
        [&] {
          return slurp(data_ / "sandbox" / "bot.log").find("folder command added") !=
                     std::string::npos ||
                 !script_.Running();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(up && script_.Running()) << slurp(out_);
    // The script, the stand-ins, the bot and what they started.
    std::set<pid_t> started = descendants(script_.Pid());
    EXPECT_GE(started.size(), 2u) << slurp(out_);
    seen_.insert(started.begin(), started.end());
    if (started.size() < 2) return started;
    auto sent = std::chrono::steady_clock::now();
    EXPECT_NE(script_.Stop(SIGINT, std::chrono::seconds(30)), -1) << "Ctrl-C did not end it";
    std::cerr << name << ": ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms after Ctrl-C\n";
    return started;
  }

  fs::path build_, source_, data_, out_;
  uint16_t dbPort_ = 0;
  std::set<pid_t> seen_;
  Process script_;
};

TEST_F(SandboxScript, CtrlCStopsEverythingItStarted) {
  std::set<pid_t> started = runAndInterrupt("fresh");
  EXPECT_FALSE(script_.Running());
  for (pid_t p : started) {
    EXPECT_TRUE(waitUntil([&] { return !alive(p); }, std::chrono::seconds(10)))
        << "left running: " << slurp("/proc/" + std::to_string(p) + "/cmdline");
  }
  EXPECT_FALSE(fs::exists(data_ / "pg" / "data" / "postmaster.pid")) << slurp(out_);
  EXPECT_NE(slurp(out_).find("stopped the database cluster this run started"), std::string::npos)
      << slurp(out_);

  // A cluster that was running before is left running, and the script says so.
  ASSERT_EQ(pgCtl("start"), 0);
  const pid_t pm = postmaster();
  ASSERT_GT(pm, 0);
  started = runAndInterrupt("running");
  EXPECT_FALSE(script_.Running());
  for (pid_t p : started) {
    EXPECT_TRUE(waitUntil([&] { return !alive(p); }, std::chrono::seconds(10)))
        << "left running: " << slurp("/proc/" + std::to_string(p) + "/cmdline");
  }
  EXPECT_TRUE(alive(pm));
  EXPECT_NE(slurp(out_).find("was already running; it is left running"), std::string::npos)
      << slurp(out_);
  EXPECT_EQ(slurp(out_).find("stopped the database cluster"), std::string::npos);
}

}  // namespace
}  // namespace teambridge::sandbox
