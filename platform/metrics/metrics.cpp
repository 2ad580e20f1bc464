#include "platform/metrics/metrics.hpp"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace teambridge::platform::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Latency buckets in seconds: a first answer is expected in milliseconds, a handler may take as
// long as the slowest outside call.
const prometheus::Histogram::BucketBoundaries kFastBuckets = {
    0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 3};
const prometheus::Histogram::BucketBoundaries kSlowBuckets = {0.005, 0.01, 0.05, 0.1, 0.25, 0.5,
                                                              1,     2.5,  5,    10,  15,   30};

constexpr std::array<std::string_view, 12> kEventTypes = {
    "INTERACTION_CREATE", "THREAD_CREATE",  "THREAD_UPDATE",  "THREAD_DELETE",
    "THREAD_LIST_SYNC",   "CHANNEL_CREATE", "CHANNEL_UPDATE", "CHANNEL_DELETE",
    "GUILD_CREATE",       "GUILD_UPDATE",   "GUILD_DELETE",   "MESSAGE_CREATE"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string statusClass(int status) {
  if (status == 0) return "none";
  if (status == 429) return "429";
  return fmt::format("{}xx", status / 100);
}

struct Metrics {
  // A process without HA_GROUP always acts.
  Metrics() { leader.Set(1); }

  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  prometheus::Family<prometheus::Counter>& events =
      prometheus::BuildCounter()
          .Name("teambridge_discord_events_total")
          .Help("Gateway dispatches handed to the handlers, by event type")
          .Register(*registry);
  // One series per known event type, step and poll result, made once: counting on the gateway's
  // thread is then an atomic add, with no label lookup.
  std::array<prometheus::Counter*, kEventTypes.size() + 1> eventSeries = [this] {
    std::array<prometheus::Counter*, kEventTypes.size() + 1> out{};
    for (std::size_t i = 0; i < kEventTypes.size(); ++i)
      out[i] = &events.Add({{"type", std::string(kEventTypes[i])}});
    out[kEventTypes.size()] = &events.Add({{"type", "other"}});
    return out;
  }();
  prometheus::Counter& dropped =
      prometheus::BuildCounter()
          .Name("teambridge_discord_interactions_dropped_total")
          .Help("Interactions dropped because they could no longer be answered in time")
          .Register(*registry)
          .Add({});
  prometheus::Histogram& firstAnswer =
      prometheus::BuildHistogram()
          .Name("teambridge_discord_first_answer_seconds")
          .Help("From an interaction's arrival to its first callback")
          .Register(*registry)
          .Add({}, kFastBuckets);
  prometheus::Histogram& handler = prometheus::BuildHistogram()
                                       .Name("teambridge_discord_handler_seconds")
                                       .Help("From an event's arrival to the end of its handler")
                                       .Register(*registry)
                                       .Add({}, kSlowBuckets);
  prometheus::Family<prometheus::Counter>& rest =
      prometheus::BuildCounter()
          .Name("teambridge_discord_rest_requests_total")
          .Help("Discord REST requests by route and status class (429 apart)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& gateway =
      prometheus::BuildCounter()
          .Name("teambridge_discord_gateway_total")
          .Help("Gateway identifies, resumes and reconnects")
          .Register(*registry);
  prometheus::Counter& identifies = gateway.Add({{"step", "identify"}});
  prometheus::Counter& resumes = gateway.Add({{"step", "resume"}});
  prometheus::Counter& reconnects = gateway.Add({{"step", "reconnect"}});
  prometheus::Gauge& gatewayReady = prometheus::BuildGauge()
                                        .Name("teambridge_discord_gateway_ready")
                                        .Help("1 while the gateway session is ready")
                                        .Register(*registry)
                                        .Add({});
  prometheus::Family<prometheus::Counter>& polls =
      prometheus::BuildCounter()
          .Name("teambridge_telegram_polls_total")
          .Help("Telegram getUpdates round trips by result")
          .Register(*registry);
  prometheus::Counter& pollsOk = polls.Add({{"result", "ok"}});
  prometheus::Counter& pollsFailed = polls.Add({{"result", "error"}});
  prometheus::Gauge& poolInUse = prometheus::BuildGauge()
                                     .Name("teambridge_db_pool_in_use")
                                     .Help("Database connections taken from the pool")
                                     .Register(*registry)
                                     .Add({});
  prometheus::Histogram& poolWait = prometheus::BuildHistogram()
                                        .Name("teambridge_db_pool_wait_seconds")
                                        .Help("Waits for a free database connection")
                                        .Register(*registry)
                                        .Add({}, kSlowBuckets);

  // Route labels come from our own route templates, but a path with an unexpected shape still
  // must not add a series per id.
  std::mutex restMu;
  std::map<std::pair<std::string, std::string>, prometheus::Counter*> restSeries;

  prometheus::Gauge& leader =
      prometheus::BuildGauge()
          .Name("teambridge_leader")
          .Help("1 while this replica acts for the bot (always without HA_GROUP)")
          .Register(*registry)
          .Add({});
  prometheus::Counter& takeovers = prometheus::BuildCounter()
                                       .Name("teambridge_leader_takeovers_total")
                                       .Help("Times this replica became the active one")
                                       .Register(*registry)
                                       .Add({});
  std::atomic<Role> role{Role::kAlone};
  std::atomic<bool> electionReachable{true};

  std::atomic<bool> ready{false};
  std::atomic<int64_t> lastPollNanos{0};  // steady clock; 0: never
};

Metrics& m() {
  static Metrics instance;
  return instance;
}

constexpr std::size_t kMaxRestSeries = 512;

}  // namespace

void Event(std::string_view type) {
  std::size_t i = 0;
  while (i < kEventTypes.size() && kEventTypes[i] != type) ++i;
  m().eventSeries[i]->Increment();
}

void FirstAnswer(Clock::duration d) { m().firstAnswer.Observe(seconds(d)); }

namespace {
thread_local Clock::time_point eventArrival{};
thread_local bool answered = true;
}  // namespace

void EventStarted(Clock::time_point at) {
  eventArrival = at;
  answered = false;
}

void InteractionAnswered() {
  if (answered) return;
  answered = true;
  FirstAnswer(Clock::now() - eventArrival);
}

void EventHandled() {
  answered = true;
  HandlerDone(Clock::now() - eventArrival);
}
void HandlerDone(Clock::duration d) { m().handler.Observe(seconds(d)); }
void EventDropped() { m().dropped.Increment(); }

void RestRequest(std::string_view route, int status) {
  auto& mm = m();
  std::pair<std::string, std::string> key{std::string(route), statusClass(status)};
  prometheus::Counter* c = nullptr;
  {
    std::lock_guard lock(mm.restMu);
    auto it = mm.restSeries.find(key);
    if (it == mm.restSeries.end()) {
      if (mm.restSeries.size() >= kMaxRestSeries) key.first = "other";
      auto& counter = mm.rest.Add({{"route", key.first}, {"status", key.second}});
      it = mm.restSeries.emplace(key, &counter).first;
    }
    c = it->second;
  }
  c->Increment();
}

void Gateway(GatewayStep s) {
  auto& mm = m();
  (s == GatewayStep::kIdentify ? mm.identifies
   : s == GatewayStep::kResume ? mm.resumes
                               : mm.reconnects)
      .Increment();
}

void SetGatewayReady(bool ready) {
  m().ready = ready;
  m().gatewayReady.Set(ready ? 1 : 0);
}

void TelegramPoll(bool ok) {
  (ok ? m().pollsOk : m().pollsFailed).Increment();
  if (ok) m().lastPollNanos = Clock::now().time_since_epoch().count();
}

void PoolAcquired() { m().poolInUse.Increment(); }
void PoolReleased() { m().poolInUse.Decrement(); }
void PoolWaited(Clock::duration d) { m().poolWait.Observe(seconds(d)); }

void SetRole(Role r) {
  m().role = r;
  m().leader.Set(r == Role::kStandby ? 0 : 1);
}
void Takeover() { m().takeovers.Increment(); }
void SetElectionReachable(bool ok) { m().electionReachable = ok; }

HealthState Health(Clock::duration pollAge) {
  auto& mm = m();
  if (mm.role == Role::kStandby) {
    if (!mm.electionReachable) return {false, "standby: the database cannot be reached"};
    return {true, "standby"};
  }
  if (!mm.ready) return {false, "the Discord gateway session is not ready"};
  int64_t last = mm.lastPollNanos;
  if (last == 0) return {false, "the Telegram poller has not polled yet"};
  auto age = Clock::now() - Clock::time_point(Clock::duration(last));
  if (age > pollAge)
    return {false, fmt::format("the Telegram poller last polled {} s ago",
                               std::chrono::duration_cast<std::chrono::seconds>(age).count())};
  return {true, "ok"};
}

HealthState Ready(Clock::duration pollAge) {
  if (m().role == Role::kStandby) return {false, "standby"};
  return Health(pollAge);
}

std::string Scrape() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, m().registry->Collect());
  return out.str();
}

void ResetHealthForTest() {
  SetGatewayReady(false);
  SetRole(Role::kAlone);
  SetElectionReachable(true);
  m().lastPollNanos = 0;
}

}  // namespace teambridge::platform::metrics
