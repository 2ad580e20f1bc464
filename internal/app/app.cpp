#include "internal/app/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "client/discord/discord.hpp"
#include "client/telegram/telegram.hpp"
#include "internal/app/replica.hpp"
#include "internal/controller/controller.hpp"
#include "internal/external/cloud.hpp"
#include "internal/external/coda.hpp"
#include "internal/external/git.hpp"
#include "platform/core/build_info.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/flags/flags.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/metrics/server.hpp"
#include "platform/pg/pool.hpp"
#include "platform/pg/schema.hpp"
#include "platform/signals/signals.hpp"

namespace teambridge::app {
namespace {

constexpr const char* kMigrationDir = "../internal/storage/migrate";
constexpr int kPoolSize = 16;
// A long poll lasts seconds; a poller silent for a minute is stuck or cut off.
constexpr auto kTelegramPollAge = std::chrono::seconds(60);

// How often /healthz's view of the database is refreshed.
constexpr auto kDatabaseProbeEvery = std::chrono::seconds(2);

// Runs a trivial query on the pool every kDatabaseProbeEvery, each bounded by the pool's own
// time-outs, and hands the outcome to the health state; /healthz only reads it, so it stays fast
// however long the database takes. A change is logged once.
std::jthread probeDatabase(std::shared_ptr<platform::pg::Pool> pool) {
  return std::jthread([pool = std::move(pool)](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    bool failing = false;
    while (!st.stop_requested()) {
      auto r = pool->QueryRow(st, "SELECT 1", {});
      if (st.stop_requested()) break;
      if (r) {
        if (failing) platform::log::Info("the database answers again");
        failing = false;
        platform::metrics::SetDatabaseProblem(std::nullopt);
      } else {
        if (!failing) {
          platform::log::Warn("the database does not answer", {{"error", r.error().message}});
        }
        failing = true;
        platform::metrics::SetDatabaseProblem(r.error().message);
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, st, kDatabaseProbeEvery, [] { return false; });
    }
  });
}

platform::pg::Timeouts timeouts(const domain::DBConfig& db) {
  return {std::chrono::seconds(db.ConnectTimeout), std::chrono::seconds(db.StatementTimeout),
          std::chrono::seconds(db.KeepaliveTimeout)};
}

// The one way the process ends on a failure: the fatal line, then the status, with no clean-up.
// The line reaches standard error even while a log sink is set: nothing else is left to read it.
// An empty line: the reason was logged already, when it happened.
[[noreturn]] void exitWith(const ProcessExit& e) {
  platform::log::SetSink({});
  if (!e.line.empty()) platform::log::Fatal(e.line);
  std::fflush(stdout);
  std::_Exit(e.status);
}

// LOG_FORMAT first, so that a warning about LOG_LEVEL is already in the chosen format. A value
// that is not known keeps the default and says so.
void applyLogSettings(const domain::Config& c) {
  namespace log = platform::log;
  if (!c.LogFormat.empty()) {
    if (auto f = log::ParseFormat(c.LogFormat)) {
      log::SetFormat(*f);
    } else {
      log::Warn("LOG_FORMAT is neither text nor json; using text", {{"LOG_FORMAT", c.LogFormat}});
    }
  }
  if (!c.LogLevel.empty()) {
    if (auto l = log::ParseLevel(c.LogLevel)) {
      log::SetLevel(*l);
    } else {
      log::Warn("LOG_LEVEL is none of error, warn, info, debug; using info",
                {{"LOG_LEVEL", c.LogLevel}});
    }
  }
}

// What /healthz says about a front end that stopped: the common refusal in a few words, anything
// else as the runner's own line.
std::string telegramHealth(const Error& err, const std::string& line) {
  if (err.status == 401 || err.status == 404) return "Telegram refused the token";
  return line;
}
std::string discordHealth(const Error& err, const std::string& line) {
  if (err.status == 401 || err.message.find("token was refused") != std::string::npos)
    return "Discord refused the token";
  return line;
}

}  // namespace

std::string EnvFile(int64_t env) {
  switch (env) {
    case 0:
      return ".env";
    case 1:
      return "../docker/prod.env";
    default:
      return "prod.env";
  }
}

std::string ConnString(const domain::DBConfig& db) {
  // Everything but the unreserved characters is encoded, so that ":", "/", "@", "?" and "%" in a
  // password or a socket path cannot change how the URI is read.
  using platform::PercentEncode;
  std::string s =
      fmt::format("postgresql://{}:{}@{}:{}/{}", PercentEncode(db.User), PercentEncode(db.Pass),
                  PercentEncode(db.Host), PercentEncode(db.Port), PercentEncode(db.Name));
  if (!db.SslMode.empty()) s += "?sslmode=" + PercentEncode(db.SslMode);
  return s;
}

int Main(int argc, char** argv) {
  platform::log::Info("started",
                      {{"version", platform::BuildVersion()}, {"commit", platform::BuildCommit()}});
  if (auto err = platform::RaiseFileLimit()) platform::log::Warn(err->message);

  platform::flags::FlagSet fs(argc > 0 && argv[0] != nullptr ? argv[0] : "teambridge");
  const int64_t* env = fs.Int(
      "env", -1,
      "0 for development env file, 1 for production environment run, missing flag for build");
  const bool* version = fs.Bool("version", false, "print the version and the commit, and exit");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = fs.Parse(args);
  if (parsed.outcome != platform::flags::Outcome::kOk) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    std::fflush(stderr);
    return parsed.outcome == platform::flags::Outcome::kHelp ? 0 : 2;
  }
  if (*version) {
    std::printf("teambridge %.*s (commit %.*s)\n",
                static_cast<int>(platform::BuildVersion().size()), platform::BuildVersion().data(),
                static_cast<int>(platform::BuildCommit().size()), platform::BuildCommit().data());
    std::fflush(stdout);
    return 0;
  }

