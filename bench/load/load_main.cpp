// The load program: runs the built `teambridge` as a user runs it (from a cmd/ folder, with a
// generated prod.env) against the fake Discord with Discord's rate limits on, the fake Coda,
// GitHub, WebDAV and Telegram and a real PostgreSQL, and injects events open-loop at fixed rates:
// one of the seven slash commands, Start or Close presses on task messages, forum posts, or all of
// them in turn (`--kind mixed`), in one project channel or spread over `--channels N`. Optionally N
// `coda_ticket` handlers are first held on a slow Coda. With `--telegram ping|task` it injects
// Telegram updates into the fake Bot API instead. Each rate gets a fresh bot, fakes and database,
// so memory, CPU and connections belong to that rate alone.
//
//   tb_load --rates 50,200,500,1000 --seconds 10 --held 0 --markdown
//   tb_load --kind info --channels 50 --rates 1000
//   tb_load --telegram ping --rates 20,100,300
//   tb_load --kind info --bot "node bench/compare/discord_bot.js"
//
// `--bot` starts another bot command in place of the built teambridge, with the same settings
// (the prod.env file, and the same keys in its environment), so that both are measured by the
// same injector, fakes and database; its figures are read from the started process's pid.
//
// Discord times come from the fake Discord's clock: from the INTERACTION_CREATE frame being on the
// bot's socket to the callback (working notice or deferral) request being read, and to the edit
// or first follow-up that completes the answer; for a post, from the post to the bot's task
// message in it, and to the rename that ends its filing. Telegram times run from the update
// being available to getUpdates to the answer to its chat being read by the fake.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/services/fake_coda.hpp"
#include "sandbox/fakes/services/fake_github.hpp"
#include "sandbox/fakes/services/fake_webdav.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/pg_server.hpp"

extern char** environ;

namespace teambridge::bench {
namespace {

namespace fs = std::filesystem;
namespace fd = fakes::discord;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What is injected.
const std::vector<std::string> kCommands = {"ping", "info",   "init_project", "project",
                                            "repo", "folder", "coda_ticket"};
const std::vector<std::string> kMixed = {"ping",  "info",   "init_project", "project",
                                         "repo",  "folder", "coda_ticket",  "start",
                                         "close", "post"};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(part);
  return out;
}

// One kind, `mixed`, or a list of kinds injected in turn ("ping,info,start").
bool knownKind(const std::string& list) {
  auto parts = splitList(list);
  if (parts.empty()) return false;
  for (const auto& k : parts) {
    bool one = k == "start" || k == "close" || k == "post" ||
               std::find(kCommands.begin(), kCommands.end(), k) != kCommands.end();
    if (!one && !(k == "mixed" && parts.size() == 1)) return false;
  }
  return true;
}

struct Args {
  std::string kind = "ping";
  int channels = 1;
  std::string telegram;  // "ping" or "task": the Telegram side instead
  int idleSeconds = 0;   // count the idle bot's wake-ups over this long first
  std::vector<int> rates = {50, 200, 500, 1000};
  int seconds = 10;
  int held = 0;
  int holdMs = 15000;
  int drainSeconds = 10;
  int heartbeatMs = 1000;
  bool limits = true;
  fd::RateLimitOptions limitOptions;  // the fake's defaults unless given
  bool markdown = false;
  std::string binary = TEAMBRIDGE_BINARY;
  std::vector<std::string> botCommand;  // another bot's command line; empty: `binary`
  std::string label;                    // shown before the kind; default: the other bot's file
  std::string logDir;      // keep the bot's logs here; empty: a temporary folder, removed
  std::string samplesDir;  // per-command times as CSV here; empty: none
  std::string idleSmaps;   // a copy of the idle bot's /proc/<pid>/smaps here; empty: none
};

void usage() {
  std::fprintf(
      stderr,
      "usage: tb_load [--rates 50,200,500,1000] [--seconds 10] [--held N] "
      "[--hold-ms 15000]\n"
      "               [--drain-seconds 10] [--heartbeat-ms 1000] [--no-limits] "
      "[--markdown]\n"
      "               [--global-per-second 50] [--route-limit 5] [--route-window-ms 5000]\n"
      "               [--binary PATH] [--bot \"COMMAND ARGS\"] [--label NAME] [--log-dir DIR]\n"
      "               [--samples DIR] [--idle-smaps FILE]\n"
      "               [--kind ping|info|init_project|project|repo|folder|coda_ticket|start|close|"
      "post|mixed|a,list]\n"
      "               [--channels N] [--telegram ping|task] [--idle-seconds N]\n");
}

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](int& out) {
      auto v = value();
      if (!v) return false;
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (*end != '\0' || n < 0) return false;
      out = static_cast<int>(n);
      return true;
    };
    bool ok = true;
    if (k == "--rates") {
      auto v = value();
      ok = v.has_value();
      a.rates.clear();
      std::stringstream ss(v.value_or(""));
      for (std::string part; std::getline(ss, part, ',');) {
        int r = std::atoi(part.c_str());
        if (r <= 0) ok = false;
        a.rates.push_back(r);
      }
    } else if (k == "--seconds") {
      ok = number(a.seconds) && a.seconds > 0;
    } else if (k == "--held") {
      ok = number(a.held);
    } else if (k == "--hold-ms") {
      ok = number(a.holdMs);
    } else if (k == "--drain-seconds") {
      ok = number(a.drainSeconds);
    } else if (k == "--heartbeat-ms") {
      ok = number(a.heartbeatMs) && a.heartbeatMs > 0;
    } else if (k == "--global-per-second") {
      ok = number(a.limitOptions.globalPerSecond) && a.limitOptions.globalPerSecond > 0;
    } else if (k == "--route-limit") {
      ok = number(a.limitOptions.routeLimit) && a.limitOptions.routeLimit > 0;
    } else if (k == "--route-window-ms") {
      int ms = 0;
      ok = number(ms) && ms > 0;
      a.limitOptions.routeWindow = std::chrono::milliseconds(ms);
    } else if (k == "--kind") {
      auto v = value();
      ok = v && knownKind(*v);
      a.kind = v.value_or("");
    } else if (k == "--channels") {
      ok = number(a.channels) && a.channels > 0;
    } else if (k == "--telegram") {
      auto v = value();
      ok = v && (*v == "ping" || *v == "task");
      a.telegram = v.value_or("");
    } else if (k == "--idle-seconds") {
      ok = number(a.idleSeconds);
    } else if (k == "--no-limits") {
      a.limits = false;
    } else if (k == "--markdown") {
      a.markdown = true;
    } else if (k == "--binary") {
      auto v = value();
      ok = v.has_value();
      a.binary = v.value_or("");
    } else if (k == "--bot") {
      auto v = value();
      a.botCommand.clear();
      std::stringstream ss(v.value_or(""));
      for (std::string word; ss >> word;) {
        // A file named relative to here still works from the bot's cmd/ folder.
        std::error_code ec;
        if (word.find('/') != std::string::npos && fs::exists(word, ec)) word = fs::absolute(word);
        a.botCommand.push_back(word);
      }
      ok = !a.botCommand.empty();
      if (ok && a.label.empty()) a.label = fs::path(a.botCommand.back()).filename().string();
    } else if (k == "--label") {
      auto v = value();
      ok = v.has_value();
      a.label = v.value_or("");
    } else if (k == "--samples") {
      auto v = value();
      ok = v.has_value();
      a.samplesDir = v.value_or("");
    } else if (k == "--idle-smaps") {
      auto v = value();
      ok = v.has_value();
      a.idleSmaps = v.value_or("");
    } else if (k == "--log-dir") {
      auto v = value();
      ok = v.has_value();
      a.logDir = v.value_or("");
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return a;
}

