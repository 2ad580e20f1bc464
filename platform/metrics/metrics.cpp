/*
 * Collects the process's counters, gauges and histograms in one registry, and works out from a few
 * state flags whether the process is healthy and ready. The recording functions reach a single
 * shared instance through m(); its series are updated without a lock, while the label maps and the
 * failure texts have mutexes. Measuring one event also relies on per-thread state, so the calls
 * from its start to its end must be made on the same thread. Scrape joins the registry's text, the
 * health verdict and the figures read from the operating system.
 */
#include "platform/metrics/metrics.hpp"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace teambridge::platform::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Latency buckets in seconds: a first answer is expected in milliseconds, a handler may take as
// long as the slowest outside call.
const prometheus::Histogram::BucketBoundaries kFastBuckets = {
    0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 3};
// Bounds must ascend. A value above 30 seconds is counted only in the implicit +Inf bucket. Pool
// waits and outbound calls use these bounds as well.
const prometheus::Histogram::BucketBoundaries kSlowBuckets = {0.005, 0.01, 0.05, 0.1, 0.25, 0.5,
                                                              1,     2.5,  5,    10,  15,   30};

// The position of a name here is the index of its counter in eventSeries, so both are filled and
// searched in this order.
constexpr std::array<std::string_view, 12> kEventTypes = {
    "INTERACTION_CREATE", "THREAD_CREATE",  "THREAD_UPDATE",  "THREAD_DELETE",
    "THREAD_LIST_SYNC",   "CHANNEL_CREATE", "CHANNEL_UPDATE", "CHANNEL_DELETE",
    "GUILD_CREATE",       "GUILD_UPDATE",   "GUILD_DELETE",   "MESSAGE_CREATE"};

// Keeps the fraction: 1500 ms becomes 1.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Groups codes to keep the number of series small: 404 becomes "4xx" and 204 "2xx". Zero becomes
// "none", and 429 must be tested before the division or it would vanish into "4xx".
std::string statusClass(int status) {
  if (status == 0) return "none";
  if (status == 429) return "429";
  return fmt::format("{}xx", status / 100);
}

// The order of members matters, because each initializer uses members declared above it: a family
// needs the registry, and a series needs its family. The constructor's body runs after all of
// them, so leader already exists there.
struct Metrics {
  // A process without HA_GROUP always acts.
  Metrics() { leader.Set(1); }

  // Owns the families and series that the references and raw pointers below refer to, so it has to
  // live as long as they are used.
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
    // The extra slot, index 12, takes the types that are not in the list.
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

  prometheus::Family<prometheus::Counter>& outbound =
      prometheus::BuildCounter()
          .Name("teambridge_outbound_requests_total")
          .Help("Calls to GitHub, WebDAV, Coda and Telegram by service, operation and outcome")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& outboundSeconds =
      prometheus::BuildHistogram()
          .Name("teambridge_outbound_request_seconds")
          .Help("Latency of the calls to outside services, by service and operation")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& telegramUpdates =
      prometheus::BuildCounter()
          .Name("teambridge_telegram_updates_total")
          .Help("Telegram updates handled, by command and outcome")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& buildInfo =
      prometheus::BuildGauge()
          .Name("teambridge_build_info")
          .Help("1, labelled with the running program's version and commit")
          .Register(*registry);
  prometheus::Gauge& poolSize = prometheus::BuildGauge()
                                    .Name("teambridge_db_pool_size")
                                    .Help("Database connections the pool may hold")
                                    .Register(*registry)
                                    .Add({});

  // Outbound and update labels come from code, but are capped all the same.
  std::mutex labelMu;
  // Keyed by service, operation and outcome. The histogram has no outcome label, so keys that
  // differ only in outcome point to the same one: adding labels a family already has returns the
  // existing series.
  std::map<std::vector<std::string>, std::pair<prometheus::Counter*, prometheus::Histogram*>>
      outboundSeries;
  std::map<std::vector<std::string>, prometheus::Counter*> updateSeries;

  // Route labels come from our own route templates, but a path with an unexpected shape still
  // must not add a series per id.
  std::mutex restMu;
  std::map<std::pair<std::string, std::string>, prometheus::Counter*> restSeries;

  // Guards both failure texts, which are written and read on different calls.
  std::mutex failedMu;
  std::string discordFailed, telegramFailed;  // empty: not failed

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
  // This and the other atomic flags are read by the health check without a lock, each on its own,
  // not as one consistent snapshot.
  std::atomic<Role> role{Role::kAlone};
  std::atomic<bool> electionReachable{true};

  std::atomic<bool> ready{false};
  // Holds the clock's own tick count and is turned back through Clock::duration, so the age comes
  // out right whatever the tick is.
  std::atomic<int64_t> lastPollNanos{0};  // steady clock; 0: never
  std::mutex dbMu;
  // Having a value is what marks the problem; even an empty text counts as one.
  std::optional<std::string> dbProblem;
};