  platform::metrics::SetBuildInfo(platform::BuildVersion(), platform::BuildCommit());
  auto c = domain::InitConfig(EnvFile(*env));
  if (!c) exitWith(c.error());
  applyLogSettings(*c);
  // Names only, before anything dials out; each part still fails later in its own words.
  if (auto empty = domain::EmptyRequiredSettings(*c); !empty.empty()) {
    platform::log::Warnf("required settings are empty: {}", fmt::join(empty, ", "));
  }
  if (auto fatal = run(*c)) exitWith(*fatal);
  return 0;
}

MaybeExit run(domain::Config& c) {
  // Before any thread starts, so that every thread inherits the blocked signals. Its destructor
  // is the release: the token is cancelled and the signals get their default action back.
  platform::signals::SignalContext sig;
  std::stop_token ctx = sig.Token();

  const std::string connString = ConnString(c.DB);
  auto pool =
      platform::pg::Pool::New(connString, {.maxConns = kPoolSize, .timeouts = timeouts(c.DB)});
  if (!pool) return Exitf("DB connection failed: {}", pool.error());
  platform::metrics::SetPoolSize(kPoolSize);

  // A migration may run long: only connecting and the keep-alive are bounded.
  platform::pg::Timeouts migration = timeouts(c.DB);
  migration.statement = std::chrono::seconds(0);
  if (auto fatal = applyMigrations(connString, migration)) return fatal;
  if (auto fatal = checkSchema(connString, timeouts(c.DB))) return fatal;

  // A replica stands by until elected, and says so from its first answer.
  if (!c.HAGroup.empty()) platform::metrics::SetRole(platform::metrics::Role::kStandby);
  // Opt-in: without METRICS_ADDR nothing listens.
  std::unique_ptr<platform::metrics::Server> metricsServer;
  if (!c.MetricsAddr.empty()) {
    platform::metrics::SetHealthPollAge(kTelegramPollAge);
    auto served = platform::metrics::Server::Start(c.MetricsAddr, kTelegramPollAge);
    if (!served) return Exitf("unable to serve metrics: {}", served.error());
    metricsServer = std::move(*served);
  }
  // Declared after the server and so ended before it.
  std::jthread dbProbe;
  if (metricsServer) dbProbe = probeDatabase(*pool);

  auto git = external::NewGit(c.Git);
  auto cloud = external::NewCloud(c.Cloud);
  auto coda = external::NewCoda(c.Coda);
  // Tasks from Telegram are posted through REST only, with no gateway of their own; the Discord
  // runner's session shares the client, so one rate limiter covers the bot's token.
  auto forum = client::discord::NewRestTaskForum(c.Discord);
  auto ctl = controller::NewApp(git, cloud, coda, *pool, c, forum);

  namespace metrics = platform::metrics;
  // Both front ends, the group until `stop`; the Discord runner until the interrupt or
  // `discordStop` (a replica's term; unset without HA_GROUP, as SIGTERM alone does not stop it).
  auto frontEnds = [&c, ctl, forum](std::stop_token stop, std::stop_token discordStop,
                                    std::function<bool()> keepCommands) -> TermEnd {
    std::vector<GroupFn> fns;
    // How each front end ended, when it failed: the process then ends with status 1 even after
    // an interrupt, since part of the bot never worked.
    MaybeExit discordEnd, telegramEnd;
    // The Discord runner takes no token: it watches the interrupt signal (and `discordStop`)
    // itself. Its failure stops the group (and so the Telegram side); the line is the process's
    // last.
    fns.push_back([&c, &discordEnd, ctl, forum, discordStop,
                   keepCommands](std::stop_token) -> MaybeError {
      auto end =
          client::discord::Run(c, client::discord::DiscordOptions{.Controller = ctl,
                                                                  .Forum = forum,
                                                                  .Stop = discordStop,
                                                                  .KeepCommands = keepCommands});
      if (!end) {
        discordEnd = std::move(end.error());
      } else if (*end) {
        discordEnd = ProcessExit{1, Wrapf(**end, "discord bot cannot be runned: {}").message};
        metrics::FrontEndFailed(metrics::FrontEnd::kDiscord,
                                discordHealth(**end, discordEnd->line));
      } else {
        return std::nullopt;
      }
      return Error(discordEnd->line);
    });
    // A Telegram side that cannot start says so at once; the Discord side goes on serving.
    fns.push_back([&c, &telegramEnd, ctl](std::stop_token group) -> MaybeError {
      auto err = client::telegram::Run(group, client::telegram::TelegramOptions{c.Telegram, ctl});
      if (!err) return std::nullopt;
      Error wrapped = Wrapf(*err, "telegram bot cannot be runned: {}");
      platform::log::Fatal(wrapped.message);
      metrics::FrontEndFailed(metrics::FrontEnd::kTelegram, telegramHealth(*err, wrapped.message));
      telegramEnd = ProcessExit{1, ""};
      return wrapped;
    });

    MaybeError err = runGroup(stop, std::move(fns));
    return TermEnd{discordEnd ? std::move(discordEnd) : std::move(telegramEnd), std::move(err)};
  };

  if (!c.HAGroup.empty()) {
    return runReplica(c.HAGroup, connString, ctx,
                      [&frontEnds](std::stop_token term, std::function<bool()> keep) {
                        return frontEnds(term, term, std::move(keep));
                      });
  }
  return frontEnds(ctx, {}, nullptr).fatal;
}

