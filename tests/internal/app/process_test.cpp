// The built binary, started as a user starts it: from a cmd/ folder beside docker/ and
// internal/storage/migrate, with a generated env file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/net.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/values.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace teambridge::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Exit {
  int status = -1;  // exit status, or -1 when killed
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A run longer than this is a hang, not a slow machine.
std::chrono::milliseconds runTimeout() {
  if (const char* v = std::getenv("TB_PROCESS_TIMEOUT_MS"))
    return std::chrono::milliseconds(std::atoi(v));
  return std::chrono::milliseconds(60000);
}

// Keys the binary reads; the test's own environment must not leak into a run.
const std::set<std::string>& configKeys() {
  static const std::set<std::string> keys = {
      "GIT_BASE_URL",  "GIT_TOKEN",      "GIT_USER",      "ORG",
      "TEAM",          "CLOUD_BASE_URL", "CLOUD_USER",    "CLOUD_PASS",
      "ROOTDIR",       "CODA_TOKEN1",    "CODA_TOKEN2",   "CODA_DOC_ID",
      "CODA_RULE_ID",  "DB_HOST",        "DB_PORT",       "DB_NAME",
      "DB_USER",       "DB_PASS",        "SSLMODE",       "TG_API",
      "TG_ADMIN_ID",   "TG_INVITE_LINK", "DISCORD_TOKEN", "PROJECTS_CHANNEL_GROUP",
      "TASKS_CHANNEL", "TGSPAM",         "PGHOST",        "PGPORT",
      "PGUSER",        "PGPASSWORD",     "PGDATABASE",    "PGSSLMODE",
      "PGSERVICE",     "METRICS_ADDR"};
  return keys;
}

// Called with the child's pid and its standard output so far, after each read.
using OutputHook = std::function<void(pid_t, const std::string&)>;

// Runs `program` from `cwd` with the test's environment less the configuration keys.
Exit runProgram(const std::string& program, const fs::path& cwd,
                const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                const OutputHook& onOut = {}) {
  Exit r;
  const char* bin = program.c_str();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!configKeys().contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& kv : extraEnv) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {bin};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bin, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + runTimeout();
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        if (i == 0 && onOut) onOut(pid, r.out);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

Exit runBinary(const fs::path& cwd, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}, const OutputHook& onOut = {}) {
  const char* bin = std::getenv("TEAMBRIDGE_BINARY");
  if (bin == nullptr) {
    ADD_FAILURE() << "TEAMBRIDGE_BINARY is not set";
    return Exit{};
  }
  return runProgram(bin, cwd, args, extraEnv, onOut);
}

// Length of the log prefix "YYYY/MM/DD HH:MM:SS " at the start of `line`, 0 when absent.
std::size_t logPrefix(std::string_view line) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return 0;
  }
  return shape.size();
}

// Whether a log line reads `msg` after its date prefix: exactly, or (`prefixOnly`) as its start.
bool logged(const std::string& err, std::string_view msg, bool prefixOnly) {
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + start, end - start);
    if (std::size_t n = logPrefix(line); n > 0) {
      std::string_view rest = line.substr(n);
      if (prefixOnly ? rest.starts_with(msg) : rest == msg) return true;
    }
    start = end + 1;
  }
  return false;
}

bool hasLogLine(const std::string& err, std::string_view msg) { return logged(err, msg, false); }
bool hasLogLineStarting(const std::string& err, std::string_view msg) {
  return logged(err, msg, true);
}

const std::string kUsage =
    "  -env int\n    \t0 for development env file, 1 for production environment run, missing "
    "flag for build (default -1)\n";

using testsupport::ClosedPort;

// Every outside endpoint pointed at a refusing port, so that a run reaches out nowhere.
std::vector<std::string> closedEndpoints(const ClosedPort& nowhere) {
  return {"DISCORD_API_URL=" + nowhere.URL(),
          "DISCORD_GATEWAY_URL=ws://127.0.0.1:" + nowhere.Port(),
          "DISCORD_WEB_URL=" + nowhere.URL(), "TG_API_URL=" + nowhere.URL(),
          "CODA_API_URL=" + nowhere.URL()};
}