// Built on the first call, and the language makes that safe when several threads arrive together.
Metrics& m() {
  static Metrics instance;
  return instance;
}

constexpr std::size_t kMaxRestSeries = 512;

}  // namespace

// A type that matches nothing leaves i at 12, the "other" slot, so the index is in range for any
// input.
void Event(std::string_view type) {
  std::size_t i = 0;
  while (i < kEventTypes.size() && kEventTypes[i] != type) ++i;
  m().eventSeries[i]->Increment();
}

void FirstAnswer(Clock::duration d) { m().firstAnswer.Observe(seconds(d)); }

namespace {
// Each thread has its own copy, so events handled at the same time on different threads do not
// disturb each other's times.
thread_local Clock::time_point eventArrival{};
// Starts as true so that an answer reported before any event has started on this thread records
// nothing.
thread_local bool answered = true;
// The latest failed outbound call on this thread since the event began, kept until it is taken.
thread_local std::string outboundFailure;
}  // namespace

// Opens the measurement of one event. The arrival time is passed in rather than read here, so any
// wait before handling counts too. Clearing the failure text keeps one event from reporting the
// failure of the event before it.
void EventStarted(Clock::time_point at) {
  eventArrival = at;
  answered = false;
  outboundFailure.clear();
}

// Hands the text over and leaves it empty, so a second call returns an empty string.
std::string TakeOutboundFailure() { return std::exchange(outboundFailure, {}); }

// Only the first answer to an event is measured: with callbacks 80 ms and 2 s after arrival, one
// value of 0.08 is recorded and the second call returns at once.
void InteractionAnswered() {
  if (answered) return;
  answered = true;
  FirstAnswer(Clock::now() - eventArrival);
}

// Needs an earlier EventStarted on this thread, since the arrival time is used unchecked. Marking
// the event answered stops a late callback from being timed against it. The outbound failure text
// is left alone and can still be taken afterwards.
void EventHandled() {
  answered = true;
  HandlerDone(Clock::now() - eventArrival);
}
void HandlerDone(Clock::duration d) { m().handler.Observe(seconds(d)); }
void EventDropped() { m().dropped.Increment(); }

void RestRequest(std::string_view route, int status) {
  auto& mm = m();
  // The key holds the status class, not the code, so replies 200 and 204 on one route share a
  // counter.
  std::pair<std::string, std::string> key{std::string(route), statusClass(status)};
  prometheus::Counter* c = nullptr;
  {
    std::lock_guard lock(mm.restMu);
    auto it = mm.restSeries.find(key);
    if (it == mm.restSeries.end()) {
      std::string method, path = key.first;
      // The route carries the method in front: "GET/channels/{id}" splits into "GET" and
      // "/channels/{id}". Without a slash the method label stays empty and the whole text is the
      // route.
      if (auto slash = path.find('/'); slash != std::string::npos) {
        method = path.substr(0, slash);
        path = path.substr(slash);
      }
      // From 512 known keys on, a new route is counted under "other" for both method and route,
      // still divided by status class.
      if (mm.restSeries.size() >= kMaxRestSeries) method = path = "other";
      auto& counter = mm.rest.Add({{"method", method}, {"route", path}, {"status", key.second}});
      it = mm.restSeries.emplace(key, &counter).first;
    }
    // The pointer is copied under the lock and used after it. That works because entries are not
    // erased and the counter itself is atomic, and it keeps the lock short.
    c = it->second;
  }
  c->Increment();
}

constexpr std::size_t kMaxLabelSeries = 256;

// Records one finished outside call: a count by outcome, and a latency that leaves the outcome
// out. The failure text it may leave belongs to the calling thread, so the call must be made on
// the thread that handles the event for TakeOutboundFailure to find it.
void Outbound(std::string_view service, std::string_view operation, std::string_view outcome,
              Clock::duration d) {
  auto& mm = m();
  std::vector<std::string> key{std::string(service), std::string(operation), std::string(outcome)};
  std::pair<prometheus::Counter*, prometheus::Histogram*> series;
  {
    std::lock_guard lock(mm.labelMu);
    auto it = mm.outboundSeries.find(key);
    if (it == mm.outboundSeries.end()) {
      // Past the cap only the operation is folded; service and outcome keep their values. The
      // folded key is also the one stored, and if it is already there, emplace returns the
      // existing entry, so new operation names no longer enlarge the map.
      if (mm.outboundSeries.size() >= kMaxLabelSeries) key[1] = "other";
      auto& c = mm.outbound.Add({{"service", key[0]}, {"operation", key[1]}, {"outcome", key[2]}});
      auto& h = mm.outboundSeconds.Add({{"service", key[0]}, {"operation", key[1]}}, kSlowBuckets);
      it = mm.outboundSeries.emplace(key, std::make_pair(&c, &h)).first;
    }
    series = it->second;
  }
  series.first->Increment();
  series.second->Observe(seconds(d));
  // A cancelled call is not held to be a failure. A later failure replaces an earlier one, but a
  // later success does not clear it. Service "github", operation "create_repo" and outcome
  // "timeout" give "github create_repo timeout".
  if (outcome != "ok" && outcome != "cancelled") {
    outboundFailure = fmt::format("{} {} {}", service, operation, outcome);
  }
}