// /proc readings of the bot.
long pageKB(pid_t pid, const char* field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::stringstream ss(s.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> rest;
  while (ss >> field) rest.push_back(field);
  if (rest.size() < 13) return -1;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(rest[11].c_str()) + std::atof(rest[12].c_str())) / ticks;
}

int threadCount(pid_t pid) { return static_cast<int>(pageKB(pid, "Threads:")); }

// The calling thread's nice value lowered for its lifetime, when the system allows it.
class InjectorPriority {
 public:
  InjectorPriority() : tid_(::gettid()) {
    errno = 0;
    before_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
    if (errno == 0) raised_ = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), -10) == 0;
  }
  ~InjectorPriority() {
    if (raised_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), before_);
  }
  InjectorPriority(const InjectorPriority&) = delete;
  InjectorPriority& operator=(const InjectorPriority&) = delete;

 private:
  pid_t tid_;
  int before_ = 0;
  bool raised_ = false;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

class Bot {
 public:
  // `settings`: the generated env file's keys and values; the same keys in this program's
  // environment would win over the file, so they are left out. Another bot (`--bot`) gets them
  // in its environment as well, which spares it an env-file reader.
  Bot(const Args& a, const fs::path& root, const Settings& settings) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool generated = std::any_of(settings.begin(), settings.end(),
                                   [&](const auto& s) { return s.first == key; });
      if (!generated && !key.starts_with("PG")) envStore.push_back(std::move(kv));
    }
    const bool other = !a.botCommand.empty();
    if (other) {
      for (const auto& [k, v] : settings) envStore.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& kv : envStore) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = other ? a.botCommand : std::vector<std::string>{a.binary};
    std::string bin = words.front();
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "bot.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "bot.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, (root / "cmd").c_str());
    // Another bot's command is looked up on PATH ("node ..."), as a shell would.
    int rc = other ? posix_spawnp(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                   : posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("spawn {}: {}", bin, std::strerror(rc)));
    }
  }
  ~Bot() { Stop(); }
  pid_t Pid() const { return pid_; }
  // Reaps the bot when it has ended, so that Stop never signals a reused pid.
  bool Alive() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // An interrupt, as an operator stops it; killed when it has not ended after `grace` (a bot with
  // a long queue waits for every queued handler).
  void Stop(std::chrono::milliseconds grace = 5s) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    auto until = Clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        killed_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }
  bool Killed() const { return killed_; }

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
};