// Discord and Telegram pointed at their fakes; the other outside endpoints refuse.
std::vector<std::string> fakeEndpoints(const fakes::discord::FakeDiscord& discord,
                                       const fakes::telegram::FakeBotAPI& api,
                                       const ClosedPort& nowhere) {
  return {"DISCORD_API_URL=" + discord.APIURL(), "DISCORD_GATEWAY_URL=" + discord.GatewayURL(),
          "DISCORD_WEB_URL=" + nowhere.URL(), "TG_API_URL=" + api.BaseURL(),
          "CODA_API_URL=" + nowhere.URL()};
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tb-process-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cmd");
    fs::create_directories(root_ / "docker");
    fs::create_directories(root_ / "internal" / "storage");
    fs::create_directory_symlink(testsupport::MigrationDir(),
                                 root_ / "internal" / "storage" / "migrate");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path cmd() const { return root_ / "cmd"; }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path root_;
};

// Sends the interrupt once standard output holds `line`.
OutputHook interruptAfter(const std::string& line) {
  return [line, sent = false](pid_t pid, const std::string& out) mutable {
    if (!sent && out.find(line) != std::string::npos) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  };
}

int migrationFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(testsupport::MigrationDir())) {
    if (e.path().extension() == ".sql") ++n;
  }
  return n;
}

TEST_F(ProcessTest, FlagChoosesTheFile) {
  // Only the expected file is valid: reaching the pool (whose port is not a number) proves
  // which file was read; the others would stop the run with a load error.
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const Case cases[] = {
      {{}, "prod.env"},
      {{"-env", "0"}, ".env"},
      {{"-env=1"}, "../docker/prod.env"},
      {{"--env=7"}, "prod.env"},
      {{"--env", "0"}, ".env"},
      {{"-env", "-1", "ignored", "-foo"}, "prod.env"},
  };
  for (const auto& c : cases) {
    for (const char* f : {".env", "prod.env", "../docker/prod.env"}) {
      write(cmd() / f,
            f == c.file ? "DB_HOST=127.0.0.1\nDB_PORT=not-a-port\n" : "not env syntax\n");
    }
    Exit r = runBinary(cmd(), c.args);
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "started")) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "loading ENV from: " + c.file)) << r.err;
    EXPECT_TRUE(hasLogLineStarting(r.err, "DB connection failed: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcessTest, BadCommandLineExitsTwoBeforeAnyFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-env", "x"}, "invalid value \"x\" for flag -env: parse error\n"},
      {{"-env=1.5"}, "invalid value \"1.5\" for flag -env: parse error\n"},
      {{"-foo"}, "flag provided but not defined: -foo\n"},
      {{"-env"}, "flag needs an argument: -env\n"},
  };
  for (const auto& c : cases) {
    Exit r = runBinary(cmd(), c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "started")) << r.err;
    std::string bin = std::getenv("TEAMBRIDGE_BINARY");
    EXPECT_NE(r.err.find(c.message + "Usage of " + bin + ":\n" + kUsage), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("loading ENV"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcessTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    Exit r = runBinary(cmd(), {flag});
    EXPECT_EQ(r.status, 0) << flag << "\n" << r.err;
    std::string bin = std::getenv("TEAMBRIDGE_BINARY");
    EXPECT_NE(r.err.find("Usage of " + bin + ":\n" + kUsage), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("loading ENV"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcessTest, UnloadableFileIsFatal) {
  // Missing, then present but not in env syntax.
  for (const char* text :
       {static_cast<const char*>(nullptr), "DB_HOST=x\nDB_PASS=\"open quote\n"}) {
    if (text != nullptr) write(cmd() / "prod.env", text);
    Exit r = runBinary(cmd(), {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "loading ENV from: prod.env")) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "Error while loading env file")) << r.err;
    EXPECT_EQ(r.err.find("open quote"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DB connection"), std::string::npos) << r.err;
  }
}

TEST_F(ProcessTest, EnvironmentWinsOverTheFile) {
  write(cmd() / "prod.env", "DB_HOST=127.0.0.1\nDB_PORT=5432\n");
  Exit r = runBinary(cmd(), {}, {"DB_PORT=from-env"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLogLineStarting(r.err, "DB connection failed: ")) << r.err;
}

TEST_F(ProcessTest, UnreachableDatabaseFailsTheMigrations) {
  ClosedPort closed;
  const std::string port = closed.Port();

  write(cmd() / "prod.env", "DB_HOST=127.0.0.1\nDB_PORT=" + port +
                                "\nDB_USER=bot\nDB_PASS='hunter2:/@?x'\nDB_NAME=teambridge\n");
  Exit r = runBinary(cmd(), {});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLogLineStarting(r.err, "unable to handle migrations: ")) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Applied"), std::string::npos) << r.out;
}

TEST_F(ProcessTest, FreshDatabaseIsMigratedThenUpToDate) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.FreshDatabase();
  // A user and password with URI characters, to show the connection string carries them.
  const std::string user = "tb:u/s@r%" + std::to_string(::getpid());
  pg.Exec(db, "CREATE ROLE \"" + user + "\" LOGIN SUPERUSER PASSWORD 'p:a/s@s?#%'");
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER='" + user +
                                "'\nDB_PASS='p:a/s@s?#%'\nDB_NAME=" + db.dbname + "\n");
  ClosedPort nowhere;
  const std::vector<std::string> endpoints = closedEndpoints(nowhere);

  // Once migrated, the front ends run until an interrupt ends them (if they have not failed
  // already against the closed endpoints); either way the process ends with status 0.
  const std::string applied = "Applied " + std::to_string(migrationFiles()) + " migrations!\n";
  Exit first = runBinary(cmd(), {}, endpoints, interruptAfter(applied));
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with(applied)) << first.out;
  EXPECT_TRUE(hasLogLine(first.err, "started")) << first.err;
  EXPECT_EQ(first.err.find("p:a/s@s"), std::string::npos) << first.err;

  Exit again = runBinary(cmd(), {}, endpoints, interruptAfter("Applied 0 migrations!\n"));
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Applied 0 migrations!\n")) << again.out;
}

