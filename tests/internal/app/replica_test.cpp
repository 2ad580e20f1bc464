// Two built bots of one HA group on one database, against the fakes, while people keep using the
// bot: the active one killed, frozen, cut off from the database or stopped for an upgrade. At most
// one of them acts at any moment, and everything filed is filed once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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

// Each test starts real bot processes through a fixture that writes one shared env file, waits
// until one replica is ready and the other reports standby, and lets a background thread inject
// commands, posts and /task messages into in-process fakes. The test then disturbs the active
// process with a signal or by cutting its database relay, and watches the handover from outside
// through the metrics and health endpoints. Traffic must be stopped before the final comparison,
// which matches the recorded ids against the tasks table, the fakes' messages and the interaction
// callbacks.
extern char** environ;

namespace teambridge::app::replicatest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;

// The built binary running in the background, its output collected.
class Child {
 public:
  // On every failure path pid_ is -1, so Signal and the destructor's kill do nothing and Wait
  // returns -1 at once. The reader threads start last, after the spawn has succeeded.
  Child(const fs::path& cwd, const std::vector<std::string>& extraEnv) {
    const char* bin = std::getenv("TEAMBRIDGE_BINARY");
    if (bin == nullptr) {
      ADD_FAILURE() << "TEAMBRIDGE_BINARY is not set";
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // The test's own settings must not leak into the bot.
      const std::string key = kv.substr(0, kv.find('='));
      // Filtering comes before extraEnv is appended, so a METRICS_ADDR or DB_PORT passed by the
      // test is the sole one in the list. PGHOST is dropped here, for example, while PATH stays.
      if (!key.starts_with("PG") && !key.starts_with("DB_") && !key.starts_with("TG_") &&
          !key.starts_with("DISCORD_") && key != "HA_GROUP" && key != "METRICS_ADDR")
        env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These pointers lead into the strings of env, so env must not change from here until
    // posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    int out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of the bot. The dup2 actions below make copies on
    // 1 and 2 without that flag, and those survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Makes the directory holding prod.env the bot's working directory. File actions run before
    // the exec, so a relative TEAMBRIDGE_BINARY would be looked up from cwd, not from the test's
    // directory.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = ::posix_spawn(&pid_, bin, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      pid_ = -1;
      ADD_FAILURE() << "spawn: " << std::strerror(rc);
      return;
    }
    // The parent's write ends are closed by now. Otherwise the readers would wait for an end of
    // file that cannot come while this process itself holds the pipe open.
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }
  // Never left running: killed if the test did not end it.
  ~Child() {
    // Killing and reaping come before the joins, because a reader's loop ends when the process has
    // closed its output.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_) t.join();
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    // Once the process is reaped its pid may be given to another one, so exited_ blocks any later
    // signal.
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit status (-1 when killed by a signal), or nullopt when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Polls with WNOHANG every 20 ms, trying waitpid before looking at the deadline. After the
    // process is reaped the loop is skipped, so a second call returns the stored status.
    while (pid_ > 0 && !exited_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A bot killed by SIGKILL yields -1, which is still a filled optional:
        // ASSERT_TRUE(Wait(...)) passes for it, and fails just for nullopt.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // Returns a copy of stderr taken under the lock, as the reader may be appending. Standard output
  // is drained too, since a full pipe would block the bot.
  std::string Log() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::size_t Count(const std::string& needle) const {
    const std::string log = Log();
    std::size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  void pump(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // The lock covers the append and not the blocking read, so Log() does not wait for a quiet
      // bot to write something.
      std::lock_guard lock(mu_);
      sink.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::vector<std::jthread> readers_;
};

// A TCP relay to PostgreSQL that can stop forwarding while keeping every connection open, as a
// network cut does.
class Relay {
 public:
  explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    // The socket was bound to port 0, which lets the kernel choose; the chosen port is read back
    // here for Port().
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    accept_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  // The accept thread is stopped and joined first, so pumps_ can no longer grow. All pumps are
  // then told to stop before clear() joins them, which lets them wind down side by side instead of
  // one after another.
  ~Relay() {
    accept_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);
    accept_ = {};
    {
      std::lock_guard lock(mu_);
      for (auto& t : pumps_) t.request_stop();
    }
    pumps_.clear();
    ::close(listen_);
  }
  const std::string& Port() const { return port_; }
  // One-way: nothing sets cut_ back. Pumps notice it at the top of their next round, so a chunk
  // already being forwarded still goes through.
  void Cut() { cut_ = true; }

 private:
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at its stop token even when no one connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, c](std::stop_token s) { pump(s, c); });
    }
  }
  void pump(std::stop_token st, int client) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    // After the cut a new client is still accepted but gets no byte back, so its connect succeeds
    // and its handshake hangs. Closing the socket instead would show the client an error at once,
    // unlike a network cut.
    if (cut_ || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Held open and silent until the end.
      while (!st.stop_requested()) std::this_thread::sleep_for(20ms);
      ::close(up);
      ::close(client);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!st.stop_requested()) {
      // Nothing is read while cut, so what either side sends stays in the socket buffers and
      // neither sees a close.
      if (cut_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // Index 0 is the client and 1 the database, so 1 - i is the opposite side. A hangup also
        // sets revents, and the read then returns 0 or less and ends the pump. MSG_NOSIGNAL turns
        // a write to a closed peer into an error instead of a SIGPIPE that would end the test
        // process.
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
          closed = true;
      }
      if (closed) break;
    }
    ::close(up);
    ::close(client);
  }

  int upstream_;
  int listen_ = -1;
  std::string port_;
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  // Guarded by mu_. A pump whose connection has ended stays in the list until the destructor.
  std::vector<std::jthread> pumps_;
  std::jthread accept_;
};

