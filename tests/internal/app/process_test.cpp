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
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/services/fake_github.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/net.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/values.hpp"
#include "tests/support/wait.hpp"

// Runs the built program as a child process and judges it from outside: by exit status, its two
// output streams, database rows and what fake Discord, Telegram and GitHub servers recorded.
// runProgram spawns and reads, runBinary picks the binary, and the fixture lays out a directory
// tree in which a test writes the env file first. Tests that act while the child lives run it on a
// std::async thread and learn its pid from the output hook, so the pid is unknown until the child
// prints something. They signal the child before calling get(), which blocks until the run is
// over.
extern char** environ;

namespace teambridge::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run left behind. The defaults double as the answer for a run that could not be started,
// so a failed spawn also reads as status -1 with timedOut false.
struct Exit {
  int status = -1;  // exit status, or -1 when killed
  // Set when runProgram's own deadline passed and it sent SIGKILL. A kill sent by a test leaves it
  // false, so this tells a hang from a wanted kill where status is -1 for both.
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A run longer than this is a hang, not a slow machine.
std::chrono::milliseconds runTimeout() {
  // Read as plain milliseconds through atoi: "90s" means 90 ms, and text without leading digits
  // gives 0, which makes runProgram kill the child on its first loop pass.
  if (const char* v = std::getenv("TB_PROCESS_TIMEOUT_MS"))
    return std::chrono::milliseconds(std::atoi(v));
  return std::chrono::milliseconds(60000);
}

// Keys the binary reads; the test's own environment must not leak into a run.
const std::set<std::string>& configKeys() {
  // The PG names are the variables libpq reads by itself for whatever a connection string leaves
  // out, so they could redirect a run as much as the DB names could. A variable that is not listed
  // passes through to the child.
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

// Called with the child's pid and its standard output and error so far, after each read.
using OutputHook = std::function<void(pid_t, const std::string& out, const std::string& err)>;

// Runs `program` from `cwd` with the test's environment less the configuration keys.
Exit runProgram(const std::string& program, const fs::path& cwd,
                const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                const OutputHook& onOut = {}) {
  Exit r;
  // posix_spawn does no PATH search, so `program` has to be a path. The directory change below
  // happens before the exec, so a relative path would be looked up from `cwd`.
  const char* bin = program.c_str();
  std::vector<std::string> env;
  // Just the name before the first '=' is looked up: DB_HOST=x is dropped while DB_HOSTNAME=x is
  // kept. An entry without '=' is compared whole, since substr takes npos as "to the end".
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!configKeys().contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  // Added after the filter, so a test may set a name from configKeys() on purpose, as
  // EnvironmentWinsOverTheFile does with DB_PORT.
  for (const auto& kv : extraEnv) env.push_back(kv);
  // These pointers lead into the strings of `env`, so `env` must not change or go away before the
  // spawn. The null pointer at the end marks where the list stops; argv below follows the same two
  // rules.
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  // The program path goes in as argv[0], so the caller's arguments start at argv[1] and must not
  // repeat the program name.
  std::vector<std::string> argStore = {bin};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC closes the four original ends in the child at exec, while the copies that dup2 puts
  // on 1 and 2 stay open. It also keeps them out of children that other threads spawn at the same
  // moment; a write end held there would delay the end of file that the loop below waits for.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // A child that reads standard input sees end of file at once instead of waiting on the terminal
  // of whoever runs the tests.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The directory changes in the child alone. Calling chdir in the test would move the whole
  // process, including the threads that run other children.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bin, &fa, nullptr, argv.data(), envp.data());
  // The parent now closes its own write ends. While it held them, read() would never report end of
  // file and each run would last until the deadline.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns the error number instead of reporting it through errno, hence
  // strerror(rc). There is no child on this path and so nothing to wait for.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    return r;
  }

  // One deadline covers the whole run, and steady output does not extend it, because each pass
  // polls just for what is left. The steady clock keeps changes of the system time out of the sum.
  const auto deadline = std::chrono::steady_clock::now() + runTimeout();
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Same index as in `fds`. Both streams are read in one loop because a child blocked on a full
  // pipe for one of them would never finish while the parent waited on the other.
  std::string* sinks[2] = {&r.out, &r.err};
  // Pipes not yet at end of file. The loop ends when nobody holds a write end any more, so a
  // grandchild that kept one would prolong the run past the child's own exit.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The pipes may still be open when the loop is left here. The code after it closes them, and
      // waitpid then collects the killed child.
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout returns 0 and leaves both revents at 0, so the inner loop does nothing and the
    // next pass finds the deadline reached.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative fd, so a finished stream can stay in the array. Testing revents
      // against 0 rather than POLLIN matters: at the end of a stream POLLHUP may come alone, and
      // the read must still happen to see the 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        // Runs on the thread that called runProgram, so a slow hook delays draining the pipes. It
        // gets the whole text so far, which lets it find a line that arrived split over two reads.
        // The child is not reaped before the loop ends, so its pid cannot belong to another
        // process yet.
        if (onOut) onOut(pid, r.out, r.err);
      } else {
        ::close(fds[i].fd);
        // Takes the stream out of the next poll and keeps the code after the loop from closing the
        // number again, when another thread may already have been given it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Pipes are still open here when the run timed out or poll failed; after a normal end both are
  // -1.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Collects the child so that no zombie stays behind. A signal to the test process can interrupt
  // the wait, hence the retry on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal leaves status at -1, which no exit code can equal, as those run from 0 to
  // 255.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Runs the binary named by TEAMBRIDGE_BINARY through runProgram. When the variable is unset, the
// test records a failure and gets a default Exit, so its later checks fail in an orderly way
// instead of crashing on a null path.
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
  // A 'd' stands for a digit and the other characters for themselves, 20 in all. A line with '-'
  // in place of the first '/' is refused at index 4. The numbers themselves are not checked, so
  // month 99 passes.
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
  // A last line without a newline is taken up to the end of the text; start then becomes size + 1
  // and ends the loop.
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + start, end - start);
    // Lines without the date prefix can never match, so usage text or a JSON log line that
    // contains the message does not count.
    if (std::size_t n = logPrefix(line); n > 0) {
      std::string_view rest = line.substr(n);
      if (prefixOnly ? rest.starts_with(msg) : rest == msg) return true;
    }
    start = end + 1;
  }
  return false;
}

// The whole message has to match: "loading ENV from: prod.env" is not satisfied by a line that
// goes on with ".example". Where the rest varies, such as a system error text, the tests use
// hasLogLineStarting.
bool hasLogLine(const std::string& err, std::string_view msg) { return logged(err, msg, false); }
bool hasLogLineStarting(const std::string& err, std::string_view msg) {
  return logged(err, msg, true);
}

