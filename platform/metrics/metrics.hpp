// Process-wide counters, histograms and health state, read by the /metrics and /healthz endpoints.
// Recording is always on and costs an atomic add or a short lock; nothing listens unless the
// operator asks for the endpoint (METRICS_ADDR).
//
// Thread safety: every function may be called from any thread.
// Failure: none; a label value outside the known set is counted as "other", so outside input
// cannot grow the series without bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace teambridge::platform::metrics {

// A gateway dispatch handed to the handlers, by Discord's event name.
void Event(std::string_view type);
// From an interaction's arrival to its first callback (working notice or acknowledgement).
void FirstAnswer(std::chrono::steady_clock::duration d);
// From an event's arrival to the end of its handler.
void HandlerDone(std::chrono::steady_clock::duration d);
// The handler of an event received at `at` runs on this thread until EventHandled; the first
// interaction callback sent meanwhile is observed as its first answer.
void EventStarted(std::chrono::steady_clock::time_point at);
void InteractionAnswered();
void EventHandled();
// An interaction dropped before any work because it could no longer be answered in time.
void EventDropped();

// A Discord REST request by its route template ("GET/channels/:major") and HTTP status (0: no
// reply). 429s are counted apart from the other statuses. The method before the first "/" becomes
// a label of its own.
void RestRequest(std::string_view route, int status);

enum class GatewayStep { kIdentify, kResume, kReconnect };
void Gateway(GatewayStep s);
void SetGatewayReady(bool ready);

// One getUpdates round trip; `ok` false for any failure.
void TelegramPoll(bool ok);

// An outbound call to an outside service ("github", "webdav", "coda", "telegram") by operation
// and outcome ("ok", "refused", "rate_limited", "transport", "timeout", "cancelled", "other"),
// with its latency.
void Outbound(std::string_view service, std::string_view operation, std::string_view outcome,
              std::chrono::steady_clock::duration d);

// The last outbound call that failed on this thread since its event started ("github
// create_repo refused"), taken once; empty when none did. The answer helpers name it beside a
// failure they tell the user about.
std::string TakeOutboundFailure();

// A Telegram update handled by a route ("task", "init", "ping") with its outcome ("ok",
// "error", "cancelled").
void TelegramUpdate(std::string_view command, std::string_view outcome);

// What the running program is (teambridge_build_info).
void SetBuildInfo(std::string_view version, std::string_view commit);

// The database pool's size, beside its in-use gauge.
void SetPoolSize(int connections);

// Database pool: a connection taken or given back, and a wait for a free one.
void PoolAcquired();
void PoolReleased();
void PoolWaited(std::chrono::steady_clock::duration d);

// A front end that stopped for good (a refused token, say): /healthz gives `reason` from then on.
enum class FrontEnd { kDiscord, kTelegram };
void FrontEndFailed(FrontEnd side, std::string reason);

// What the last database probe found: nullopt when a trivial query ran within its time-out, else
// why not. Until a probe has reported, the database counts as healthy.
void SetDatabaseProblem(std::optional<std::string> problem);

// Whether this replica acts (HA_GROUP): alone (no group: it always acts), standing by, active.
enum class Role { kAlone, kStandby, kActive };
void SetRole(Role r);
// This replica became active (the first time included).
void Takeover();
// Whether the election's database connection works (a standby's health).
void SetElectionReachable(bool ok);

struct HealthState {
  bool healthy = false;
  std::string reason;  // why not, in plain words; "ok" when healthy
};
// Healthy when neither front end has failed, the database answered its last probe, the gateway
// session is ready and the Telegram poller finished a poll within `pollAge`; a standby is healthy
// ("standby") while it reaches the database.
HealthState Health(std::chrono::steady_clock::duration pollAge);
// Ready to take traffic: as Health, but a standby is never ready ("standby").
HealthState Ready(std::chrono::steady_clock::duration pollAge);

// The poll age /metrics judges health by for teambridge_healthy (default: a minute); the same as
// the server's.
void SetHealthPollAge(std::chrono::steady_clock::duration pollAge);

// Everything above in the Prometheus text format, with teambridge_healthy (1 while /healthz says
// ok) and the process series.
std::string Scrape();

// Forgets the health state (tests).
void ResetHealthForTest();

}  // namespace teambridge::platform::metrics