// What people did while the replicas ran.
struct Traffic {
  // Guards the three lists below, which the traffic thread fills and the checks copy.
  std::mutex mu;
  std::vector<std::string> commands;  // interaction ids
  std::vector<std::string> posts;     // thread ids
  std::vector<int64_t> taskChats;     // one chat per /task
};

class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep the directories of test processes running side by side apart.
    root_ = fs::temp_directory_path() /
            ("tb-replica-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cmd");
    fs::create_directories(root_ / "internal" / "storage");
    fs::create_directory_symlink(testsupport::MigrationDir(),
                                 root_ / "internal" / "storage" / "migrate");
    // The final check counts whole tables, so tasks and telegram_updates must be empty when a test
    // begins.
    db_ = testsupport::PgServer::Get().MigratedDatabase();
    forum_ = discord_.AddForum("tasks");
    const std::string projects = discord_.AddCategory("Projects");
    general_ = discord_.AddTextChannel("general");
    user_ = discord_.AddMember("", "alice");
    // Both replicas run beside this one file and so share the database, the HA group and the
    // fakes. The temporary stream is closed at the end of the statement, before any replica
    // starts. Services the tests do not fake point to nowhere_.
    std::ofstream(root_ / "cmd" / "prod.env")
        << "DB_HOST=" << db_.host << "\nDB_PORT=" << db_.port << "\nDB_USER=" << db_.user
        << "\nDB_NAME=" << db_.dbname << "\nTG_API=" << api_.Token()
        << "\nTG_INVITE_LINK=https://discord.gg/x\nDISCORD_TOKEN=" << discord_.Token()
        << "\nPROJECTS_CHANNEL_GROUP=" << projects << "\nTASKS_CHANNEL=" << forum_
        << "\nHA_GROUP=team\nDISCORD_API_URL=" << discord_.APIURL()
        << "\nDISCORD_GATEWAY_URL=" << discord_.GatewayURL()
        << "\nDISCORD_WEB_URL=" << nowhere_.URL() << "\nTG_API_URL=" << api_.BaseURL()
        << "\nCODA_API_URL=" << nowhere_.URL() << "\n";
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body with traffic still running, so the thread is stopped
    // here as well.
    StopTraffic();
    fs::remove_all(root_);
  }

  struct Replica {
    // Held by pointer because the reader threads capture the Child's this: a Replica can be moved
    // while the Child stays in place.
    std::unique_ptr<Child> child;
    std::string metrics;  // host:port
  };

  // A replica; `dbPort` replaces the database's port (a relay).
  Replica Start(const std::string& dbPort = "") {
    Replica r;
    r.metrics = "127.0.0.1:" + testsupport::FreePort();
    std::vector<std::string> env = {"METRICS_ADDR=" + r.metrics};
    if (!dbPort.empty()) env.push_back("DB_PORT=" + dbPort);
    r.child = std::make_unique<Child>(root_ / "cmd", env);
    return r;
  }

  static platform::http::Response Get(const Replica& r, const std::string& path) {
    platform::http::Client c;
    c.SetBaseURL("http://" + r.metrics);
    // Bounds each probe, so asking a frozen process cannot hold up a polling loop for long.
    c.SetTimeout(1s);
    platform::http::Request req;
    req.path = path;
    return c.Do(req).response;
  }
  // teambridge_leader of the replica: 1, 0, or -1 when it does not answer.
  static int Leader(const Replica& r) {
    auto m = Get(r, "/metrics");
    if (m.status != 200) return -1;
    // The newline ties the match to the start of a line and the space ends the name. Neither a "#
    // TYPE teambridge_leader" line nor teambridge_leader_takeovers_total 1 is taken for the value.
    if (m.body.find("\nteambridge_leader 1") != std::string::npos) return 1;
    if (m.body.find("\nteambridge_leader 0") != std::string::npos) return 0;
    return -1;
  }
  // Until the replica's front ends are up: its gateway session ready and Telegram polled.
  static bool WaitReady(const Replica& r, std::chrono::milliseconds limit) {
    return Eventually([&] { return Get(r, "/readyz").status == 200; }, limit, 50ms);
  }

  // People at work: every `period` a slash command, and every `slow` periods a forum post and a
  // Telegram /task as well.
  void StartTraffic(std::chrono::milliseconds period, int slow) {
    // With a period of 300 ms and slow = 3, commands go out on every turn and a post and a /task
    // on turns 0, 3, 6, about every 900 ms, to chats 1000, 1003, 1006. The distinct chat ids are
    // what let answers be counted per /task.
    traffic_ = std::jthread([this, period, slow](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        // Taken before the work, so the time spent injecting is part of the period and does not
        // stretch it.
        const auto next = Clock::now() + period;
        std::string id = discord_.InjectCommand(general_, user_, "ping");
        std::lock_guard lock(seen_.mu);
        if (!id.empty()) seen_.commands.push_back(id);
        if (i % slow == 0) {
          seen_.posts.push_back(
              discord_.UserPost(forum_, user_, "Post " + std::to_string(i), "post body"));
          const int64_t chat = 1000 + i;
          api_.PushMessage(testsupport::TextMessage("/task Task " + std::to_string(i), chat));
          seen_.taskChats.push_back(chat);
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  void StopTraffic() {
    // The join means seen_ no longer changes once this returns. The joinable check allows a second
    // call, such as the one from TearDown.
    traffic_.request_stop();
    if (traffic_.joinable()) traffic_.join();
  }

  // The bot's task messages in a thread.
  std::size_t taskMessages(const std::string& thread) const {
    std::size_t n = 0;
    for (const auto& m : discord_.Messages(thread)) {
      // Components tell a task message from other messages the bot may write in the thread.
      if (m.author.id == discord_.BotUser().id && !m.components.empty()) ++n;
    }
    return n;
  }
  std::map<int64_t, int> answersByChat() const {
    std::map<int64_t, int> n;
    // Counts everything sent to a chat, not just task answers, so any extra message to a /task
    // chat fails the check for exactly one.
    for (const auto& s : api_.Sent()) ++n[s["chat_id"].get<int64_t>()];
    return n;
  }
  std::map<std::string, int> callbacksByInteraction() const {
    std::map<std::string, int> n;
    for (const auto& r : discord_.Requests()) {
      auto at = r.path.find("/interactions/");
      if (r.method != "POST" || at == std::string::npos || !r.path.ends_with("/callback")) continue;
      at += std::string("/interactions/").size();
      // Cuts out the id between the marker and the next slash: a path ending in
      // /interactions/42/abc/callback gives "42".
      ++n[r.path.substr(at, r.path.find('/', at) - at)];
    }
    return n;
  }

  // Once the traffic has stopped: every post and /task ends as exactly one task with one task
  // message (and one answer in its chat), and no command was answered twice. Returns how many
  // commands were answered.
  int ExpectEachFiledOnce() {
    std::vector<std::string> posts;
    std::vector<int64_t> chats;
    std::vector<std::string> commands;
    {
      std::lock_guard lock(seen_.mu);
      posts = seen_.posts;
      chats = seen_.taskChats;
      commands = seen_.commands;
    }
    auto& pg = testsupport::PgServer::Get();
    // Posts and /tasks each make one task. Turns 0 to 9 with slow = 3 give 4 posts and 4 chats, so
    // want is 8.
    const std::size_t want = posts.size() + chats.size();
    // Bounded: a post made in the gap is filed by the next catch-up, a /task redelivered.
    const bool settled = Eventually(
        [&] {
          for (const auto& p : posts) {
            if (taskMessages(p) == 0) return false;
          }
          auto answers = answersByChat();
          for (int64_t c : chats) {
            if (answers[c] == 0) return false;
          }
          return pg.Query(db_, "SELECT count(*) FROM tasks WHERE messageid IS NOT NULL")[0][0] ==
                 std::to_string(want);
        },
        40s, 100ms);
    EXPECT_TRUE(settled);
    // Names each missing item, which the single settled flag cannot do.
    if (!settled) {
      for (const auto& p : posts) {
        if (taskMessages(p) == 0) ADD_FAILURE() << "post " << p << " was not filed";
      }
      auto answers = answersByChat();
      for (int64_t c : chats) {
        if (answers[c] == 0) ADD_FAILURE() << "/task of chat " << c << " was not answered";
      }
    }
    std::this_thread::sleep_for(1s);  // a duplicate in flight would land now
    for (const auto& p : posts) EXPECT_EQ(taskMessages(p), 1u) << "post " << p;
    auto answers = answersByChat();
    for (int64_t c : chats) EXPECT_EQ(answers[c], 1) << "chat " << c;
    // Counts rows without a messageid too, unlike the wait above, so a duplicate that was stored
    // but not yet posted also shows up.
    EXPECT_EQ(pg.Query(db_, "SELECT count(*) FROM tasks")[0][0], std::to_string(want));
    EXPECT_EQ(pg.Query(db_, "SELECT count(*) FROM telegram_updates")[0][0],
              std::to_string(chats.size()));
    std::size_t threads = 0;
    for (const auto& c : discord_.Channels()) threads += c.parent_id == forum_;
    EXPECT_EQ(threads, want);  // one thread per post, one started for each /task
    int answered = 0;
    // An interaction with no callback is absent from the map and does not fail here. The caller
    // can compare the returned number with the commands sent.
    for (const auto& [id, n] : callbacksByInteraction()) {
      EXPECT_EQ(n, 1) << "interaction " << id;
      ++answered;
    }
    EXPECT_GT(answered, 0);
    return answered;
  }

  // Both replicas up: `a` active and ready, `b` standing by.
  void StartPair(Replica& a, Replica& b, const std::string& aDbPort = "") {
    a = Start(aDbPort);
    ASSERT_TRUE(WaitReady(a, 60s)) << a.child->Log();
    b = Start();
    // Waits for an explicit 0, since -1 would mean that b does not answer yet.
    ASSERT_TRUE(Eventually([&] { return Leader(b) == 0; }, 60s, 50ms)) << b.child->Log();
    EXPECT_EQ(Get(b, "/healthz").body, "standby\n");
    EXPECT_EQ(Get(b, "/readyz").status, 503);
    EXPECT_EQ(Leader(a), 1);
  }

  fs::path root_;
  testsupport::PgConn db_;
  fakes::telegram::FakeBotAPI api_;
  fakes::discord::FakeDiscord discord_;
  testsupport::ClosedPort nowhere_;
  std::string forum_, general_, user_;
  Traffic seen_;
  // Declared last and so destroyed first: the thread is joined before the fakes and lists it uses
  // go away.
  std::jthread traffic_;
};

TEST_F(ReplicaTest, KilledActiveIsReplacedWithinSecondsAndNothingIsDoneTwice) {
  Replica a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  StartTraffic(300ms, 3);
  std::this_thread::sleep_for(3s);
  a.child->Signal(SIGKILL);
  const auto killed = Clock::now();
  // Reaps the killed process, so takeover is awaited with a certainly gone. The clock was started
  // before this and includes the reaping.
  ASSERT_TRUE(a.child->Wait(10s));
  EXPECT_TRUE(WaitReady(b, 15s)) << b.child->Log();
  const auto took = Clock::now() - killed;
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::this_thread::sleep_for(3s);
  StopTraffic();
  ExpectEachFiledOnce();
  // The commands were registered again, never removed.
  EXPECT_EQ(discord_.Commands().size(), 7u);
  EXPECT_TRUE(discord_.DeletedCommands().empty());
  EXPECT_NE(Get(b, "/metrics").body.find("teambridge_leader_takeovers_total 1"), std::string::npos);
  b.child->Signal(SIGINT);
  EXPECT_EQ(b.child->Wait(30s), 0) << b.child->Log();
}

TEST_F(ReplicaTest, FrozenActiveIsReplacedAndAfterTheThawSaysNothing) {
  Replica a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  StartTraffic(300ms, 3);
  std::this_thread::sleep_for(2s);
  // A stopped process keeps its sockets open, so unlike after a kill neither the database nor the
  // gateway sees a connection close.
  a.child->Signal(SIGSTOP);
  const auto frozen = Clock::now();
  EXPECT_TRUE(WaitReady(b, 20s)) << b.child->Log();
  EXPECT_LT(Clock::now() - frozen, 20s);
  // Counts from the freeze, not from the takeover, so a is stopped for at least 30 s however
  // quickly b became ready.
  std::this_thread::sleep_until(frozen + 30s);
  // Read while a is still frozen and b is settled; a gateway session opened or resumed by a after
  // the thaw would raise one of them.
  const int identifies = discord_.Gateway().IdentifyCount();
  const int resumes = discord_.Gateway().ResumeCount();
  a.child->Signal(SIGCONT);
  // It finds its proof lapsed and stands by, acting on nothing its sockets held.
  EXPECT_TRUE(Eventually([&] { return Leader(a) == 0; }, 15s, 50ms)) << a.child->Log();
  std::this_thread::sleep_for(3s);
  StopTraffic();
  ExpectEachFiledOnce();
  EXPECT_EQ(discord_.Gateway().IdentifyCount(), identifies);
  EXPECT_EQ(discord_.Gateway().ResumeCount(), resumes);
  // The one match is from a's first start; a second would mean it became active again after the
  // thaw.
  EXPECT_EQ(a.child->Count("ha: active"), 1u) << a.child->Log();
  EXPECT_EQ(Leader(b), 1);
  for (Replica* r : {&a, &b}) r->child->Signal(SIGINT);
  EXPECT_EQ(a.child->Wait(30s), 0) << a.child->Log();
  EXPECT_EQ(b.child->Wait(30s), 0) << b.child->Log();
}

TEST_F(ReplicaTest, ActiveCutOffFromTheDatabaseStopsBeforeTheOtherActs) {
  // a alone goes through the relay, so b keeps its database. Declared before the replicas, it is
  // destroyed after their processes have ended.
  Relay relay(std::stoi(db_.port));
  Replica a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b, relay.Port()));
  StartTraffic(300ms, 3);
  std::this_thread::sleep_for(2s);
  relay.Cut();
  // Watched from outside: a says it stopped before b says it acts.
  std::optional<Clock::time_point> aStopped, bActive;
  const auto cut = Clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        // Each time is the first moment a state was seen, to within one polling pass. If b reports
        // active in a pass where a still reports 1, bActive is the earlier time and the comparison
        // below fails.
        if (!aStopped && Leader(a) == 0) aStopped = Clock::now();
        if (!bActive && Leader(b) == 1) bActive = Clock::now();
        return aStopped && bActive;
      },
      20s, 20ms))
      << a.child->Log() << b.child->Log();
  // Stops the test before the empty optionals would be dereferenced.
  ASSERT_TRUE(aStopped && bActive);
  EXPECT_LT(*aStopped, *bActive);
  EXPECT_LT(*bActive - cut, 15s);
  EXPECT_TRUE(WaitReady(b, 15s)) << b.child->Log();
  EXPECT_EQ(Get(a, "/healthz").status, 503);  // a standby that cannot reach the database
  std::this_thread::sleep_for(3s);
  StopTraffic();
  ExpectEachFiledOnce();
  // Only b is asked to exit; a, still cut off, is left to be killed by its destructor.
  b.child->Signal(SIGINT);
  EXPECT_EQ(b.child->Wait(30s), 0) << b.child->Log();
}