// The flag help byte for byte, tabs and closing newline included. The tests put the "Usage of"
// line with the binary's path in front, so a changed flag description has to be changed here as
// well.
const std::string kUsage =
    "  -env int\n    \t0 for development env file, 1 for production environment run, missing "
    "flag for build (default -1)\n"
    "  -version\n    \tprint the version and the commit, and exit\n";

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

// Gives each test a directory tree of its own, laid out as the binary expects it: started in cmd/,
// it finds ../docker and ../internal/storage/migrate by relative paths. The env file is left to
// the test, because its place and content are often what is tested.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run side by side apart, and the test name does so for the
    // tests of one process.
    root_ = fs::temp_directory_path() /
            ("tb-process-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by a crashed run with the same pid would make the symlink creation below fail.
    // remove_all on a missing path is no error.
    fs::remove_all(root_);
    fs::create_directories(root_ / "cmd");
    fs::create_directories(root_ / "docker");
    fs::create_directories(root_ / "internal" / "storage");
    // A link, so the binary sees the migrations as they are now. remove_all in TearDown deletes
    // the link itself and not the files behind it.
    fs::create_directory_symlink(testsupport::MigrationDir(),
                                 root_ / "internal" / "storage" / "migrate");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path cmd() const { return root_ / "cmd"; }
  // Replaces the whole file, since ofstream truncates. It creates no directories and reports
  // nothing when the file cannot be opened, so the parent folder has to exist.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path root_;
};

// Sends the interrupt once standard output holds `line`.
OutputHook interruptAfter(const std::string& line) {
  // `sent` is state kept inside the lambda, hence `mutable`. The hook gets the full output on each
  // read, and that goes on containing the line, so without the flag each later read would send
  // another SIGINT. The state is never reset: a second run needs a new hook.
  return [line, sent = false](pid_t pid, const std::string& out, const std::string&) mutable {
    if (!sent && out.find(line) != std::string::npos) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  };
}

// Counts the files instead of naming a number, so that a new migration needs no change in the
// tests that expect "Applied N migrations!".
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
  // The cases expect 0 to pick .env, 1 to pick ../docker/prod.env, and other numbers or no flag to
  // pick prod.env, as 7 and -1 show. In the last case flag parsing stops at "ignored", the first
  // argument that is no flag, so the undefined -foo behind it is no error.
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
      // c.file is a std::string, so this compares text and not pointers. The three files are
      // rewritten for each case because the valid one moves.
      write(cmd() / f,
            f == c.file ? "DB_HOST=127.0.0.1\nDB_PORT=not-a-port\n" : "not env syntax\n");
    }
    Exit r = runBinary(cmd(), c.args);
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.err;
    EXPECT_TRUE(hasLogLineStarting(r.err, "started version=")) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, "loading ENV from: " + c.file)) << r.err;
    EXPECT_TRUE(hasLogLineStarting(r.err, "DB connection failed: ")) << r.err;
    // Empty standard output shows that the run ended before it could report migrations.
    EXPECT_EQ(r.out, "");
  }
}