using Ms = std::chrono::duration<double, std::milli>;

// Nearest-rank percentile over values where a missing one (never happened) counts as infinite.
std::optional<double> percentile(std::vector<std::optional<double>> v, double p) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (!a) return false;
    if (!b) return true;
    return *a < *b;
  });
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string fmtMs(const std::optional<double>& v) {
  if (!v) return "never";
  if (*v >= 1000) return fmt::format("{:.2f} s", *v / 1000);
  if (*v >= 10) return fmt::format("{:.0f} ms", *v);
  return fmt::format("{:.2f} ms", *v);
}

struct Result {
  std::string kind = "ping";
  std::string bot;  // the other bot's label; empty: teambridge
  int channels = 1;
  int rate = 0;
  int held = 0;
  int heldReached = 0;  // held calls that reached the fake Coda before the load
  int sent = 0;
  double injectLagMaxMs = 0;
  std::optional<double> firstP50, firstP99, firstMax;
  int late = 0;        // no callback, or one more than 3 s after the frame
  int unanswered = 0;  // no callback at all
  std::optional<double> editP50, editP99, editMax;
  int editsDone = 0;
  long idleRssKB = 0, peakRssKB = 0;
  int idleThreads = 0, peakThreads = 0;
  double cpuPer1000 = 0;
  int connections = 0;
  int64_t refused = 0;
  int heartbeats = 0;
  double heartbeatLateMaxMs = 0;
  bool killed = false;
  // Telegram: updates a getUpdates handed out more than once.
  int fetchedTwice = -1;
  // Idle: the most wake-ups of one thread per second, and of all threads, over the idle count.
  double idleWakeThreadMax = -1, idleWakeTotal = -1;
  std::vector<Result> parts;  // of a mix: each kind on its own
};

// Context switches per thread of the bot: each is a wake-up of a sleeping thread, or a preemption.
std::map<std::string, long> switchesByThread(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    long n = 0;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        n += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    out[t.path().filename().string()] = n;
  }
  return out;
}

// Single quotes keep a value literal in an env file; none of the generated values holds one.
std::string quoted(const std::string& s) {
  if (s.find('\'') != std::string::npos)
    throw std::runtime_error("a generated setting holds a single quote");
  return "'" + s + "'";
}

// One injected event and where to read its times.
struct Item {
  std::string kind;
  fd::dc::Snowflake id;  // the interaction, or the post's thread
  Clock::time_point at;  // when it was injected
  int64_t chat = 0;      // Telegram: the chat the answer goes to
};

void wait(const std::function<bool()>& done, std::chrono::seconds limit, const char* what) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) throw std::runtime_error(std::string("timed out: ") + what);
    std::this_thread::sleep_for(20ms);
  }
}

constexpr const char* kCodaToken = "coda-bench-token";
constexpr const char* kCodaDoc = "doc-bench";
constexpr const char* kCodaRule = "rule-bench";

fd::FakeDiscord::Options discordOptions(const Args& a) {
  fd::FakeDiscord::Options o;
  o.heartbeatInterval = std::chrono::milliseconds(a.heartbeatMs);
  o.rateLimits = a.limitOptions;
  o.rateLimits.enabled = a.limits;
  return o;
}

// The outside world of one run: the fakes, the channels the load goes to, and a database with a
// project row for each of them.
struct World {
  explicit World(const Args& a)
      : discord(discordOptions(a)),
        limits(discordOptions(a).rateLimits),
        coda(kCodaToken, kCodaDoc, kCodaRule),
        github("gh-bench-token", "acme", "devs"),
        webdav("cloud-user", "cloud-pass"),
        db(testsupport::PgServer::Get().MigratedDatabase()) {
    alice = discord.AddMember("", "alice");
    category = discord.AddCategory("Projects");
    // One project channel per held call: each channel has its own REST buckets, so the held
    // calls queue on Coda rather than on one channel's bucket.
    for (int i = 0; i < a.held; ++i)
      projects.push_back(discord.AddTextChannel(fmt::format("game-{}", i), category));
    // The channels the load goes to: projects of their own, each with its row.
    for (int i = 0; i < a.channels; ++i)
      targets.push_back(discord.AddTextChannel(fmt::format("load-{}", i), category));
    lobby = discord.AddTextChannel("lobby");
    forum = discord.AddForum("tasks");
    coda.SetDelay(std::chrono::milliseconds(a.held > 0 ? a.holdMs : 0));
    webdav.AddFolder("/Projects");

    auto& pg = testsupport::PgServer::Get();
    // The projects the held coda_ticket calls, and the load's commands, find by their channel.
    for (int i = 0; i < a.held; ++i) {
      pg.Exec(db, fmt::format("INSERT INTO tickets (key, channelid, title) VALUES ('TB-{}', "
                              "'{}', 'game-{}')",
                              i + 1, projects[i], i));
    }
    for (int i = 0; i < a.channels; ++i) {
      pg.Exec(db, fmt::format("INSERT INTO tickets (key, channelid, title) VALUES ('LD-{}', "
                              "'{}', 'load-{}')",
                              i + 1, targets[i], i));
    }
  }

