// The built bot, the fakes and a real PostgreSQL, with the faults a host brings: the bot SIGKILLed
// at random moments, the database stopped and frozen. Whatever happens between a forum post (or a
// Telegram /task) and its task, each ends as exactly one row, one thread and one task message
// whose buttons work.
//
// TB_KILL_LOOP_SECONDS sets how long the kill loop runs (default 35).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/net.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/values.hpp"
#include "tests/support/wait.hpp"

// POSIX leaves it to the program to declare this array; BotProcess copies it to build the bot's
// environment.
extern char** environ;

namespace teambridge::durability_test {

namespace fs = std::filesystem;
namespace fd = fakes::discord;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bot as a user starts it: from a cmd/ folder beside docker/ and internal/storage/migrate,
// with the env file written there; its output is appended to one file across its runs.
class BotProcess {
 public:
  // Copies the inherited environment without the variables that start with a listed prefix, then
  // adds the given ones. "DB_" drops a whole family of names, while "ORG=" matches that single
  // variable. The result is kept, so every Start of this object uses the same environment.
  BotProcess(fs::path root, std::vector<std::string> env) : root_(std::move(root)) {
    // The test's own settings must not leak into the bot.
    static const std::vector<std::string> prefixes = {
        "DB_",   "PG",   "DISCORD_", "TG_",    "GIT_",       "CLOUD_",  "CODA_",
        "ORG=",  "TEAM", "ROOTDIR",  "SSLMODE", "PROJECTS_", "TASKS_",  "METRICS_"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool ours = false;
      for (const auto& p : prefixes) ours |= kv.starts_with(p);
      if (!ours) env_.push_back(kv);
    }
    // Added after the filter, which would otherwise drop their DISCORD_, TG_ and CODA_ names as
    // well.
    env_.insert(env_.end(), env.begin(), env.end());
  }
  ~BotProcess() { Kill(); }

  fs::path Cmd() const { return root_ / "cmd"; }

