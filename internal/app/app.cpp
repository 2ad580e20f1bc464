#include "internal/app/app.hpp"

#include <fmt/format.h>

#include <chrono>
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
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/flags/flags.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/metrics/server.hpp"
#include "platform/pg/pool.hpp"
#include "platform/signals/signals.hpp"

namespace teambridge::app {
namespace {

constexpr const char* kMigrationDir = "../internal/storage/migrate";
// A long poll lasts seconds; a poller silent for a minute is stuck or cut off.
constexpr auto kTelegramPollAge = std::chrono::seconds(60);

platform::pg::Timeouts timeouts(const domain::DBConfig& db) {
  return {std::chrono::seconds(db.ConnectTimeout), std::chrono::seconds(db.StatementTimeout),
          std::chrono::seconds(db.KeepaliveTimeout)};
}

// The one way the process ends on a failure: the fatal line, then the status, with no clean-up.
// The line reaches standard error even while a log sink is set: nothing else is left to read it.
[[noreturn]] void exitWith(const ProcessExit& e) {
  platform::log::SetSink({});
  platform::log::Print(e.line);
  std::fflush(stdout);
  std::_Exit(e.status);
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
  platform::log::Print("started");
  if (auto err = platform::RaiseFileLimit()) platform::log::Warn(err->message);

  platform::flags::FlagSet fs(argc > 0 && argv[0] != nullptr ? argv[0] : "teambridge");
  const int64_t* env = fs.Int(
      "env", -1,
      "0 for development env file, 1 for production environment run, missing flag for build");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = fs.Parse(args);
  if (parsed.outcome != platform::flags::Outcome::kOk) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    std::fflush(stderr);
    return parsed.outcome == platform::flags::Outcome::kHelp ? 0 : 2;
  }

  auto c = domain::InitConfig(EnvFile(*env));
  if (!c) exitWith(c.error());
  if (auto fatal = run(*c)) exitWith(*fatal);
  return 0;
}

MaybeExit run(domain::Config& c) {
  // Before any thread starts, so that every thread inherits the blocked signals. Its destructor
  // is the release: the token is cancelled and the signals get their default action back.
  platform::signals::SignalContext sig;
  std::stop_token ctx = sig.Token();

  const std::string connString = ConnString(c.DB);
  auto pool = platform::pg::Pool::New(connString, {.maxConns = 16, .timeouts = timeouts(c.DB)});
  if (!pool) return Exitf("DB connection failed: {}", pool.error());

  // A migration may run long: only connecting and the keep-alive are bounded.
  platform::pg::Timeouts migration = timeouts(c.DB);
  migration.statement = std::chrono::seconds(0);
  if (auto fatal = applyMigrations(connString, migration)) return fatal;

  // A replica stands by until elected, and says so from its first answer.
  if (!c.HAGroup.empty()) platform::metrics::SetRole(platform::metrics::Role::kStandby);
  // Opt-in: without METRICS_ADDR nothing listens.
  std::unique_ptr<platform::metrics::Server> metricsServer;
  if (!c.MetricsAddr.empty()) {
    auto served = platform::metrics::Server::Start(c.MetricsAddr, kTelegramPollAge);
    if (!served) return Exitf("unable to serve metrics: {}", served.error());
    metricsServer = std::move(*served);
  }

  auto git = external::NewGit(c.Git);
  auto cloud = external::NewCloud(c.Cloud);
  auto coda = external::NewCoda(c.Coda);
  // Tasks from Telegram are posted through REST only, with no gateway of their own; the Discord
  // runner's session shares the client, so one rate limiter covers the bot's token.
  auto forum = client::discord::NewRestTaskForum(c.Discord);
  auto ctl = controller::NewApp(git, cloud, coda, *pool, c, forum);

  // Both front ends, the group until `stop`; the Discord runner until the interrupt or
  // `discordStop` (a replica's term; unset without HA_GROUP, as SIGTERM alone does not stop it).
  auto frontEnds = [&c, ctl, forum](std::stop_token stop, std::stop_token discordStop,
                                    std::function<bool()> keepCommands) -> TermEnd {
    std::vector<GroupFn> fns;
    // Set by the Discord runner when the process must end; its error stops the group first.
    MaybeExit fatal;
    // The Discord runner takes no token: it watches the interrupt signal (and `stop`) itself.
    fns.push_back([&c, &fatal, ctl, forum, discordStop,
                   keepCommands](std::stop_token) -> MaybeError {
      auto end =
          client::discord::Run(c, client::discord::DiscordOptions{.Controller = ctl,
                                                                  .Forum = forum,
                                                                  .Stop = discordStop,
                                                                  .KeepCommands = keepCommands});
      if (!end) {
        fatal = std::move(end.error());
        return Error(fatal->line);
      }
      if (*end) return Wrapf(**end, "discord bot cannot be runned: {}");
      return std::nullopt;
    });
    fns.push_back([&c, ctl](std::stop_token group) -> MaybeError {
      if (auto err =
              client::telegram::Run(group, client::telegram::TelegramOptions{c.Telegram, ctl})) {
        return Wrapf(*err, "telegram bot cannot be runned: {}");
      }
      return std::nullopt;
    });

    MaybeError err = runGroup(stop, std::move(fns));
    return TermEnd{std::move(fatal), std::move(err)};
  };

  if (!c.HAGroup.empty()) {
    return runReplica(c.HAGroup, connString, ctx,
                      [&frontEnds](std::stop_token term, std::function<bool()> keep) {
                        return frontEnds(term, term, std::move(keep));
                      });
  }
  TermEnd end = frontEnds(ctx, {}, nullptr);
  if (end.fatal) return end.fatal;
  if (end.err) platform::log::Print(end.err->message);
  return std::nullopt;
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