// The fixture's cmd/ holds no env file here, so a binary that went on past the flags would log
// "loading ENV" and end with status 1 instead of 2.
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
    EXPECT_TRUE(hasLogLineStarting(r.err, "started version=")) << r.err;
    std::string bin = std::getenv("TEAMBRIDGE_BINARY");
    // Message, usage header and flag help are looked for as one string, so they have to follow
    // each other with no log line in between.
    EXPECT_NE(r.err.find(c.message + "Usage of " + bin + ":\n" + kUsage), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("loading ENV"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Asking for help prints the same usage text as a mistake does but ends with status 0. The text
// still goes to standard error, and standard output stays empty.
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
    // The broken line carries what would be the database password, so the log may name the failure
    // but must not quote the line. The next check shows that the run stopped before it reached the
    // database.
    EXPECT_EQ(r.err.find("open quote"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DB connection"), std::string::npos) << r.err;
  }
}

// The file holds a usable port and the environment one that is not a number. The pool refuses the
// port just when the environment's value is the one taken; with 5432 the run would get past the
// pool and on to the migrations.
TEST_F(ProcessTest, EnvironmentWinsOverTheFile) {
  write(cmd() / "prod.env", "DB_HOST=127.0.0.1\nDB_PORT=5432\n");
  Exit r = runBinary(cmd(), {}, {"DB_PORT=from-env"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLogLineStarting(r.err, "DB connection failed: ")) << r.err;
}

TEST_F(ProcessTest, UnreachableDatabaseFailsTheMigrations) {
  // A well-formed port where nothing listens gets past the pool's setup and fails at the
  // migrations. FlagChoosesTheFile uses a port that is no number to fail one step earlier.
  ClosedPort closed;
  const std::string port = closed.Port();

  write(cmd() / "prod.env", "DB_HOST=127.0.0.1\nDB_PORT=" + port +
                                "\nDB_USER=bot\nDB_PASS='hunter2:/@?x'\nDB_NAME=teambridge\n");
  Exit r = runBinary(cmd(), {});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLogLineStarting(r.err, "unable to handle migrations: ")) << r.err;
  // Looks for the plain start of the password, because the characters after it could appear
  // percent-encoded if a connection string were logged, and a search for the whole password would
  // then miss it.
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Applied"), std::string::npos) << r.out;
}

TEST_F(ProcessTest, FreshDatabaseIsMigratedThenUpToDate) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.FreshDatabase();
  // A user and password with URI characters, to show the connection string carries them.
  const std::string user = "tb:u/s@r%" + std::to_string(::getpid());
  // Roles belong to the whole PostgreSQL server and not to one database, so the pid in the name
  // avoids a clash with other test processes on that server. The double quotes are needed for the
  // punctuation in the name, and SUPERUSER spares separate grants.
  pg.Exec(db, "CREATE ROLE \"" + user + "\" LOGIN SUPERUSER PASSWORD 'p:a/s@s?#%'");
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER='" + user +
                                "'\nDB_PASS='p:a/s@s?#%'\nDB_NAME=" + db.dbname + "\n");
  ClosedPort nowhere;
  const std::vector<std::string> endpoints = closedEndpoints(nowhere);

  // Once migrated, the front ends start and fail against the closed endpoints: the Discord side
  // cannot open its session, which ends the process with status 1 (an interrupt does not stop
  // that refusal).
  const std::string applied = "Applied " + std::to_string(migrationFiles()) + " migrations!\n";
  Exit first = runBinary(cmd(), {}, endpoints, interruptAfter(applied));
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_TRUE(
      hasLogLineStarting(first.err, "discord bot cannot be runned: cannot open the session: "))
      << first.err;
  EXPECT_TRUE(first.out.starts_with(applied)) << first.out;
  EXPECT_TRUE(hasLogLineStarting(first.err, "started version=")) << first.err;
  EXPECT_EQ(first.err.find("p:a/s@s"), std::string::npos) << first.err;

  // The second run meets the schema the first one left, so it has to find nothing to apply, yet
  // still print the line with 0.
  Exit again = runBinary(cmd(), {}, endpoints, interruptAfter("Applied 0 migrations!\n"));
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.status, 1) << again.err;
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
  // Started from the test's own directory and not from the fixture's, so that relative paths in
  // the two variables keep their meaning.
  Exit r = runProgram(cmake, fs::current_path(), {"--install", build, "--prefix", prefix.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.status == 0;
}

// Does the PATH search that runProgram leaves out, and returns the first executable match or ""
// when there is none. With PATH "/a:/b" the first pass tries /a and cuts `rest` to "/b"; the
// second finds no colon, tries /b and empties `rest`, which ends the loop.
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
  // Everything below works on the installed files, so a failed install ends the test here.
  ASSERT_TRUE(installInto(prefix));
  for (const char* p : {"bin/teambridge", "cmd", "docker/prod.env.example",
                        "deploy/teambridge.service", "docs/operations.md"}) {
    EXPECT_TRUE(fs::exists(prefix / p)) << p;
  }
  int installed = 0;
  // Comparing the count with the source folder catches a migration that the install rules leave
  // out.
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
  // Started in the installed cmd/, so "-env 1" leads to the installed docker/prod.env, and the
  // migrations come from the installed tree too. The folders and the symlink made by the fixture
  // play no part.
  Exit r = runProgram((prefix / "bin/teambridge").string(), prefix / "cmd", {"-env", "1"},
                      closedEndpoints(nowhere), interruptAfter(applied));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;  // the closed Discord endpoint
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
  // Under --root systemd looks for units below that root, so the unit has to be in
  // etc/systemd/system there. Its copy in the deploy folder would not be found.
  fs::copy_file(sysroot / "opt/teambridge/deploy/teambridge.service",
                sysroot / "etc/systemd/system/teambridge.service");
  fs::create_directories(sysroot / "usr/lib/systemd");
  // Links are copied as links because systemd takes a linked unit file for an alias of its target;
  // full copies would turn one unit into several.
  fs::copy("/usr/lib/systemd/system", sysroot / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // --man=no leaves out the check that the manual pages named by a unit exist, which would depend
  // on what is installed on the machine.
  Exit r = runProgram(analyze, root_,
                      {"verify", "--root=" + sysroot.string(), "--man=no", "teambridge.service"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// A /task whose handler is cut off by SIGKILL at one step: after a restart the task is there once,
// with one forum post and one answer.
TEST_F(ProcessTest, TaskSurvivesAKillWhileItsHandlerRuns) {
  // The two post cases hold the same Discord request and differ just in the last argument given to
  // HoldNext; the third holds the Telegram message to chat 100. So the kill finds a different
  // amount of work done in each case.
  enum class Cut { kPostLost, kPostMadeReplyLost, kAnswerLost };
  for (Cut cut : {Cut::kPostLost, Cut::kPostMadeReplyLost, Cut::kAnswerLost}) {
    // The trace shows the case as a number: 0 is kPostLost, 1 is kPostMadeReplyLost and 2 is
    // kAnswerLost.
    SCOPED_TRACE(static_cast<int>(cut));
    auto& pg = testsupport::PgServer::Get();
    // The database and both fakes are new for each cut, so the counts of rows, posts and answers
    // below start from zero.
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
      // launch::async forces a thread of its own; under the default policy the run could be put
      // off until get(), and the waits below would wait for nothing. The pid is atomic because the
      // hook stores it from that thread while the test reads it.
      return std::async(std::launch::async, [&] {
        return runBinary(cmd(), {}, endpoints,
                         [&](pid_t p, const std::string&, const std::string&) { pid = p; });
      });
    };
    auto waitFor = [](const std::function<bool()>& cond) {
      return testsupport::Eventually(cond, 30s, 50ms);
    };
    auto answers = [&] {
      int n = 0;
      // The comparison adds 1 for a message to chat 100 and 0 for others, so messages to other
      // chats are left out.
      for (const auto& m : api.Sent()) n += m["chat_id"] == 100;
      return n;
    };

    const std::string threads = "/channels/" + forum + "/threads";
    // The holds are set before the update is pushed and the bot is started. Set later, the handler
    // could already have passed the step.
    if (cut == Cut::kPostLost) discord.HoldNext("POST", threads, false);
    if (cut == Cut::kPostMadeReplyLost) discord.HoldNext("POST", threads, true);
    if (cut == Cut::kAnswerLost) api.HoldSend(100);
    // Queued before either process exists: the first one picks it up and dies over it, and the
    // second has to be given the same update again.
    const int64_t update = api.PushMessage(testsupport::TextMessage("/task Fix the login page"));

    std::atomic<pid_t> first{-1};
    auto killed = start(first);
    // Waiting until the fake really holds the request ties the kill to that step instead of
    // leaving it to timing.
    const bool held = cut == Cut::kAnswerLost ? api.WaitSendHeld(30s) : discord.WaitHeld(30s);
    EXPECT_TRUE(held);
    // The pid must be known before the kill. With the initial -1, kill() would signal every
    // process the user is allowed to signal, which is also why the later interrupts are guarded by
    // a test for a positive pid.
    ASSERT_TRUE(waitFor([&] { return first > 0; }));
    ::kill(first, SIGKILL);
    Exit k = killed.get();
    // -1 means death by a signal. An exit code here would show that the process had ended before
    // the kill.
    EXPECT_EQ(k.status, -1) << k.err;
    // Let go after the first process is dead, so that its replies can no longer reach that process
    // and the second run is not held up.
    discord.ReleaseHeld();
    api.ReleaseSend();
    // The Bot API takes an update as confirmed once getUpdates asks with an offset above its id. A
    // value no greater than `update` therefore means that it will be handed out again; after the
    // second run the value has to be greater.
    EXPECT_LE(api.Confirmed(), update);  // the update was not given up

    std::atomic<pid_t> second{-1};
    auto again = start(second);
    // Waits for at least one answer; the exact count is checked after the process has ended, so a
    // second answer sent late is caught as well.
    const bool answered = waitFor([&] { return answers() >= 1; });
    if (second > 0) ::kill(second, SIGINT);
    Exit r = again.get();
    EXPECT_TRUE(answered) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(api.Confirmed(), update);

    // coalesce turns a missing messageid into "", so a task that does not know its post fails the
    // comparison with `posts` below as an ordinary mismatch.
    auto rows = pg.Query(db, "SELECT id::text, coalesce(messageid, '') FROM tasks");
    ASSERT_EQ(rows.size(), 1u) << r.err;
    std::vector<std::string> posts;
    for (const auto& c : discord.Channels()) {
      if (c.parent_id == forum) posts.push_back(c.id);
    }
    // One comparison for two rules: the forum holds exactly one post, and it is the one whose id
    // the task row keeps. A duplicate post or an orphaned one fails here.
    EXPECT_EQ(posts, std::vector<std::string>{rows[0][1]});
    EXPECT_EQ(answers(), 1);
    bool namesTask = false;
    for (const auto& s : api.Sent()) {
      // Looks for the row's own id in the text sent to chat 100. Together with the count of one
      // above, this shows that the single answer names the task that was stored.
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
  // The address is settled before the start because both the env file and the client below need
  // it.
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
    return runBinary(cmd(), {}, endpoints,
                     [&](pid_t p, const std::string&, const std::string&) { pid = p; });
  });
  platform::http::Client c;
  c.SetBaseURL("http://" + addr);
  // Keeps one request without a reply to two seconds, so that the polling around it can try again.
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
  // The returned id finds this interaction again among those the fake keeps. An empty one would
  // make the wait below pointless, hence the ASSERT.
  ping = discord.InjectCommand(general, user, "ping");
  ASSERT_FALSE(ping.empty());
  EXPECT_TRUE(until([&] {
    auto in = discord.Interaction(ping);
    return in && in->acknowledged;
  }));
  platform::http::Response m;
  // Polled, because the interaction can be acknowledged before its handler is done, and a duration
  // can be counted only at the end. The lines checked next are taken from the same scrape, the one
  // that first showed the count.
  EXPECT_TRUE(until([&] {
    m = get("/metrics");
    return m.body.find("teambridge_discord_handler_seconds_count 1") != std::string::npos;
  })) << m.body;
  // These are parts of lines. Some begin in the middle of a label set, and names that end in a
  // space, such as "process_open_fds ", check that the metric is there while its number may vary.
  // The newlines around teambridge_healthy pin the whole line.
  for (const char* line :
       {"teambridge_discord_events_total{type=\"INTERACTION_CREATE\"} 1",
        "teambridge_discord_first_answer_seconds_count 1",
        "teambridge_discord_gateway_total{step=\"identify\"} 1",
        "teambridge_discord_gateway_ready 1", "teambridge_telegram_polls_total{result=\"ok\"}",
        "method=\"POST\",route=\"/interactions/:major/:id/callback\",status=\"2xx\"} 1",
        "teambridge_db_pool_size 16", "\nteambridge_healthy 1\n", "teambridge_build_info{commit=\"",
        "process_open_fds ", "process_resident_memory_bytes ", "process_cpu_seconds_total ",
        "process_start_time_seconds ",
        "teambridge_outbound_requests_total{operation=\"getMe\",outcome=\"ok\","
        "service=\"telegram\"} 1"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;

  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// Steps on by one character after a hit, so overlapping matches count as well: "aa" is found twice
// in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The message of the last log line of `err`.
std::string lastLogLine(const std::string& err) {
  std::string last;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + start, end - start);
    // Lines without the date prefix leave `last` as it was, so plain text at the end does not hide
    // the last log line. With no log line at all the result is empty.
    if (std::size_t n = logPrefix(line); n > 0) last = std::string(line.substr(n));
    start = end + 1;
  }
  return last;
}

// A bot that cannot work ends by itself with status 1, and its last line says why.
TEST_F(ProcessTest, StartUpFailuresEndWithStatusOneAndTheirReason) {
  struct Case {
    std::string name;
    std::string sql;  // run against the migrated database first
    bool wrongDiscordToken;
    std::string line;  // the start of the last log line
  };
  // The two database cases expect the file name of the migration that made the missing piece, so
  // renaming a migration means changing these texts.
  const Case cases[] = {
      {"Discord refuses the token", "", true,
       "discord bot cannot be runned: cannot open the session: "},
      {"a restore without a table", "DROP TABLE telegram_updates", false,
       "the database lacks what its applied migrations made: table telegram_updates "
       "(0004_create_telegram_updates.sql); restore a whole backup (docs/operations.md, "
       "\"Restore\")"},
      {"a column gone", "ALTER TABLE tasks DROP COLUMN assignee", false,
       "the database lacks what its applied migrations made: column tasks.assignee "
       "(0002_create_tasks.sql); "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& pg = testsupport::PgServer::Get();
    testsupport::PgConn db = pg.MigratedDatabase();
    // The damage is done after the migrations and without touching their records, so they still
    // count as applied and nothing makes the table or column again.
    if (!c.sql.empty()) pg.Exec(db, c.sql);
    fakes::telegram::FakeBotAPI api;
    fakes::discord::FakeDiscord discord;
    const std::string forum = discord.AddForum("tasks");
    const std::string projects = discord.AddCategory("Projects");
    ClosedPort nowhere;
    write(cmd() / "prod.env",
          "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
              "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() + "\nDISCORD_TOKEN=" +
              (c.wrongDiscordToken ? std::string("not-the-token") : discord.Token()) +
              "\nPROJECTS_CHANNEL_GROUP=" + projects + "\nTASKS_CHANNEL=" + forum + "\n");
    // No hook and no interrupt: the process has to end by itself, and a bot that stayed up would
    // show as timedOut.
    Exit r = runBinary(cmd(), {}, fakeEndpoints(discord, api, nowhere));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(lastLogLine(r.err).starts_with(c.line)) << r.err;
    // The reason must appear once, not first where the failure happens and again on the way out.
    EXPECT_EQ(count(r.err, c.line), 1) << r.err;
    // No registered commands means that the run ended before it offered anything to Discord's
    // users.
    EXPECT_TRUE(discord.Commands().empty());
  }
}

// A refused Telegram token is written the moment it happens and shown by /healthz, while the
// Discord side goes on; the interrupt then ends the process with status 1 and no second line.
TEST_F(ProcessTest, RefusedTelegramTokenIsReportedAtOnce) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.MigratedDatabase();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  const std::string addr = "127.0.0.1:" + testsupport::FreePort();
  ClosedPort nowhere;
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
                                "\nDB_NAME=" + db.dbname + "\nTG_API=123:wrong-secret" +
                                "\nDISCORD_TOKEN=" + discord.Token() +
                                "\nPROJECTS_CHANNEL_GROUP=" + projects +
                                "\nTASKS_CHANNEL=" + forum + "\nMETRICS_ADDR=" + addr + "\n");
  // Guards errSoFar, which the thread of the run replaces after each read while the test looks at
  // it. The atomic pid needs no lock.
  std::mutex mu;
  std::string errSoFar;
  std::atomic<pid_t> pid{-1};
  auto running = std::async(std::launch::async, [&] {
    return runBinary(cmd(), {}, fakeEndpoints(discord, api, nowhere),
                     [&](pid_t p, const std::string&, const std::string& err) {
                       pid = p;
                       std::lock_guard lock(mu);
                       errSoFar = err;
                     });
  });
  platform::http::Client c;
  c.SetBaseURL("http://" + addr);
  c.SetTimeout(2s);
  platform::http::Response health;
  // Each try stores its reply in `health`, so a failure message can show the last status and body
  // that were seen.
  const bool refused = testsupport::Eventually(
      [&] {
        platform::http::Request req;
        req.path = "/healthz";
        health = c.Do(req).response;
        return health.status == 503 && health.body == "Telegram refused the token\n";
      },
      30s, 50ms);
  EXPECT_TRUE(refused) << health.status << " " << health.body;
  {
    std::lock_guard lock(mu);
    // Counted while the process still runs, which shows that the line was written when the refusal
    // came and not at exit. The same count after the exit shows that it is not repeated.
    EXPECT_EQ(count(errSoFar, "telegram bot cannot be runned: "), 1) << errSoFar;
  }
  platform::http::Request scrape;
  scrape.path = "/metrics";
  const std::string scraped = c.Do(scrape).response.body;
  EXPECT_NE(
      scraped.find("teambridge_outbound_requests_total{operation=\"getMe\",outcome=\"refused\","
                   "service=\"telegram\"} 1"),
      std::string::npos)
      << scraped;
  EXPECT_NE(scraped.find("\nteambridge_healthy 0\n"), std::string::npos) << scraped;
  // The Discord side is up meanwhile.
  EXPECT_TRUE(testsupport::Eventually([&] { return discord.Commands().size() == 7; }, 30s, 50ms));

  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count(r.err, "telegram bot cannot be runned: "), 1) << r.err;
  EXPECT_TRUE(hasLogLineStarting(r.err, "telegram bot cannot be runned: telegram getMe: "))
      << r.err;
  EXPECT_EQ(r.err.find("wrong-secret"), std::string::npos) << r.err;
  // Named, before anything dials out: the unset services' settings, not the ones given.
  const std::string warned = "warning: required settings are empty: GIT_BASE_URL, GIT_TOKEN, ORG, ";
  EXPECT_TRUE(hasLogLineStarting(r.err, warned)) << r.err;
  EXPECT_LT(r.err.find(warned), r.err.find("Start telegram bot init")) << r.err;
  // The search starts at the warning, so TG_API, which is set, must not appear in the list nor in
  // anything logged after it.
  EXPECT_EQ(r.err.find("TG_API", r.err.find(warned)), std::string::npos) << r.err;
}

TEST_F(ProcessTest, VersionPrintsVersionAndCommit) {
  for (const char* flag : {"-version", "--version"}) {
    Exit r = runBinary(cmd(), {flag});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string version = TEAMBRIDGE_VERSION;
    ASSERT_TRUE(r.out.starts_with("teambridge " + version + " (commit ")) << r.out;
    // What follows the fixed part: the commit together with the closing ")\n", which the length
    // below includes.
    const std::string commit = r.out.substr(("teambridge " + version + " (commit ").size());
    // Twelve hex digits and ")\n" make 14 characters, and the first character that is no hex digit
    // has to be at index 12. "0123456789ab)\n" passes; with eleven digits the length is 13 and the
    // check fails.
    const bool hex = commit.size() == 14 && commit.find_first_not_of("0123456789abcdef") == 12;
    EXPECT_TRUE(hex || commit == "unknown)\n") << r.out;
    EXPECT_TRUE(commit.ends_with(")\n")) << r.out;
    // The first log line carries the same.
    EXPECT_TRUE(hasLogLineStarting(
        r.err, "started version=" + version + " commit=" + commit.substr(0, commit.size() - 2)))
        << r.err;
    EXPECT_EQ(r.err.find("loading ENV"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// The one line of docs/operations.md that starts with `start` (a command to copy).
std::string guideLine(const std::string& start) {
  // Reads the command out of the guide itself, so the test runs what the guide tells people to
  // type, and an edit there is tested too. Two matching lines would leave open which one is meant,
  // and none gives an empty string; both are recorded as a failure, but the caller goes on.
  std::ifstream in(fs::path(TEAMBRIDGE_SOURCE_DIR) / "docs" / "operations.md");
  std::string line, found;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.starts_with(start)) {
      found = line;
      ++n;
    }
  }
  EXPECT_EQ(n, 1) << "docs/operations.md: lines starting with " << start;
  return found;
}

// Chooses the highest major version under /usr/lib/postgresql that has pg_dump, because pg_dump
// refuses a server newer than itself. Versions are compared as numbers, so 16 beats 9, which as
// text would win. The result is "" when no folder qualifies.
std::string pgBinDir() {
  std::string best;
  int bestMajor = -1;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql")) {
    int major = std::atoi(e.path().filename().c_str());
    if (major > bestMajor && fs::exists(e.path() / "bin" / "pg_dump")) {
      bestMajor = major;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

// The guide's backup, restored with the guide's restore into an empty database, holds everything:
// a bot on the restore sees every project and task and files new ones from both sides.
TEST_F(ProcessTest, BackupRestoresIntoAnEmptyDatabase) {
  auto& pg = testsupport::PgServer::Get();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  const std::string lobby = discord.AddTextChannel("lobby");
  const std::string alice = discord.AddMember("", "alice");
  ClosedPort nowhere;
  const std::vector<std::string> endpoints = fakeEndpoints(discord, api, nowhere);
  auto until = [](const std::function<bool()>& cond) {
    return testsupport::Eventually(cond, 30s, 50ms);
  };
  auto value = [&](const testsupport::PgConn& db, const std::string& sql) {
    auto rows = pg.Query(db, sql);
    // Gives "" when there is no row yet, so a poll that asks too early sees a mismatch instead of
    // reading past the end.
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  };
  auto answers = [&] {
    int n = 0;
    for (const auto& m : api.Sent()) n += m["chat_id"] == 100;
    return n;
  };
  // Runs the bot on `db` while `work` runs, then interrupts it.
  auto withBot = [&](const testsupport::PgConn& db, const std::function<void()>& work) {
    // The env file is written anew on each call, which is how one cmd/ folder serves first the
    // original database and then the restored one.
    write(cmd() / "prod.env",
          "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
              "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
              "\nTG_INVITE_LINK=https://discord.gg/x\nDISCORD_TOKEN=" + discord.Token() +
              "\nPROJECTS_CHANNEL_GROUP=" + projects + "\nTASKS_CHANNEL=" + forum + "\n");
    std::atomic<pid_t> pid{-1};
    auto running = std::async(std::launch::async, [&] {
      return runBinary(cmd(), {}, endpoints,
                       [&](pid_t p, const std::string&, const std::string&) { pid = p; });
    });
    // The fake Discord outlives the first bot and may still hold its commands when the second one
    // starts, so the pid is asked for too: work() and the interrupt need a live process.
    EXPECT_TRUE(until([&] { return discord.Commands().size() == 7 && pid > 0; }));
    work();
    if (pid > 0) ::kill(pid, SIGINT);
    Exit r = running.get();
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  // Files one task from each side, waiting for the Telegram one by its answer and for the forum
  // one by the row count. `before` is the number of tasks already there: 0 has to become 2 on the
  // first database, and 2 has to become 4 on the restored one.
  auto fileBoth = [&](const testsupport::PgConn& db, int before, const std::string& what) {
    const int answered = answers();
    api.PushMessage(testsupport::TextMessage("/task " + what + " from Telegram"));
    EXPECT_TRUE(until([&] { return answers() == answered + 1; }));
    discord.UserPost(forum, alice, what + " from the forum", "details");
    EXPECT_TRUE(until(
        [&] { return value(db, "SELECT count(*) FROM tasks") == std::to_string(before + 2); }));
  };

  testsupport::PgConn first = pg.FreshDatabase();
  withBot(first, [&] {
    for (const char* name : {"First Game", "Second Game"})
      EXPECT_FALSE(
          discord.InjectCommand(lobby, alice, "project", {{"project_name", name}}).empty());
    // Injecting a command does not wait for its work, so the test polls until both project rows
    // are there before it files tasks.
    EXPECT_TRUE(until([&] { return value(first, "SELECT count(*) FROM tickets") == "2"; }));
    fileBoth(first, 0, "Before");
  });

  // The guide's commands, with the settings of the bot's env file in the environment.
  const std::string bin = pgBinDir();
  ASSERT_FALSE(bin.empty());
  auto run = [&](std::string line, const testsupport::PgConn& db) {
    for (const char* tool : {"pg_dump ", "pg_restore "}) {
      // Puts the chosen version's folder in front of the tool name, so "pg_dump " becomes a full
      // path and the rest of the guide's line stays as written.
      if (auto at = line.find(tool); at != std::string::npos) line.insert(at, bin + "/");
    }
    // The date the dump was taken is the day the restore names.
    if (auto at = line.find("teambridge-DATE.dump"); at != std::string::npos)
      line.replace(at, 20, "teambridge-$(date +%F).dump");
    // A shell has to run the line, because it expands $DB_PASS and the $(date +%F) put in above.
    // The settings travel as environment variables, the way the guide's commands expect them.
    Exit r = runProgram("/bin/sh", root_, {"-c", line},
                        {"DB_HOST=" + db.host, "DB_PORT=" + db.port, "DB_USER=" + db.user,
                         "DB_PASS=" + db.password, "DB_NAME=" + db.dbname});
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
  };
  run(guideLine("PGPASSWORD=\"$DB_PASS\" pg_dump "), first);
  testsupport::PgConn restored = pg.FreshDatabase();
  run(guideLine("PGPASSWORD=\"$DB_PASS\" pg_restore "), restored);

  const char* tables[] = {"tickets", "tasks", "appconfig", "telegram_updates", "schema_migrations"};
  for (const char* t : tables) {
    // Sorting by the first two columns makes the results comparable row by row, since a restored
    // table need not return its rows in the old order.
    const std::string all = std::string("SELECT * FROM ") + t + " ORDER BY 1, 2";
    EXPECT_EQ(pg.Query(restored, all), pg.Query(first, all)) << t;
  }
  Exit second = withBot(restored, [&] {
    // Each project channel's card comes from the restored row.
    const std::string channel =
        value(restored, "SELECT channelid FROM tickets ORDER BY id LIMIT 1");
    const std::string info = discord.InjectCommand(channel, alice, "info");
    EXPECT_TRUE(until([&] {
      auto in = discord.Interaction(info);
      return in && !in->followups.empty() &&
             in->followups[0].content.find("TB-1") != std::string::npos;
    }));
    fileBoth(restored, 2, "After");
    EXPECT_TRUE(
        discord.InjectCommand(lobby, alice, "project", {{"project_name", "Third Game"}}).size() >
        0);
    // max() on this column compares text, which puts TB-3 last among TB-1 to TB-3 but would put
    // TB-10 before TB-2. The new project gets 3 because the two restored ones already hold 1 and
    // 2.
    EXPECT_TRUE(until([&] { return value(restored, "SELECT max(key) FROM tickets") == "TB-3"; }));
  });
  // The migration records came along in the dump, so the bot finds nothing to apply to the
  // restored database.
  EXPECT_TRUE(second.out.starts_with("Applied 0 migrations!\n")) << second.out;
  // Numbers go on from the restored ones.
  EXPECT_EQ(value(restored, "SELECT string_agg(id::text, ',' ORDER BY id) FROM tasks"), "1,2,3,4");
  // One row for each /task from Telegram: the first came with the backup and the second was
  // handled on the restore. Forum posts add none.
  EXPECT_EQ(value(restored, "SELECT count(*) FROM telegram_updates"), "2");
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// A call GitHub refuses: the user's answer is also a warning line with the command, channel and
// user (and never the token), and /metrics counts the refusal and its latency.
TEST_F(ProcessTest, RefusedCallIsLoggedAndCounted) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.MigratedDatabase();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  // The fake is given another token than the GIT_TOKEN in the env file below, and that difference
  // is what gets the call refused.
  fakes::FakeGitHub github("the-right-token", "acme");
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  const std::string lobby = discord.AddTextChannel("lobby");
  const std::string alice = discord.AddMember("", "alice");
  const std::string addr = "127.0.0.1:" + testsupport::FreePort();
  ClosedPort nowhere;
  write(cmd() / "prod.env",
        "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
            "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
            "\nDISCORD_TOKEN=" + discord.Token() + "\nPROJECTS_CHANNEL_GROUP=" + projects +
            "\nTASKS_CHANNEL=" + forum + "\nGIT_BASE_URL=" + github.BaseURL() +
            "\nGIT_TOKEN=wrong-git-secret\nORG=acme\nMETRICS_ADDR=" + addr + "\nLOG_FORMAT=json\n");
  std::atomic<pid_t> pid{-1};
  auto running = std::async(std::launch::async, [&] {
    return runBinary(cmd(), {}, fakeEndpoints(discord, api, nowhere),
                     [&](pid_t p, const std::string&, const std::string&) { pid = p; });
  });
  auto until = [](const std::function<bool()>& cond) {
    return testsupport::Eventually(cond, 30s, 50ms);
  };
  EXPECT_TRUE(until([&] { return discord.Commands().size() == 7; }));
  const std::string repo = discord.InjectCommand(
      lobby, alice, "repo", {{"repo_type", "project_repo"}, {"name", "tools"}});
  ASSERT_FALSE(repo.empty());
  // Waits for the follow-up and not merely for the acknowledgement, because its text is compared
  // with the warning's "answer" at the end.
  EXPECT_TRUE(until([&] {
    auto in = discord.Interaction(repo);
    return in && !in->followups.empty();
  }));
  platform::http::Client c;
  c.SetBaseURL("http://" + addr);
  c.SetTimeout(2s);
  platform::http::Request req;
  req.path = "/metrics";
  const std::string scraped = c.Do(req).response.body;
  for (const char* line :
       {"teambridge_outbound_requests_total{operation=\"create_repo\",outcome=\"refused\","
        "service=\"github\"} 1",
        "teambridge_outbound_request_seconds_count{operation=\"create_repo\",service=\"github\"} "
        "1"})
    EXPECT_NE(scraped.find(line), std::string::npos) << line << "\n" << scraped;

  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  EXPECT_EQ(r.status, 0) << r.err;
  // One JSON object a line once the settings are read (the two lines before are text); the
  // warning carries who was told what.
  nlohmann::json warning;
  std::istringstream lines(r.err);
  int text = 0;
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, plain text parses to a discarded value, for which is_object() is false.
    // The counter rises just for such lines: the first two are passed over, while a third goes on
    // to the checks and fails there.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() && ++text <= 2) continue;
    EXPECT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(j.contains("time") && j.contains("level") && j.contains("msg")) << line;
    if (j.value("msg", "") == "discord: answered a failure") warning = j;
  }
  // `warning` is still null when no line matched, so the test stops before it reads fields from
  // it.
  ASSERT_TRUE(warning.is_object()) << r.err;
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["command"], "repo");
  EXPECT_EQ(warning["channel"], lobby);
  EXPECT_EQ(warning["user"], alice);
  EXPECT_EQ(warning["cause"], "github create_repo refused");
  // Ties the log to what the user saw: the warning has to carry the very text of the follow-up.
  EXPECT_EQ(warning["answer"], discord.Interaction(repo)->followups[0].content);
  EXPECT_EQ(r.err.find("wrong-git-secret"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// scripts/package builds the Debian package of this build tree: its files, its conffile, its
// maintainer scripts (run against the unpacked tree with the user commands stubbed), and an
// unpacked binary that starts and migrates.
TEST_F(ProcessTest, DebianPackage) {
  const char* build = std::getenv("TEAMBRIDGE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const fs::path src = TEAMBRIDGE_SOURCE_DIR;
  // The script gets the build tree and the folder to write to. The check on made.out further down
  // expects the package's path as its whole standard output.
  Exit made = runProgram((src / "scripts/package").string(), root_, {build, root_.string()},
                         {"TB_DEB_COMPRESS=none"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The output ends with a newline, which is cut off below. On a machine where it reads "amd64",
  // the file name ends in "_amd64.deb".
  Exit arch = runProgram("/usr/bin/dpkg", root_, {"--print-architecture"});
  const std::string deb = (root_ / ("teambridge_" + std::string(TEAMBRIDGE_VERSION) + "_" +
                                    arch.out.substr(0, arch.out.find('\n')) + ".deb"))
                              .string();
  EXPECT_EQ(made.out, deb + "\n");

  Exit listed = runProgram("/usr/bin/dpkg-deb", root_, {"-c", deb});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // "mode owner/group size date time path", one entry a line.
  std::map<std::string, std::string> modes;
  std::istringstream entries(listed.out);
  for (std::string line; std::getline(entries, line);) {
    std::istringstream w(line);
    std::string mode, owner, size, date, time, path;
    // Extraction skips runs of blanks, so the padding of the size column does not matter. For a
    // link, listed as "path -> target", the path alone is kept.
    w >> mode >> owner >> size >> date >> time >> path;
    modes[path] = mode + " " + owner;
  }
  const std::pair<const char*, const char*> want[] = {
      {"./etc/teambridge/prod.env", "-rw-r----- root/root"},
      {"./lib/systemd/system/teambridge.service", "-rw-r--r-- root/root"},
      {"./opt/teambridge/bin/teambridge", "-rwxr-xr-x root/root"},
      {"./opt/teambridge/docs/operations.md", "-rw-r--r-- root/root"},
      {"./opt/teambridge/docker/prod.env", "lrwxrwxrwx root/root"},
      {"./opt/teambridge/cmd/", "drwxr-xr-x root/root"},
  };
  // operator[] gives an empty string for a path that is not in the package, so a missing file
  // shows as a mode mismatch together with the full listing.
  for (const auto& [path, mode] : want) EXPECT_EQ(modes[path], mode) << path << "\n" << listed.out;
  int migrations = 0;
  for (const auto& [path, mode] : modes) {
    migrations +=
        path.starts_with("./opt/teambridge/internal/storage/migrate/") && path.ends_with(".sql");
  }
  EXPECT_EQ(migrations, migrationFiles());
  // dpkg does not silently overwrite a conffile that was edited, so being listed here is what
  // protects a changed settings file on an upgrade.
  Exit conffiles = runProgram("/usr/bin/dpkg-deb", root_, {"-I", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/teambridge/prod.env\n");

  const fs::path unpacked = root_ / "unpacked", control = root_ / "control";
  // -x unpacks the files and -e the maintainer scripts. Neither installs anything, so the test
  // needs no root rights and leaves the system's package records alone.
  ASSERT_EQ(runProgram("/usr/bin/dpkg-deb", root_, {"-x", deb, unpacked.string()}).status, 0);
  ASSERT_EQ(runProgram("/usr/bin/dpkg-deb", root_, {"-e", deb, control.string()}).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    // With -n the shell reads the script for syntax errors and runs none of it.
    EXPECT_EQ(runProgram("/bin/sh", root_, {"-n", (control / script).string()}).status, 0)
        << script;
  }

  // postinst on a first install and on an upgrade, with the user commands stubbed: the user is
  // made once, the settings file gets the group and mode 640.
  const fs::path stubs = root_ / "stubs", calls = root_ / "calls";
  fs::create_directories(stubs);
  for (const char* cmd : {"useradd", "chgrp", "systemctl"}) {
    // Each stub appends its own name and arguments to `calls`, so the test can read back what the
    // script asked for while the machine's users and services stay as they are.
    write(stubs / cmd,
          std::string("#!/bin/sh\necho ") + cmd + " \"$@\" >> " + calls.string() + "\n");
    // write() makes a plain file, and a command is found through PATH only when it may be
    // executed.
    fs::permissions(stubs / cmd, fs::perms::owner_all);
  }
  // The stub folder comes first, so its commands win over the system's own of the same name.
  const std::string path = std::string("PATH=") + stubs.string() + ":/usr/bin:/bin";
  const fs::path settings = unpacked / "etc/teambridge/prod.env";
  // Opened to everyone beforehand, so that the mode 640 found after the first pass can only be the
  // work of postinst.
  fs::permissions(settings, fs::perms::all);
  for (bool userExists : {false, true}) {
    // getent prints the entry and exits 0 for a known user and exits 2 for an unknown one, so the
    // two stubs play the upgrade and the first install.
    write(stubs / "getent",
          userExists ? "#!/bin/sh\necho teambridge:x:999:999\n" : "#!/bin/sh\nexit 2\n");
    fs::permissions(stubs / "getent", fs::perms::owner_all);
    // Without this the useradd recorded in the first pass would still be in the file and fail the
    // second.
    fs::remove(calls);
    // DPKG_ROOT points the script at the unpacked tree, so it works on the settings file there and
    // not on the one under the system's /etc.
    Exit r = runProgram((control / "postinst").string(), root_, {"configure"},
                        {path, "DPKG_ROOT=" + unpacked.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(calls);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.find("useradd --system --user-group") != std::string::npos, !userExists) << got;
    EXPECT_NE(got.find("chgrp teambridge " + settings.string()), std::string::npos) << got;
    EXPECT_EQ(fs::status(settings).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  // The unpacked tree runs as it stands: it finds its migrations from its cmd/ folder.
  const fs::path cmdDir = unpacked / "opt/teambridge/cmd";
  Exit version =
      runProgram((unpacked / "opt/teambridge/bin/teambridge").string(), cmdDir, {"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.FreshDatabase();
  // "-env 0" reads .env from the working directory, so the settings file shipped in the package is
  // not used for this run.
  write(cmdDir / ".env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
                             "\nDB_NAME=" + db.dbname + "\n");
  ClosedPort nowhere;
  // Needs no interrupt, because the closed Discord endpoint ends the process once the migrations
  // are done.
  Exit r = runProgram((unpacked / "opt/teambridge/bin/teambridge").string(), cmdDir, {"-env", "0"},
                      closedEndpoints(nowhere));
  EXPECT_TRUE(r.out.starts_with("Applied " + std::to_string(migrationFiles()) + " migrations!\n"))
      << r.out << r.err;
}

}  // namespace
}  // namespace teambridge::app

namespace teambridge::app {
namespace {

// Discord ending the session for good after the start (the token reset meanwhile) ends the
// process by itself, with status 1 and the reason last, instead of a bot that serves half.
TEST_F(ProcessTest, GatewayStoppedForGoodEndsTheProcess) {
  auto& pg = testsupport::PgServer::Get();
  testsupport::PgConn db = pg.MigratedDatabase();
  fakes::telegram::FakeBotAPI api;
  fakes::discord::FakeDiscord discord;
  const std::string forum = discord.AddForum("tasks");
  const std::string projects = discord.AddCategory("Projects");
  ClosedPort nowhere;
  write(cmd() / "prod.env", "DB_HOST=" + db.host + "\nDB_PORT=" + db.port + "\nDB_USER=" + db.user +
                                "\nDB_NAME=" + db.dbname + "\nTG_API=" + api.Token() +
                                "\nDISCORD_TOKEN=" + discord.Token() +
                                "\nPROJECTS_CHANNEL_GROUP=" + projects +
                                "\nTASKS_CHANNEL=" + forum + "\n");
  auto running = std::async(std::launch::async, [&] {
    return runBinary(cmd(), {}, fakeEndpoints(discord, api, nowhere));
  });
  // Registered commands show that the start is over, so the close below meets a running bot and
  // not one that is still opening its session.
  EXPECT_TRUE(testsupport::Eventually([&] { return discord.Commands().size() == 7; }, 30s, 50ms));
  // 4004 is the gateway's close code for failed authentication. A client is not meant to reconnect
  // after it, unlike after an ordinary dropped connection.
  discord.Gateway().CloseConnections(4004);
  // Nothing signals the process. It ends by itself, or the deadline in runProgram kills it and
  // timedOut is set.
  Exit r = running.get();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(lastLogLine(r.err).starts_with(
      "discord bot cannot be runned: discord gateway stopped: the discord gateway closed the "
      "connection: authentication failed"))
      << r.err;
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
  // Keeps 500 descriptors back for the test's own files and connections. A hard limit of 4096
  // gives 3596 clients and one of 1048576 gives 10000, while 1024 gives 524, which is below 3000
  // and skips the test.
  const int flood = static_cast<int>(std::min<rlim_t>(10000, own.rlim_max - 500));
  if (flood < 3000) GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " is too low";
  // A process may raise its soft limit up to the hard one without special rights. `own` keeps the
  // old values, which are put back at the end.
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
    // ulimit lowers the limit of the shell, and exec then turns that same process into the bot,
    // which keeps it. So the pid the hook reports is the bot's own and SIGINT reaches it directly.
    // After -c and the script, the next argument becomes $0, here the binary's path.
    return runProgram("/bin/sh", cmd(), {"-c", "ulimit -n 1024 && exec \"$0\"", bin},
                      fakeEndpoints(discord, api, nowhere),
                      [&](pid_t p, const std::string&, const std::string&) { pid = p; });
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
  // Port and address have to be in network byte order, hence htons here and htonl below.
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < flood; ++i) {
    // On a non-blocking socket connect() returns at once, so a full listen queue cannot stall the
    // loop. Its result is ignored because "in progress" is the expected answer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Running out of descriptors ends the loop early, and the size check after it reports that.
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
  // The sockets are closed, the bot is stopped and the limit is put back before the result is
  // judged, so a failure leaves nothing behind for later tests.
  for (int fd : idle) ::close(fd);
  if (pid > 0) ::kill(pid, SIGINT);
  Exit r = running.get();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_TRUE(filed) << r.err.substr(0, 4000);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
}

}  // namespace
}  // namespace teambridge::app