  // Writes the bot's env file under `root`; returns its keys and values.
  Settings WriteEnv(const fs::path& root);

  fd::FakeDiscord discord;
  fd::RateLimitOptions limits;  // the fake's limits during the load
  fd::dc::Snowflake alice, category, lobby, forum;
  std::vector<fd::dc::Snowflake> projects, targets;
  fakes::FakeCoda coda;
  fakes::FakeGitHub github;
  fakes::FakeWebDAV webdav;
  fakes::telegram::FakeBotAPI telegram;
  testsupport::PgConn db;
};

Settings World::WriteEnv(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "cmd");
  fs::create_directories(root / "docker");
  fs::create_directories(root / "internal" / "storage");
  fs::create_directory_symlink(testsupport::MigrationDir(),
                               root / "internal" / "storage" / "migrate");
  Settings keys;
  {
    std::ofstream env(root / "cmd" / "prod.env");
    auto kv = [&](const char* k, const std::string& v) {
      env << k << "=" << quoted(v) << "\n";
      keys.emplace_back(k, v);
    };
    kv("DB_HOST", db.host);
    kv("DB_PORT", db.port);
    kv("DB_USER", db.user);
    kv("DB_PASS", db.password);
    kv("DB_NAME", db.dbname);
    kv("DISCORD_TOKEN", discord.Token());
    kv("PROJECTS_CHANNEL_GROUP", category);
    kv("TASKS_CHANNEL", forum);
    kv("TG_API", telegram.Token());
    kv("TG_ADMIN_ID", "100");
    // A log chat, so that /ping makes its two sendMessage calls.
    kv("TGSPAM", "-100500");
    kv("CODA_TOKEN1", kCodaToken);
    kv("CODA_TOKEN2", kCodaToken);
    kv("CODA_DOC_ID", kCodaDoc);
    kv("CODA_RULE_ID", kCodaRule);
    kv("GIT_BASE_URL", github.BaseURL());
    kv("GIT_TOKEN", "gh-bench-token");
    kv("GIT_USER", "bot");
    kv("ORG", "acme");
    kv("TEAM", "devs");
    kv("CLOUD_BASE_URL", webdav.BaseURL());
    kv("CLOUD_USER", "cloud-user");
    kv("CLOUD_PASS", "cloud-pass");
    kv("ROOTDIR", "/Projects/");
    kv("DISCORD_API_URL", discord.APIURL());
    kv("DISCORD_GATEWAY_URL", discord.GatewayURL());
    kv("DISCORD_WEB_URL", "https://discord.test");
    kv("TG_API_URL", telegram.BaseURL());
    kv("CODA_API_URL", coda.BaseURL());
  }
  return keys;
}

// A task message for a press: its thread and its message.
struct Task {
  fd::dc::Snowflake thread, message;
};

// Files `n` tasks through the bot with the fake's limits off, so that setting them up takes
// seconds; `started`: pressed Start too (a Close needs a started task).
std::vector<Task> fileTasks(World& w, int n, bool started) {
  std::vector<Task> out;
  if (n == 0) return out;
  fd::RateLimitOptions off = w.limits;
  off.enabled = false;
  w.discord.SetRateLimits(off);
  std::vector<fd::dc::Snowflake> threads;
  for (int i = 0; i < n; ++i) {
    threads.push_back(
        w.discord.UserPost(w.forum, w.alice, fmt::format("bench task {}", i), "body"));
  }
  for (const auto& th : threads) {
    Task t{th, {}};
    wait(
        [&] {
          for (const auto& m : w.discord.Messages(th)) {
            if (m.author.id == w.discord.BotUser().id && !m.components.empty()) t.message = m.id;
          }
          return !t.message.empty();
        },
        120s, "a task message for a press");
    out.push_back(t);
  }
  if (started) {
    // In small groups: a press that waits past the interaction budget would be dropped.
    for (size_t from = 0; from < out.size(); from += 25) {
      const size_t to = std::min(out.size(), from + 25);
      for (size_t i = from; i < to; ++i)
        w.discord.InjectComponent(out[i].thread, out[i].message, w.alice, "task_start");
      for (size_t i = from; i < to; ++i) {
        wait(
            [&] {
              auto m = w.discord.Message(out[i].thread, out[i].message);
              return m && m->components.size() == 1 && m->components[0].components.size() == 1;
            },
            120s, "a started task");
      }
    }
  }
  w.discord.SetRateLimits(w.limits);
  return out;
}