MaybeExit applyMigrations(const std::string& connString, const platform::pg::Timeouts& t) {
  if (auto err = platform::pg::ParseConnString(connString)) {
    return Exitf("unable to parse connString: {}", *err);
  }
  // The runner opens and closes a connection of its own; closing a libpq connection cannot fail,
  // so there is no close error to report.
  auto applied = platform::pg::Migrate(connString, kMigrationDir, t);
  if (!applied) return Exitf("unable to handle migrations: {}", applied.error());
  std::printf("Applied %d migrations!\n", *applied);
  std::fflush(stdout);
  return std::nullopt;
}

MaybeExit checkSchema(const std::string& connString, const platform::pg::Timeouts& t) {
  auto missing = platform::pg::MissingSchema(connString, kMigrationDir, t);
  if (!missing) return Exitf("unable to check the schema: {}", missing.error());
  if (missing->empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& m : *missing) parts.push_back(fmt::format("{} ({})", m.what, m.migration));
  return Exitf(
      "the database lacks what its applied migrations made: {}; restore a whole backup "
      "(docs/operations.md, \"Restore\")",
      fmt::join(parts, ", "));
}

MaybeError runGroup(std::stop_token ctx, std::vector<GroupFn> fns) {
  std::stop_source group;
  std::stop_callback cancelGroup(ctx, [&group] { group.request_stop(); });
  std::mutex mu;
  MaybeError first;
  {
    auto fail = [&](Error err) {
      {
        std::lock_guard lock(mu);
        if (!first) first = std::move(err);
      }
      group.request_stop();
    };
    // After `fail`: the tasks call it until they are joined, when `tasks` goes out of scope.
    std::vector<std::jthread> tasks;
    tasks.reserve(fns.size());
    for (auto& fn : fns) {
      try {
        tasks.emplace_back([&, fn = std::move(fn)] {
          MaybeError err;
          try {
            err = fn(group.get_token());
          } catch (const std::exception& e) {
            err = Errorf("task failed: {}", e.what());
          } catch (...) {
            err = Error("task failed");
          }
          if (err) fail(std::move(*err));
        });
      } catch (const std::exception& e) {
        fail(Errorf("unable to start task: {}", e.what()));
      }
    }
  }  // joins every task
  return first;
}

}  // namespace teambridge::app
