#include "internal/app/replica.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <random>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/pg/leader.hpp"

namespace teambridge::app {

namespace log = platform::log;
namespace metrics = platform::metrics;
namespace pg = platform::pg;

std::string ReplicaID() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device rd;
  return fmt::format("{}:{}:{:08x}", host, ::getpid(), rd());
}

MaybeExit runReplica(const std::string& group, const std::string& connString, std::stop_token ctx,
                     const TermFn& term) {
  pg::LeaderOptions o;
  o.group = group;
  o.replica = ReplicaID();
  o.onChange = [](pg::LeaderRole r, const std::string&) {
    if (r == pg::LeaderRole::kActive) metrics::Takeover();
    metrics::SetRole(r == pg::LeaderRole::kActive ? metrics::Role::kActive
                                                  : metrics::Role::kStandby);
  };
  o.onReachable = [](bool ok) { metrics::SetElectionReachable(ok); };
  metrics::SetRole(metrics::Role::kStandby);
  const std::string replica = o.replica;
  auto started = pg::Leader::Start(connString, std::move(o));
  if (!started) return Exitf("unable to join the HA group {}: {}", group, started.error());
  pg::Leader& leader = **started;
  log::Info(
      "ha: standby",
      {{"group", group}, {"replica", replica}, {"why", "started; waiting for the leadership"}});

  MaybeExit fatal;
  while (leader.WaitActive(ctx)) {
    std::stop_source stop;
    std::stop_callback onCtx(ctx, [&stop] { stop.request_stop(); });
    std::stop_token lost = leader.Term();
    std::stop_callback onLost(lost, [&stop] { stop.request_stop(); });
    // A lapsed term cannot remove them anyway; a standby waiting needs them.
    TermEnd end = term(stop.get_token(), [&leader] {
      return leader.StandbyWaiting() || !platform::Fence::Process().Open();
    });
    if (end.fatal) {
      fatal = std::move(end.fatal);
      break;
    }
    if (ctx.stop_requested()) break;
    if (end.err && !lost.stop_requested()) {
      log::Print(end.err->message);
      break;
    }
    // Everything of the lost term has stopped: only now may this process act again.
    leader.Rejoin();
  }
  leader.Release();
  return fatal;
}

}  // namespace teambridge::app