// `cmake --install` of the build under test into `prefix`; false (with a failure) when it fails.
bool installInto(const fs::path& prefix) {
  const char* cmake = std::getenv("TEAMBRIDGE_CMAKE");
  const char* build = std::getenv("TEAMBRIDGE_BUILD_DIR");
  if (cmake == nullptr || build == nullptr) {
    ADD_FAILURE() << "TEAMBRIDGE_CMAKE and TEAMBRIDGE_BUILD_DIR must be set (ctest sets them)";
    return false;
  }
  Exit r = runProgram(cmake, fs::current_path(), {"--install", build, "--prefix", prefix.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.status == 0;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return "";
}

TEST_F(ProcessTest, InstalledTreeStartsAndMigrates) {
  // Nothing of the source tree is reachable from the installed one: it must carry what it reads.
  const fs::path prefix = root_ / "installed";
  ASSERT_TRUE(installInto(prefix));
  for (const char* p : {"bin/teambridge", "cmd", "docker/prod.env.example",
                        "deploy/teambridge.service", "docs/operations.md"}) {
    EXPECT_TRUE(fs::exists(prefix / p)) << p;
  }
  int installed = 0;
  for (const auto& e : fs::directory_iterator(prefix / "internal/storage/migrate")) {
    if (e.path().extension() == ".sql") ++installed;
  }
  EXPECT_EQ(installed, migrationFiles());

  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.FreshDatabase();
  write(prefix / "docker/prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port +
                                        "\nDB_USER=" + db.user + "\nDB_PASS=" + db.password +
                                        "\nDB_NAME=" + db.dbname + "\n");
  ClosedPort nowhere;
  const std::string applied = "Applied " + std::to_string(migrationFiles()) + " migrations!\n";
  Exit r = runProgram((prefix / "bin/teambridge").string(), prefix / "cmd", {"-env", "1"},
                      closedEndpoints(nowhere), interruptAfter(applied));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(applied)) << r.out << r.err;
  EXPECT_TRUE(hasLogLine(r.err, "loading ENV from: ../docker/prod.env")) << r.err;
}

TEST_F(ProcessTest, ServiceUnitPassesSystemdVerify) {
  const std::string analyze = findOnPath("systemd-analyze");
  ASSERT_FALSE(analyze.empty()) << "systemd-analyze is missing: scripts/setup installs it";
  // An offline root holding the installed tree where the unit expects it and the system's own
  // units (verify follows the default dependencies to sysinit.target and the like). Verify
  // reports most mistakes as warnings with status 0, so any word from it is a failure.
  const fs::path sysroot = root_ / "sysroot";
  ASSERT_TRUE(installInto(sysroot / "opt/teambridge"));
  fs::create_directories(sysroot / "etc/systemd/system");
  fs::copy_file(sysroot / "opt/teambridge/deploy/teambridge.service",
                sysroot / "etc/systemd/system/teambridge.service");
  fs::create_directories(sysroot / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", sysroot / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Exit r = runProgram(analyze, root_,
                      {"verify", "--root=" + sysroot.string(), "--man=no", "teambridge.service"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// A /task whose handler is cut off by SIGKILL at one step: after a restart the task is there once,
// with one forum post and one answer.
TEST_F(ProcessTest, TaskSurvivesAKillWhileItsHandlerRuns) {
  enum class Cut { kPostLost, kPostMadeReplyLost, kAnswerLost };
  for (Cut cut : {Cut::kPostLost, Cut::kPostMadeReplyLost, Cut::kAnswerLost}) {
    SCOPED_TRACE(static_cast<int>(cut));
    auto& pg = testsupport::PgServer::Get();
    testsupport::PgConn db = pg.MigratedDatabase();
    fakes::telegram::FakeBotAPI api;
    fakes::discord::FakeDiscord discord;
    const std::string forum = discord.AddForum("tasks");
    const std::string projects = discord.AddCategory("Projects");
    ClosedPort nowhere;
    write(cmd() / "prod.env",
          "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
              "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
              "\nTG_INVITE_LINK=" + "https://discord.gg/x\nDISCORD_TOKEN=" + discord.Token() +
              "\nPROJECTS_CHANNEL_GROUP=" + projects + "\nTASKS_CHANNEL=" + forum + "\n");
    const std::vector<std::string> endpoints = fakeEndpoints(discord, api, nowhere);
    // Runs the binary on a thread of its own; the pid is known once the migrations are done.
    auto start = [&](std::atomic<pid_t>& pid) {
      return std::async(std::launch::async, [&] {
        return runBinary(cmd(), {}, endpoints, [&](pid_t p, const std::string&) { pid = p; });
      });
    };
    auto waitFor = [](const std::function<bool()>& cond) {
      return testsupport::Eventually(cond, 30s, 50ms);
    };
    auto answers = [&] {
      int n = 0;
      for (const auto& m : api.Sent()) n += m["chat_id"] == 100;
      return n;
    };

    const std::string threads = "/channels/" + forum + "/threads";
    if (cut == Cut::kPostLost) discord.HoldNext("POST", threads, false);
    if (cut == Cut::kPostMadeReplyLost) discord.HoldNext("POST", threads, true);
    if (cut == Cut::kAnswerLost) api.HoldSend(100);
    const int64_t update = api.PushMessage(testsupport::TextMessage("/task Fix the login page"));

    std::atomic<pid_t> first{-1};
    auto killed = start(first);
    const bool held = cut == Cut::kAnswerLost ? api.WaitSendHeld(30s) : discord.WaitHeld(30s);
    EXPECT_TRUE(held);
    ASSERT_TRUE(waitFor([&] { return first > 0; }));
    ::kill(first, SIGKILL);
    Exit k = killed.get();
    EXPECT_EQ(k.status, -1) << k.err;
    discord.ReleaseHeld();
    api.ReleaseSend();
    EXPECT_LE(api.Confirmed(), update);  // the update was not given up

    std::atomic<pid_t> second{-1};
    auto again = start(second);
    const bool answered = waitFor([&] { return answers() >= 1; });
    if (second > 0) ::kill(second, SIGINT);
    Exit r = again.get();
    EXPECT_TRUE(answered) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(api.Confirmed(), update);

    auto rows = pg.Query(db, "SELECT id::text, coalesce(messageid, '') FROM tasks");
    ASSERT_EQ(rows.size(), 1u) << r.err;
    std::vector<std::string> posts;
    for (const auto& c : discord.Channels()) {
      if (c.parent_id == forum) posts.push_back(c.id);
    }
    EXPECT_EQ(posts, std::vector<std::string>{rows[0][1]});
    EXPECT_EQ(answers(), 1);
    bool namesTask = false;
    for (const auto& s : api.Sent()) {
      namesTask |=
          s["chat_id"] == 100 &&
          s["text"].get<std::string>().find("<code>" + rows[0][0] + "</code>") != std::string::npos;
    }
    EXPECT_TRUE(namesTask);
  }
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// With METRICS_ADDR the running bot says it is healthy once both sides are up, and /metrics counts
// what it handled.
TEST_F(ProcessTest, HealthAndMetricsOfTheRunningBot) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.MigratedDatabase();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  const std::string general = discord.AddTextChannel("general");
  const std::string user = discord.AddMember("", "alice");
  const std::string addr = "127.0.0.1:" + testsupport::FreePort();
  ClosedPort nowhere;
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
                                "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
                                "\nDISCORD_TOKEN=" + discord.Token() +
                                "\nPROJECTS_CHANNEL_GROUP=" + projects +
                                "\nTASKS_CHANNEL=" + forum + "\nMETRICS_ADDR=" + addr + "\n");
  const std::vector<std::string> endpoints = fakeEndpoints(discord, api, nowhere);
  std::atomic<pid_t> pid{-1};
  auto running = std::async(std::launch::async, [&] {
    return runBinary(cmd(), {}, endpoints, [&](pid_t p, const std::string&) { pid = p; });
  });
  platform::http::Client c;
  c.SetBaseURL("http://" + addr);
  c.SetTimeout(2s);
  auto get = [&](const std::string& path) {
    platform::http::Request req;
    req.path = path;
    return c.Do(req).response;
  };
  auto until = [](const std::function<bool()>& cond) {
    return testsupport::Eventually(cond, 30s, 50ms);
  };

  EXPECT_TRUE(until([&] { return get("/healthz").status == 200; }));
  EXPECT_EQ(get("/healthz").body, "ok\n");
  std::string ping;
  // The commands are registered once the bot is ready for them.
  EXPECT_TRUE(until([&] { return discord.Commands().size() == 7; }));
  ping = discord.InjectCommand(general, user, "ping");
  ASSERT_FALSE(ping.empty());
  EXPECT_TRUE(until([&] {
    auto in = discord.Interaction(ping);
    return in && in->acknowledged;
  }));
  platform::http::Response m;
  EXPECT_TRUE(until([&] {
    m = get("/metrics");
    return m.body.find("teambridge_discord_handler_seconds_count 1") != std::string::npos;
  })) << m.body;
  for (const char* line :
       {"teambridge_discord_events_total{type=\"INTERACTION_CREATE\"} 1",
        "teambridge_discord_first_answer_seconds_count 1",
        "teambridge_discord_gateway_total{step=\"identify\"} 1",
        "teambridge_discord_gateway_ready 1", "teambridge_telegram_polls_total{result=\"ok\"}",
        "route=\"POST/interactions/:major/:id/callback\",status=\"2xx\"} 1"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;

  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// Ten thousand idle clients of the metrics port, against a bot held to 1024 descriptors: they wait
// in the listen queue, and a forum post made meanwhile is filed.
TEST_F(ProcessTest, MetricsFloodLeavesTheBotItsDescriptors) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const int flood = static_cast<int>(std::min<rlim_t>(10000, own.rlim_max - 500));
  if (flood < 3000) GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " is too low";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.MigratedDatabase();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  const std::string user = discord.AddMember("", "alice");
  const std::string port = testsupport::FreePort();
  ClosedPort nowhere;
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
                                "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
                                "\nDISCORD_TOKEN=" + discord.Token() +
                                "\nPROJECTS_CHANNEL_GROUP=" + projects + "\nTASKS_CHANNEL=" +
                                forum + "\nMETRICS_ADDR=127.0.0.1:" + port + "\n");
  const char* bin = std::getenv("TEAMBRIDGE_BINARY");
  ASSERT_NE(bin, nullptr);
  std::atomic<pid_t> pid{-1};
  auto running = std::async(std::launch::async, [&] {
    return runProgram("/bin/sh", cmd(), {"-c", "ulimit -n 1024 && exec \"$0\"", bin},
                      fakeEndpoints(discord, api, nowhere),
                      [&](pid_t p, const std::string&) { pid = p; });
  });
  platform::http::Client c;
  c.SetBaseURL("http://127.0.0.1:" + port);
  c.SetTimeout(2s);
  auto healthy = [&] {
    platform::http::Request req;
    req.path = "/healthz";
    return c.Do(req).response.status == 200;
  };
  EXPECT_TRUE(testsupport::Eventually(healthy, 30s, 50ms));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < flood; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    idle.push_back(fd);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  EXPECT_EQ(static_cast<int>(idle.size()), flood);

  discord.UserPost(forum, user, "Flooded", "filed all the same");
  const bool filed = testsupport::Eventually(
      [&] {
        auto rows = pg.Query(db, "SELECT count(*)::text FROM tasks WHERE messageid IS NOT NULL");
        return !rows.empty() && rows[0][0] == "1";
      },
      30s, 100ms);
  for (int fd : idle) ::close(fd);
  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_TRUE(filed) << r.err.substr(0, 4000);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
}

}  // namespace
}  // namespace teambridge::app