  // A failed ASSERT returns from this function only; the calling test goes on.
  void Start() {
    ASSERT_LT(pid_, 0) << "the bot runs already";
    const char* bin = std::getenv("TEAMBRIDGE_BINARY");
    ASSERT_NE(bin, nullptr) << "TEAMBRIDGE_BINARY is not set";
    // The pointers lead into the strings of env_, which must not change until posix_spawn has
    // returned. The null entry ends the list.
    std::vector<char*> envp;
    for (auto& kv : env_) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    const std::string out = (root_ / "bot.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in this order in the child: standard input from /dev/null, standard output
    // appended to bot.log, then standard error pointed at the same file. O_APPEND keeps the output
    // of earlier runs.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The bot starts inside cmd/, where MakeBot writes prod.env.
    posix_spawn_file_actions_addchdir_np(&fa, Cmd().c_str());
    int rc = ::posix_spawn(&pid_, bin, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // After a failed spawn the value of pid_ is unspecified. It must be reset before the ASSERT
    // returns, or a later Kill would signal some other process.
    if (rc != 0) pid_ = -1;
    ASSERT_EQ(rc, 0) << "spawn " << bin;
  }

  // SIGKILL cannot be caught, so the bot gets no chance to finish or flush anything. Waiting for
  // its end lets Start be called again at once.
  void Kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  // Interrupts the bot and waits for its end (SIGKILL after 60 s); its exit status, -1 if killed.
  int Stop() {
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + 60s;
    int status = 0;
    // Polls with WNOHANG, which returns 0 while the bot is still running, so that the deadline can
    // be kept.
    while (Clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the number may be given to another process, so it is forgotten at once.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the bot did not stop within a minute";
    Kill();
    return -1;
  }

  std::string Log() const {
    std::ifstream in(root_ / "bot.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void reap() {
    // A signal can interrupt the wait; only that case is retried, and any other error ends the
    // loop.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  fs::path root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

class ForumDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs apart, and a leftover folder of the same name is
    // removed first.
    root_ = fs::temp_directory_path() /
            ("tb-durability-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cmd");
    fs::create_directories(root_ / "docker");
    fs::create_directories(root_ / "internal" / "storage");
    // A link is enough to give the bot the folder layout it expects, without copying the
    // migrations.
    fs::create_directory_symlink(testsupport::MigrationDir(),
                                 root_ / "internal" / "storage" / "migrate");
    db_ = pg().MigratedDatabase();
    forum_ = discord_.AddForum("tasks");
    projects_ = discord_.AddCategory("Projects");
    alice_ = discord_.AddMember("", "alice");
    bob_ = discord_.AddMember("", "bob");
  }
  void TearDown() override {
    // The bot has to be dead before its working folder and log are deleted.
    bot_.reset();
    fs::remove_all(root_);
  }

  static testsupport::PgServer& pg() { return testsupport::PgServer::Get(); }

  // The bot with the env file for the fakes and the database, plus `extra` lines.
  BotProcess& MakeBot(const std::string& extra = "") {
    std::ofstream(root_ / "cmd" / "prod.env")
        << "DB_HOST=" << db_.host << "\nDB_PORT=" << db_.port << "\nDB_USER=" << db_.user
        << "\nDB_NAME=" << db_.dbname << "\nTG_API=" << api_.Token()
        << "\nTG_INVITE_LINK=https://discord.gg/x\nDISCORD_TOKEN=" << discord_.Token()
        << "\nPROJECTS_CHANNEL_GROUP=" << projects_ << "\nTASKS_CHANNEL=" << forum_ << "\n"
        << extra;
    bot_ = std::make_unique<BotProcess>(
        root_, std::vector<std::string>{"DISCORD_API_URL=" + discord_.APIURL(),
                                        "DISCORD_GATEWAY_URL=" + discord_.GatewayURL(),
                                        "DISCORD_WEB_URL=" + nowhere_.URL(),
                                        "TG_API_URL=" + api_.BaseURL(),
                                        "CODA_API_URL=" + nowhere_.URL()});
    return *bot_;
  }

  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    return pg().Query(db_, sql);
  }

  // The bot's messages in `thread` that carry task buttons.
  std::vector<fd::MessageState> TaskMessages(const std::string& thread) const {
    std::vector<fd::MessageState> out;
    for (const auto& m : discord_.Messages(thread)) {
      // The bot's other messages have no components and a user's messages have another author, so
      // neither is counted.
      if (m.author.id == discord_.BotUser().id && !m.components.empty()) out.push_back(m);
    }
    return out;
  }

  // Every post of `posts` is a task: its key, its message id recorded, its thread renamed.
  bool AllFiled(const std::vector<std::string>& posts) {
    // Also keeps the query valid, as SQL does not allow an empty IN list.
    if (posts.empty()) return true;
    std::string in;
    // Posts 11 and 12 give '11','12': the first id gets only its quote, later ones a comma as
    // well.
    for (const auto& p : posts) in += (in.empty() ? "'" : ",'") + p + "'";
    auto rows = Query(
        "SELECT p.thread_id, t.id::text FROM forum_posts p JOIN tasks t ON t.id = p.task_id "
        "WHERE t.messageid IS NOT NULL AND p.thread_id IN (" +
        in + ")");
    // A post without a finished task leaves too few rows and a post joined to two tasks too many,
    // so one comparison catches both.
    if (rows.size() != posts.size()) return false;
    for (const auto& r : rows) {
      auto c = discord_.Channel(r[0]);
      // The comma after the id keeps task 7 from matching a thread named for task 70.
      if (!c || !c->name.starts_with("Task ID: " + r[1] + ", by ")) return false;
    }
    return true;
  }

  // Checks that each post of `posts` is one task with one task message, then presses Start on
  // every task message (posts and threads of the bot's) and waits until each task is started.
  void ExpectOneWorkingTaskEach(const std::vector<std::string>& posts, size_t fromTelegram) {
    // Counting the whole table first catches tasks that belong to no post, which the lookups by
    // post below would not notice.
    auto rows = Query("SELECT count(*) FROM tasks");
    ASSERT_EQ(rows[0][0], std::to_string(posts.size() + fromTelegram));
    std::vector<std::pair<std::string, std::string>> presses;  // thread, message
    for (const auto& p : posts) {
      SCOPED_TRACE(p);
      auto t = Query(
          "SELECT t.id::text, coalesce(t.messageid, '') FROM forum_posts p JOIN tasks t ON "
          "t.id = p.task_id WHERE p.thread_id = '" +
          p + "'");
      ASSERT_EQ(t.size(), 1u);
      auto msgs = TaskMessages(p);
      ASSERT_EQ(msgs.size(), 1u);
      // A null messageid was turned into an empty string by the query, so it fails here as a plain
      // mismatch.
      EXPECT_EQ(msgs[0].id, t[0][1]);
      EXPECT_TRUE(discord_.Channel(p)->name.starts_with("Task ID: " + t[0][0] + ", by "));
      presses.emplace_back(p, t[0][1]);
    }
    std::vector<std::string> botThreads;
    // Threads of the forum that the bot opened itself stand for the Telegram tasks.
    for (const auto& c : discord_.Channels()) {
      if (c.parent_id == forum_ && c.owner_id == discord_.BotUser().id) botThreads.push_back(c.id);
    }
    EXPECT_EQ(botThreads.size(), fromTelegram);
    for (const auto& th : botThreads) {
      auto t = Query("SELECT count(*) FROM tasks WHERE messageid = '" + th + "'");
      EXPECT_EQ(t[0][0], "1") << th;
      // In a Discord forum the first message has the same id as its thread, so one id serves as
      // both.
      presses.emplace_back(th, th);
    }
    for (const auto& [thread, message] : presses) {
      EXPECT_FALSE(discord_.InjectComponent(thread, message, bob_, "task_start").empty())
          << thread;
    }
    // Bob presses every button, so the tasks assigned to him must reach the number of presses. An
    // earlier start by him would be counted too, so call this once per test.
    const std::string started = std::to_string(presses.size());
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          return Query("SELECT count(*) FROM tasks WHERE assignee = '<@" + bob_ + ">'")[0][0] ==
                 started;
        },
        60s, 200ms))
        << "not every task's Start button worked";
  }