// The wake-ups of the idle bot over `seconds`: of its busiest thread and of all, a second.
void measureIdle(pid_t pid, int seconds, Result& res) {
  auto before = switchesByThread(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = switchesByThread(pid);
  long most = 0, all = 0;
  for (const auto& [tid, n] : after) {
    long d = n - (before.contains(tid) ? before[tid] : 0);
    most = std::max(most, d);
    all += d;
  }
  res.idleWakeThreadMax = static_cast<double>(most) / seconds;
  res.idleWakeTotal = static_cast<double>(all) / seconds;
}

// Heartbeat lateness: the gap between two heartbeats beyond the interval, within the run.
void measureHeartbeats(World& w, int heartbeatMs, Clock::time_point start, Clock::time_point end,
                       Result& res) {
  std::optional<Clock::time_point> prev;
  for (const auto& f : w.discord.Gateway().Received()) {
    if (!f.payload.contains("op") || f.payload["op"] != 1) continue;
    if (f.at < start - std::chrono::milliseconds(heartbeatMs) || f.at > end) continue;
    if (prev) {
      double late = Ms(f.at - *prev).count() - heartbeatMs;
      res.heartbeatLateMaxMs = std::max(res.heartbeatLateMaxMs, late);
    }
    prev = f.at;
    ++res.heartbeats;
  }
  for (auto& p : res.parts) {
    p.heartbeats = res.heartbeats;
    p.heartbeatLateMaxMs = res.heartbeatLateMaxMs;
  }
}

// Where the answers to the load's items stand.
class Answers {
 public:
  Answers(const Args& a, World& w) : a(a), w(w), botID(w.discord.BotUser().id) {}

  // Reads Telegram's sent messages again.
  void Refresh() {
    if (a.telegram.empty()) return;
    sent = w.telegram.Sent();
    sentAt = w.telegram.SentAt();
  }

  // The times of one item: its first answer and its whole answer (none: not yet).
  void Times(const Item& it, std::optional<double>& first, std::optional<double>& done) const {
    const Clock::time_point never{};
    first.reset();
    done.reset();
    if (!a.telegram.empty()) {
      // The answer to the update's own chat.
      for (size_t j = 0; j < sent.size() && j < sentAt.size(); ++j) {
        if (sent[j].value("chat_id", nlohmann::json()).dump() == std::to_string(it.chat) ||
            sent[j].value("chat_id", nlohmann::json()).dump() ==
                "\"" + std::to_string(it.chat) + "\"") {
          first = Ms(sentAt[j] - it.at).count();
          done = first;
          return;
        }
      }
      return;
    }
    if (it.kind == "post") {
      for (const auto& m : w.discord.Messages(it.id)) {
        if (m.author.id == botID && m.createdAt != never) {
          first = Ms(m.createdAt - it.at).count();
          break;
        }
      }
      // Filed whole: renamed and tagged, the last step.
      if (auto th = w.discord.Channel(it.id);
          th && th->editedAt != never && th->name.starts_with("Task ID: ")) {
        done = Ms(th->editedAt - it.at).count();
      }
      return;
    }
    auto st = w.discord.Interaction(it.id);
    if (!st) return;
    auto from = st->writtenAt != never ? st->writtenAt : st->injectedAt;
    if (st->callbackAt != never) first = Ms(st->callbackAt - from).count();
    // A press is answered by its deferral; a command by the edit or its first follow-up.
    if (it.kind == "start" || it.kind == "close") {
      done = first;
    } else if (st->followupAt != never) {
      done = Ms(st->followupAt - from).count();
    } else if (st->editedAt != never) {
      done = Ms(st->editedAt - from).count();
    }
  }

 private:
  const Args& a;
  World& w;
  const std::string botID;
  std::vector<Clock::time_point> sentAt;
  std::vector<nlohmann::json> sent;
};

// The figures of the items of one kind (empty: all; of a `mix`, its interactions); a post has no
// 3 s rule, a Telegram answer counts as late after a second.
void summarize(Result& r, const std::string& kind, bool telegram, bool mix,
               const std::vector<Item>& items, const std::vector<std::optional<double>>& first,
               const std::vector<std::optional<double>>& edit) {
  std::vector<std::optional<double>> f, d;
  r.late = r.unanswered = r.editsDone = r.sent = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // A mix's own row is of its interactions: posts have their row.
    if (kind.empty() ? mix && items[i].kind == "post" : items[i].kind != kind) continue;
    ++r.sent;
    f.push_back(first[i]);
    d.push_back(edit[i]);
    const double limit = telegram ? 1000 : items[i].kind == "post" ? 1e300 : 3000;
    if (!first[i]) {
      r.late += items[i].kind != "post";
      ++r.unanswered;
    } else if (*first[i] > limit) {
      ++r.late;
    }
    if (edit[i]) ++r.editsDone;
  }
  r.firstP50 = percentile(f, 50);
  r.firstP99 = percentile(f, 99);
  r.firstMax = percentile(f, 100);
  r.editP50 = percentile(d, 50);
  r.editP99 = percentile(d, 99);
  r.editMax = percentile(d, 100);
}