// Works as Outbound does, under the same mutex, but with its own map, which is measured against
// the cap separately.
void TelegramUpdate(std::string_view command, std::string_view outcome) {
  auto& mm = m();
  std::vector<std::string> key{std::string(command), std::string(outcome)};
  prometheus::Counter* c = nullptr;
  {
    std::lock_guard lock(mm.labelMu);
    auto it = mm.updateSeries.find(key);
    if (it == mm.updateSeries.end()) {
      // Only the command is folded, so the outcomes of commands past the cap can still be told
      // apart.
      if (mm.updateSeries.size() >= kMaxLabelSeries) key[0] = "other";
      auto& counter = mm.telegramUpdates.Add({{"command", key[0]}, {"outcome", key[1]}});
      it = mm.updateSeries.emplace(key, &counter).first;
    }
    c = it->second;
  }
  c->Increment();
}

// The information is in the labels and the value is just 1. A call with another version or commit
// would add a second series beside the first, so call it with one pair per process.
void SetBuildInfo(std::string_view version, std::string_view commit) {
  m().buildInfo.Add({{"version", std::string(version)}, {"commit", std::string(commit)}}).Set(1);
}

void SetPoolSize(int connections) { m().poolSize.Set(connections); }

// Any step other than identify and resume is counted as a reconnect.
void Gateway(GatewayStep s) {
  auto& mm = m();
  (s == GatewayStep::kIdentify ? mm.identifies
   : s == GatewayStep::kResume ? mm.resumes
                               : mm.reconnects)
      .Increment();
}

// The flag feeds the health check and the gauge feeds the scrape; both are set here so that they
// agree.
void SetGatewayReady(bool ready) {
  m().ready = ready;
  m().gatewayReady.Set(ready ? 1 : 0);
}

void TelegramPoll(bool ok) {
  (ok ? m().pollsOk : m().pollsFailed).Increment();
  // A failed poll leaves the old time in place, so a run of failures lets the age grow until
  // Health reports it.
  if (ok) m().lastPollNanos = Clock::now().time_since_epoch().count();
}

// Each call must be matched by one PoolReleased, or the gauge drifts away from the real number in
// use.
void PoolAcquired() { m().poolInUse.Increment(); }
void PoolReleased() { m().poolInUse.Decrement(); }
void PoolWaited(Clock::duration d) { m().poolWait.Observe(seconds(d)); }

// Stays in force until the same side is set again; an empty reason clears it.
void FrontEndFailed(FrontEnd side, std::string reason) {
  auto& mm = m();
  std::lock_guard lock(mm.failedMu);
  (side == FrontEnd::kDiscord ? mm.discordFailed : mm.telegramFailed) = std::move(reason);
}

// Pass nullopt once the database answers again, which removes the stored problem.
void SetDatabaseProblem(std::optional<std::string> problem) {
  auto& mm = m();
  std::lock_guard lock(mm.dbMu);
  mm.dbProblem = std::move(problem);
}

void SetRole(Role r) {
  m().role = r;
  // Only a standby shows 0; a process that runs alone counts as leading.
  m().leader.Set(r == Role::kStandby ? 0 : 1);
}
void Takeover() { m().takeovers.Increment(); }
void SetElectionReachable(bool ok) { m().electionReachable = ok; }

// Returns the first problem found, so the order of the checks decides which reason is shown:
// recorded front-end failures, then the database, the gateway session and the age of the last
// poll.
HealthState Health(Clock::duration pollAge) {
  auto& mm = m();
  // A standby is judged only by whether the election can be reached. Returning here keeps it from
  // being called unhealthy for having no gateway session and no polls.
  if (mm.role == Role::kStandby) {
    if (!mm.electionReachable) return {false, "standby: the database cannot be reached"};
    return {true, "standby"};
  }
  {
    std::lock_guard lock(mm.failedMu);
    // The text is copied into the result while the lock is still held.
    if (!mm.discordFailed.empty()) return {false, mm.discordFailed};
    if (!mm.telegramFailed.empty()) return {false, mm.telegramFailed};
  }
  {
    std::lock_guard lock(mm.dbMu);
    if (mm.dbProblem) return {false, "the database does not answer: " + *mm.dbProblem};
  }
  if (!mm.ready) return {false, "the Discord gateway session is not ready"};
  // Read once, so the test for zero and the age below work on the same value.
  int64_t last = mm.lastPollNanos;
  if (last == 0) return {false, "the Telegram poller has not polled yet"};
  auto age = Clock::now() - Clock::time_point(Clock::duration(last));
  // The limit itself still passes: with one minute allowed, 60 s is healthy and 75.9 s is not,
  // reported as "75 s ago" because the cast drops the fraction.
  if (age > pollAge)
    return {false, fmt::format("the Telegram poller last polled {} s ago",
                               std::chrono::duration_cast<std::chrono::seconds>(age).count())};
  return {true, "ok"};
}