  fs::path root_;
  testsupport::PgConn db_;
  fakes::telegram::FakeBotAPI api_;
  fd::FakeDiscord discord_;
  testsupport::ClosedPort nowhere_;
  std::string forum_, projects_, alice_, bob_;
  // Declared last and so destroyed first, before the fakes the bot talks to.
  std::unique_ptr<BotProcess> bot_;
};

int killLoopSeconds() {
  // Text that is not a number reads as 0 and is raised to one second.
  if (const char* v = std::getenv("TB_KILL_LOOP_SECONDS")) return std::max(1, std::atoi(v));
  return 35;
}

TEST_F(ForumDurabilityTest, EveryPostAndTaskIsFiledOnceThroughRandomKills) {
  BotProcess& bot = MakeBot();
  // Guards both lists while the poster thread appends to them.
  std::mutex mu;
  std::vector<std::string> posts;
  std::vector<int64_t> updates;
  std::jthread poster([&](std::stop_token st) {
    for (int k = 0; !st.stop_requested(); ++k) {
      // Rounds 0, 1, 2, 3 are a post by alice, a Telegram task, a post by bob and another Telegram
      // task. The number in the text makes each one unique, which the search for doubles at the
      // end depends on.
      if (k % 2 == 0) {
        auto id = discord_.UserPost(forum_, k % 4 == 0 ? alice_ : bob_,
                                    "Post " + std::to_string(k), "body " + std::to_string(k));
        std::lock_guard lock(mu);
        posts.push_back(id);
      } else {
        auto u =
            api_.PushMessage(testsupport::TextMessage("/task Telegram task " + std::to_string(k)));
        std::lock_guard lock(mu);
        updates.push_back(u);
      }
      std::this_thread::sleep_for(300ms);
    }
  });

  // Reported on failure, so that the same series of life spans can be repeated; the timing of the
  // threads still varies.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // From a tenth of a second to three seconds, so kills can land during start-up as well as in the
  // middle of work.
  std::uniform_int_distribution<int> life(100, 3000);
  const auto end = Clock::now() + std::chrono::seconds(killLoopSeconds());
  int kills = 0;
  while (Clock::now() < end) {
    bot.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    bot.Kill();
    ++kills;
  }
  poster.request_stop();
  // After the join nothing else touches the lists, so they are read without the lock from here on.
  poster.join();
  RecordProperty("kills", kills);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(kills) + " kills");

  // This run is not killed; it has to pick up everything the earlier ones left undone.
  bot.Start();
  const bool settled = testsupport::Eventually(
      [&] {
        // Waits for the forum posts, for the Telegram tasks, recognised by their creator_link, and
        // for the bot to confirm past the last update. The list is not empty by then: the loop
        // runs for at least a second and the first /task comes after about 300 ms.
        return AllFiled(posts) &&
               Query("SELECT count(*) FROM tasks WHERE creator_link <> '' AND messageid IS NOT "
                     "NULL")[0][0] == std::to_string(updates.size()) &&
               api_.Confirmed() > updates.back();
      },
      90s, 250ms);
  EXPECT_TRUE(settled) << bot.Log().substr(0, 20000);
  ExpectOneWorkingTaskEach(posts, updates.size());
  // Each /task once, by its text.
  auto doubles = Query(
      "SELECT description FROM tasks WHERE creator_link <> '' GROUP BY description HAVING "
      "count(*) > 1");
  // The streamed part is evaluated only when the check fails, so the first row is not touched
  // while the result is empty.
  EXPECT_TRUE(doubles.empty()) << doubles[0][0];
  EXPECT_EQ(bot.Stop(), 0);
}