// One line per event in injection order; an empty field: it never happened.
void writeSamples(const Args& a, const Result& res, const std::vector<Item>& items,
                  const std::vector<std::optional<double>>& first,
                  const std::vector<std::optional<double>>& edit) {
  fs::create_directories(a.samplesDir);
  std::ofstream out(fs::path(a.samplesDir) /
                    fmt::format("{}-{}-{}ch-held{}.csv", res.kind, res.rate, a.channels, a.held));
  out << "kind,first_ms,done_ms\n";
  auto field = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.3f}", *v) : std::string();
  };
  for (size_t i = 0; i < first.size(); ++i)
    out << items[i].kind << ',' << field(first[i]) << ',' << field(edit[i]) << '\n';
}

// What the load injects, in turn.
std::vector<std::string> loadPlan(const Args& a) {
  if (!a.telegram.empty()) return {a.telegram};
  if (a.kind == "mixed") return kMixed;
  return splitList(a.kind);
}

// Starts `held` coda_ticket calls, one in each project channel, and waits until they sit in
// Coda; returns how many reached it (a bot that cannot start them all shows it so).
int startHeld(World& w, int held) {
  for (const auto& p : w.projects) w.discord.InjectCommand(p, w.alice, "coda_ticket");
  auto until = Clock::now() + 10s;
  while (w.coda.Requests().size() < static_cast<size_t>(held) && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  return static_cast<int>(w.coda.Requests().size());
}

// Telegram: the updates a getUpdates handed out more than once.
int fetchedTwice(World& w) {
  std::map<int64_t, int> seen;
  for (int64_t id : w.telegram.Delivered()) ++seen[id];
  int twice = 0;
  for (const auto& [id, n] : seen) twice += n > 1;
  return twice;
}

void copyLogs(const Args& a, const fs::path& root, const Result& res) {
  fs::create_directories(a.logDir);
  for (const char* f : {"bot.out", "bot.err"}) {
    fs::copy_file(
        root / f,
        fs::path(a.logDir) / fmt::format("{}-{}-held{}-{}", res.kind, res.rate, a.held, f),
        fs::copy_options::overwrite_existing);
  }
}

// The presses the load makes, and how many of each it has made.
struct Presses {
  std::vector<Task> toStart, toClose;
  size_t started = 0, closed = 0;
};

// Injects event `i`, of kind `k`: a Telegram message, a press, a forum post or a command.
Item inject(const Args& a, World& w, Presses& presses, const std::string& k, int i) {
  const auto& ch = w.targets[static_cast<size_t>(i) % w.targets.size()];
  Item it{k, {}, Clock::now()};
  if (!a.telegram.empty()) {
    fakes::telegram::MessageSpec m;
    it.chat = 10000 + i;
    m.chatId = it.chat;
    m.fromId = it.chat;
    m.text = k == "ping" ? "/ping" : fmt::format("/task bench task {} from Telegram", i);
    it.at = Clock::now();
    w.telegram.PushMessage(m);
  } else if (k == "start" || k == "close") {
    auto& list = k == "start" ? presses.toStart : presses.toClose;
    auto& next = k == "start" ? presses.started : presses.closed;
    const Task& t = list[next++ % list.size()];
    it.id = w.discord.InjectComponent(t.thread, t.message, w.alice, "task_" + k);
  } else if (k == "post") {
    it.id = w.discord.UserPost(w.forum, w.alice, fmt::format("bench post {}", i), "body");
  } else {
    nlohmann::json opts = nlohmann::json::array();
    auto opt = [&](const char* name, std::string v) {
      opts.push_back({{"name", name}, {"type", 3}, {"value", std::move(v)}});
    };
    if (k == "init_project") opt("key", fmt::format("LD-{}", i % a.channels + 1));
    if (k == "project") opt("project_name", fmt::format("bench project {}", i));
    if (k == "repo") {
      opt("repo_type", "project_repo");
      opt("name", fmt::format("bench-repo-{}", i));
    }
    if (k == "folder") opt("name", fmt::format("bench-folder-{}", i));
    it.id =
        w.discord.InjectCommand(k == "ping" && a.channels == 1 ? w.lobby : ch, w.alice, k, opts);
  }
  return it;
}

Result runOne(const Args& a, int rate) {
  Result res;
  res.rate = rate;
  res.held = a.held;
  res.kind = a.telegram.empty() ? a.kind : "telegram " + a.telegram;
  res.bot = a.label;
  res.channels = a.channels;

  World w(a);
  auto& discord = w.discord;

  fs::path root = fs::temp_directory_path() / fmt::format("tb-load-{}-{}", ::getpid(), rate);
  Bot bot(a, root, w.WriteEnv(root));
  auto ready = Clock::now() + 60s;
  // Another bot for the Telegram side may serve Telegram alone: it is ready once it polls.
  const bool pollsOnly = !a.telegram.empty() && !a.botCommand.empty();
  auto isReady = [&] {
    if (!pollsOnly) return discord.Commands().size() >= 7;
    auto m = w.telegram.Methods();
    return std::find(m.begin(), m.end(), "getupdates") != m.end();
  };
  while (!isReady()) {
    if (Clock::now() > ready || !bot.Alive())
      throw std::runtime_error("the bot did not start serving; see " + (root / "bot.err").string());
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(2s);  // settle: start-up allocations done, pools idle
  const pid_t pid = bot.Pid();

  const int total = rate * a.seconds;
  const std::vector<std::string> plan = loadPlan(a);
  auto count = [&](const std::string& k) {
    int n = 0;
    for (int i = 0; i < total; ++i) n += plan[static_cast<size_t>(i) % plan.size()] == k;
    return n;
  };

  // Task messages for the presses.
  Presses presses;
  if (a.telegram.empty()) {
    presses.toStart = fileTasks(w, count("start"), false);
    presses.toClose = fileTasks(w, count("close"), true);
    if (!presses.toStart.empty() || !presses.toClose.empty()) std::this_thread::sleep_for(2s);
  }

  if (a.idleSeconds > 0) measureIdle(pid, a.idleSeconds, res);

  res.idleRssKB = pageKB(pid, "VmRSS:");
  res.idleThreads = threadCount(pid);
  if (!a.idleSmaps.empty()) {  // what holds the idle memory, mapping by mapping
    // Read, not copied: /proc gives its files a size of 0.
    std::ifstream in(fmt::format("/proc/{}/smaps", pid));
    std::ofstream(a.idleSmaps) << in.rdbuf();
  }
  const double cpu0 = cpuSeconds(pid);
  const int conns0 = discord.Http().AcceptedConnections();
  const auto refused0 = discord.Refused().total;
  const auto start = Clock::now();

  std::atomic<bool> sampling{true};
  std::atomic<int> peakThreads{res.idleThreads};
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads.load(), threadCount(pid));
      std::this_thread::sleep_for(100ms);
    }
  });

  if (a.held > 0) res.heldReached = startHeld(w, a.held);

  std::vector<Item> items;
  items.reserve(static_cast<size_t>(total));
  const auto period = std::chrono::duration<double>(1.0 / rate);
  {
    // On a shared machine the injector would fall behind its schedule at a flood for want of a
    // core; it asks for a higher priority where that is allowed (root).
    InjectorPriority priority;
    const auto t0 = Clock::now();
    for (int i = 0; i < total; ++i) {
      auto at = t0 + std::chrono::duration_cast<Clock::duration>(period * i);
      std::this_thread::sleep_until(at);
      res.injectLagMaxMs = std::max(res.injectLagMaxMs, Ms(Clock::now() - at).count());
      items.push_back(inject(a, w, presses, plan[static_cast<size_t>(i) % plan.size()], i));
    }
  }
  res.sent = total;

  Answers answers(a, w);

  // Drain: until every answer is complete or the drain time is over.
  auto drainUntil = Clock::now() + std::chrono::seconds(a.drainSeconds);
  auto allDone = [&] {
    answers.Refresh();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      std::optional<double> f, d;
      answers.Times(*it, f, d);
      if (!d) return false;
    }
    return true;
  };
  while (Clock::now() < drainUntil && !allDone()) std::this_thread::sleep_for(200ms);
  const auto end = Clock::now();

  const double cpu1 = cpuSeconds(pid);
  res.peakRssKB = pageKB(pid, "VmHWM:");
  sampling = false;
  sampler.join();
  res.peakThreads = peakThreads;
  res.connections = discord.Http().AcceptedConnections() - conns0;
  res.refused = discord.Refused().total - refused0;
  res.cpuPer1000 = (cpu1 - cpu0) / (static_cast<double>(total + a.held) / 1000.0);

  answers.Refresh();
  std::vector<std::optional<double>> first, edit;
  for (const auto& it : items) {
    std::optional<double> f, d;
    answers.Times(it, f, d);
    first.push_back(f);
    edit.push_back(d);
  }
  const bool mix = plan.size() > 1;
  summarize(res, "", !a.telegram.empty(), mix, items, first, edit);
  if (mix) res.kind = a.kind == "mixed" ? "mixed (interactions)" : a.kind;
  if (!a.telegram.empty()) res.fetchedTwice = fetchedTwice(w);
  if (!a.samplesDir.empty()) writeSamples(a, res, items, first, edit);
  if (mix) {
    // A row of each kind of the mix, with the run's shared figures.
    for (const auto& k : plan) {
      Result part = res;
      part.kind = "mixed: " + k;
      summarize(part, k, !a.telegram.empty(), mix, items, first, edit);
      res.parts.push_back(std::move(part));
    }
  }

  measureHeartbeats(w, a.heartbeatMs, start, end, res);

  bot.Stop();
  res.killed = bot.Killed();
  if (!a.logDir.empty()) copyLogs(a, root, res);
  fs::remove_all(root);
  return res;
}