TEST_F(ReplicaTest, RollingUpgradeHandsOverAtOnceAndKeepsTheCommands) {
  Replica a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  // Commands come every 50 ms to probe the short handover closely, while posts and /tasks stay at
  // one a second (20 x 50 ms).
  StartTraffic(50ms, 20);
  std::this_thread::sleep_for(2s);
  // Taken before the stop, so a higher count afterwards shows a new session and not the one a
  // already had.
  const int sessions = discord_.Gateway().SessionCount();
  a.child->Signal(SIGINT);
  const auto stopped = Clock::now();
  // b's new session is up within about a second of the stop.
  EXPECT_TRUE(Eventually(
      [&] { return Leader(b) == 1 && discord_.Gateway().SessionCount() > sessions; }, 10s, 20ms));
  const auto took = Clock::now() - stopped;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(a.child->Wait(30s), 0) << a.child->Log();
  std::this_thread::sleep_for(2s);
  StopTraffic();
  const int answered = ExpectEachFiledOnce();
  EXPECT_EQ(discord_.Commands().size(), 7u);
  EXPECT_TRUE(discord_.DeletedCommands().empty()) << a.child->Log();
  EXPECT_NE(a.child->Log().find("Commands stay registered"), std::string::npos);
  // The allowance of 40 unanswered commands below equals about 2 s of traffic at 50 ms each, the
  // same bound as the one set on the handover.
  std::size_t sent;
  {
    std::lock_guard lock(seen_.mu);
    sent = seen_.commands.size();
  }
  // Only those of the moment between the two sessions may go unanswered.
  EXPECT_GE(answered + 40, static_cast<int>(sent));
  // Alone now, b removes them at its own stop, as a single bot does.
  b.child->Signal(SIGINT);
  EXPECT_EQ(b.child->Wait(30s), 0) << b.child->Log();
  EXPECT_TRUE(discord_.Commands().empty());
}

}  // namespace teambridge::app::replicatest