// PostgreSQL stopped for a few seconds, then frozen for 30 s, under a post a second: every post
// is a task within a minute of the database coming back, none twice, every button working;
// /healthz says 503 with the reason meanwhile, and the log names each failed post.
TEST_F(ForumDurabilityTest, PostsMadeWhileTheDatabaseIsAwayAreFiledOnceItIsBack) {
  const std::string addr = "127.0.0.1:" + testsupport::FreePort();
  // Both timeouts are below their defaults of 10 and 5 seconds, so a statement stuck on the frozen
  // server fails early within the 30 seconds.
  BotProcess& bot =
      MakeBot("METRICS_ADDR=" + addr + "\nDB_STATEMENT_TIMEOUT=3\nDB_CONNECT_TIMEOUT=2\n");
  bot.Start();
  platform::http::Client http;
  http.SetBaseURL("http://" + addr);
  // Keeps a /healthz request that hangs from holding up the watcher, which looks at its stop token
  // only between requests.
  http.SetTimeout(2s);
  auto health = [&] {
    platform::http::Request req;
    req.path = "/healthz";
    return http.Do(req).response;
  };
  // The outage must hit a bot that already works, not one still starting. This is also the last
  // use of the client by this thread before the watcher takes it over.
  ASSERT_TRUE(testsupport::Eventually([&] { return health().status == 200; }, 60s, 100ms))
      << bot.Log();

  std::mutex mu;
  std::vector<std::string> posts;
  std::jthread poster([&](std::stop_token st) {
    for (int k = 0; !st.stop_requested(); ++k) {
      auto id = discord_.UserPost(forum_, k % 2 ? alice_ : bob_, "Outage " + std::to_string(k),
                                  "body");
      {
        // Released before the sleep, so postsNow does not wait a second for the lock.
        std::lock_guard lock(mu);
        posts.push_back(id);
      }
      std::this_thread::sleep_for(1s);
    }
  });
  auto postsNow = [&] {
    std::lock_guard lock(mu);
    return posts;
  };
  // What /healthz said while the database was away.
  std::atomic<int> phase{0};
  std::mutex healthMu;
  std::map<int, std::string> unhealthy;  // phase: the first 503 body seen
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto r = health();
      if (r.status == 503) {
        std::lock_guard lock(healthMu);
        // emplace keeps the first body of a phase and ignores later ones. A 503 that arrives after
        // the phase has gone back to 0 is filed there and not checked.
        unhealthy.emplace(phase.load(), r.body);
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  std::this_thread::sleep_for(3s);
  // Set before the call, so that the first 503 of the stop is already counted for this phase.
  phase = 1;
  pg().Restart(6s);
  phase = 0;
  // A copy, so the wait has a fixed goal while the poster keeps adding posts.
  auto made = postsNow();
  EXPECT_TRUE(testsupport::Eventually([&] { return AllFiled(made); }, 60s, 250ms))
      << "posts made while the database was stopped were not filed within a minute";

  phase = 2;
  pg().Freeze();
  std::this_thread::sleep_for(30s);
  pg().Thaw();
  phase = 0;
  // Lets a few more posts arrive after the thaw, when the bot has to handle new ones next to the
  // backlog.
  std::this_thread::sleep_for(2s);
  poster.request_stop();
  poster.join();
  watcher.request_stop();
  watcher.join();
  // Taken after the join, so it holds every post made. The exact row count in
  // ExpectOneWorkingTaskEach depends on that.
  made = postsNow();
  EXPECT_TRUE(testsupport::Eventually([&] { return AllFiled(made); }, 60s, 250ms))
      << "posts made while the database was frozen were not filed within a minute";
  ExpectOneWorkingTaskEach(made, 0);

  for (int p : {1, 2}) {
    SCOPED_TRACE(p == 1 ? "stopped" : "frozen");
    // The watcher has been joined, so the map is read without its lock. The ASSERT comes first
    // because operator[] would insert an empty body for a missing phase.
    ASSERT_TRUE(unhealthy.contains(p)) << "/healthz never said 503";
    EXPECT_TRUE(unhealthy[p].starts_with("the database does not answer: ")) << unhealthy[p];
  }
  const int status = bot.Stop();
  const std::string log = bot.Log();
  // Prints the last 6000 bytes at most. The sizes are unsigned, so the subtraction is done only
  // when the log is longer than that; a log of 4000 bytes is printed from 0.
  EXPECT_EQ(status, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_NE(log.find("warning: the database does not answer"), std::string::npos);
  bool named = false;
  for (const auto& p : made) {
    // One named post is enough, since which posts meet the outage varies from run to run.
    named |= log.find("warning: unable to write task to db, ") != std::string::npos &&
             log.find("thread=" + p + " user=") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no warning names a post the database could not take";
}

}  // namespace teambridge::durability_test