std::string shownKind(const Result& r) { return r.bot.empty() ? r.kind : r.bot + ": " + r.kind; }

std::string mb(long kb) { return fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024.0); }

void printText(const Result& r) {
  std::printf(
      "%s over %d channel(s): rate %d/s, %d sent, %d held (%d reached Coda), injector lag max "
      "%.1f ms\n"
      "  first answer: p50 %s  p99 %s  max %s; late (>3 s or none) %d, none %d\n"
      "  edit done:    p50 %s  p99 %s  max %s; done %d of %d\n"
      "  RSS idle %s, peak %s; threads idle %d, peak %d; CPU %.3f s per 1000 events\n"
      "  connections opened %d; 429 replies %lld; heartbeats %d, latest by %.1f ms%s\n"
      "  fetched twice %d; idle wake-ups a second: %.1f of the busiest thread, %.1f in all\n",
      shownKind(r).c_str(), r.channels, r.rate, r.sent, r.held, r.heldReached, r.injectLagMaxMs,
      fmtMs(r.firstP50).c_str(), fmtMs(r.firstP99).c_str(), fmtMs(r.firstMax).c_str(), r.late,
      r.unanswered, fmtMs(r.editP50).c_str(), fmtMs(r.editP99).c_str(), fmtMs(r.editMax).c_str(),
      r.editsDone, r.sent, mb(r.idleRssKB).c_str(), mb(r.peakRssKB).c_str(), r.idleThreads,
      r.peakThreads, r.cpuPer1000, r.connections, static_cast<long long>(r.refused), r.heartbeats,
      r.heartbeatLateMaxMs, r.killed ? "; killed at the end (did not stop within 5 s)" : "",
      r.fetchedTwice, r.idleWakeThreadMax, r.idleWakeTotal);
  std::fflush(stdout);
}