namespace {

// The standard process series, read from /proc at each scrape (Linux only; absent elsewhere).
std::string processSeries() {
  std::string out;
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The fields after the command name, which is in parentheses and may hold blanks.
    auto close = line.rfind(')');
    // The search runs from the right because the command name may itself contain ")". Adding 2
    // skips the parenthesis and the blank after it.
    std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      // CPU times are given in clock ticks. At 100 ticks a second, 250 user and 50 system ticks
      // make 3 seconds.
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
      out +=
          "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
          "# TYPE process_cpu_seconds_total counter\n";
      out += fmt::format("process_cpu_seconds_total {}\n", cpu);
      // The resident size is given in pages: 2560 pages of 4096 bytes are 10485760 bytes.
      const double rss = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
      out +=
          "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
          "# TYPE process_resident_memory_bytes gauge\n";
      out += fmt::format("process_resident_memory_bytes {}\n", rss);
      std::ifstream procStat("/proc/stat");
      for (std::string l; std::getline(procStat, l);) {
        if (!l.starts_with("btime ")) continue;
        // The start time is counted in ticks since boot, so the boot time is added to it: boot at
        // 1000000 and 5000 ticks at 100 a second give 1000050. Without a "btime" line the series
        // is left out.
        const double start = std::stod(l.substr(6)) + std::stod(f[19]) / tick;
        out +=
            "# HELP process_start_time_seconds Start time of the process since unix epoch in "
            "seconds.\n# TYPE process_start_time_seconds gauge\n";
        out += fmt::format("process_start_time_seconds {}\n", start);
        break;
      }
    }
  }
  std::error_code ec;
  std::size_t fds = 0;
  // The error_code forms report a failure without throwing. If opening or reading the directory
  // fails, the loop ends and the series is left out instead of showing a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    // The iterator's own descriptor is counted too.
    out +=
        "# HELP process_open_fds Number of open file descriptors.\n"
        "# TYPE process_open_fds gauge\n";
    out += fmt::format("process_open_fds {}\n", fds > 0 ? fds - 1 : 0);
  }
  struct rlimit lim {};
  // With no limit set there is no number to report, so the series is omitted.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out +=
        "# HELP process_max_fds Maximum number of open file descriptors.\n"
        "# TYPE process_max_fds gauge\n";
    out += fmt::format("process_max_fds {}\n", lim.rlim_cur);
  }
  return out;
}

}  // namespace

// The poll age Scrape uses for its verdict, as it takes no argument of its own; one minute until
// SetHealthPollAge changes it. It is atomic because a scrape may run on another thread.
std::atomic<int64_t> healthPollAgeNanos{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};

void SetHealthPollAge(Clock::duration pollAge) {
  healthPollAgeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(pollAge).count();
}

// Differs from Health only for a standby, which is healthy but not ready. Any other role gets the
// same answer from both.
HealthState Ready(Clock::duration pollAge) {
  if (m().role == Role::kStandby) return {false, "standby"};
  return Health(pollAge);
}

// Health is worked out anew on each scrape, as it depends on the time since the last poll and no
// event marks the moment it goes stale. The hand-written series follow the registry's text, so
// their names must not be registered there as well.
std::string Scrape() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, m().registry->Collect());
  const bool healthy = Health(std::chrono::nanoseconds(healthPollAgeNanos.load())).healthy;
  return out.str() +
         "# HELP teambridge_healthy 1 while /healthz answers ok\n# TYPE teambridge_healthy "
         "gauge\n" +
         fmt::format("teambridge_healthy {}\n", healthy ? 1 : 0) + processSeries();
}

// Resets only what Health and Ready read, plus the gauges tied to it; counters and histograms keep
// their values. Health then reports the gateway session as not ready, since that check comes
// before the one for a missing poll.
void ResetHealthForTest() {
  FrontEndFailed(FrontEnd::kDiscord, "");
  FrontEndFailed(FrontEnd::kTelegram, "");
  SetGatewayReady(false);
  SetDatabaseProblem(std::nullopt);
  SetRole(Role::kAlone);
  SetElectionReachable(true);
  m().lastPollNanos = 0;
}

}  // namespace teambridge::platform::metrics