void printMarkdownHeader() {
  std::printf(
      "| kind | channels | rate/s | held | sent | first answer p50 / p99 / max | late | answer "
      "done p50 / p99 / max "
      "| done | RSS idle / peak | threads peak | CPU s/1000 | conns | 429s | heartbeat "
      "late max | injector lag max | fetched twice | idle wake-ups/s (thread / all) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void printMarkdownRow(const Result& r) {
  std::string held = r.held == 0 ? "0" : fmt::format("{} ({} at Coda)", r.held, r.heldReached);
  std::printf(
      "| %s | %d | %d | %s | %d | %s / %s / %s | %d | %s / %s / %s | %d | %s / %s | %d | %.3f | %d "
      "| %lld | %.1f ms | %.1f ms | %s | %s |\n",
      shownKind(r).c_str(), r.channels, r.rate, held.c_str(), r.sent, fmtMs(r.firstP50).c_str(),
      fmtMs(r.firstP99).c_str(), fmtMs(r.firstMax).c_str(), r.late, fmtMs(r.editP50).c_str(),
      fmtMs(r.editP99).c_str(), fmtMs(r.editMax).c_str(), r.editsDone, mb(r.idleRssKB).c_str(),
      mb(r.peakRssKB).c_str(), r.peakThreads, r.cpuPer1000, r.connections,
      static_cast<long long>(r.refused), r.heartbeatLateMaxMs, r.injectLagMaxMs,
      r.fetchedTwice < 0 ? "-" : std::to_string(r.fetchedTwice).c_str(),
      r.idleWakeThreadMax < 0
          ? "-"
          : fmt::format("{:.1f} / {:.1f}", r.idleWakeThreadMax, r.idleWakeTotal).c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace teambridge::bench

int main(int argc, char** argv) {
  using namespace teambridge::bench;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage();
      return 0;
    }
  }
  auto args = parseArgs(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto& l = args->limitOptions;
  std::string limits =
      args->limits ? fmt::format(
                         "on ({}/s global outside interactions; {} per {} ms per route and major "
                         "parameter; {} per {} ms per interaction)",
                         l.globalPerSecond, l.routeLimit, l.routeWindow.count(), l.interactionLimit,
                         l.interactionWindow.count())
                   : std::string("off");
  std::printf(
      "Load: %d s per rate, drain up to %d s; %d handlers held on a Coda answering after "
      "%d ms; heartbeat every %d ms; Discord limits %s.\n\n",
      args->seconds, args->drainSeconds, args->held, args->holdMs, args->heartbeatMs,
      limits.c_str());
  if (args->markdown) printMarkdownHeader();
  int failed = 0;
  for (int rate : args->rates) {
    try {
      Result r = runOne(*args, rate);
      if (args->markdown) {
        printMarkdownRow(r);
        for (const auto& p : r.parts) printMarkdownRow(p);
      } else {
        printText(r);
        for (const auto& p : r.parts) printText(p);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tb_load: rate %d: %s\n", rate, e.what());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
