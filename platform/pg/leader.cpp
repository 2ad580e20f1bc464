/*
 * Runs one replica's election on a thread of its own, which keeps trying for the group's advisory
 * lock as a standby and, once it has it, proves again and again that it still does. The loop picks
 * the step from `state`: tryToLead moves it from standby to active, renew keeps it there, and lose
 * parks it until Rejoin. A successful proof pushes the fence's deadline forward, counted from the
 * start of the proof. Callers' threads share `state`, `rejoin`, `standbyWaiting` and `term` with
 * the election thread, all under `mu`; the session belongs to the election thread. When a term
 * ends, the fence shuts before the lock can go.
 */
#include "platform/pg/leader.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/pg/conn.hpp"

namespace teambridge::platform::pg {

namespace {

using std::chrono::milliseconds;

// The lock key is the group's name hashed with a prefix of ours, so that it meets neither the
// migration lock nor another application's keys.
constexpr const char* kLock =
    "SELECT pg_advisory_lock(hashtextextended('teambridge.ha:' || $1, 0))";
// The key expression must stay the same as in kLock, or the unlock names a lock this session does
// not hold.
constexpr const char* kUnlock =
    "SELECT pg_advisory_unlock(hashtextextended('teambridge.ha:' || $1, 0))";
// Records the claim; returns the holder before it (NULL: none, or given up cleanly).
constexpr const char* kClaim =
    "WITH old AS (SELECT holder FROM ha_leader WHERE ha_group = $1) "
    "INSERT INTO ha_leader AS l (ha_group, holder) VALUES ($1, $2) "
    "ON CONFLICT (ha_group) DO UPDATE SET holder = $2, term = l.term + 1, since = now(), "
    "renewed_at = now() RETURNING (SELECT holder FROM old), l.term";
constexpr const char* kHeartbeat =
    "INSERT INTO ha_replicas (ha_group, replica, role) VALUES ($1, $2, $3) "
    "ON CONFLICT (ha_group, replica) DO UPDATE SET role = excluded.role, seen_at = now()";
// The proof: the row is still ours, and the standbys seen lately.
constexpr const char* kRenew =
    "WITH mine AS (UPDATE ha_leader SET renewed_at = now() WHERE ha_group = $1 AND holder = $2 "
    "RETURNING 1), seen AS (INSERT INTO ha_replicas (ha_group, replica, role) "
    "VALUES ($1, $2, 'active') ON CONFLICT (ha_group, replica) DO UPDATE SET role = 'active', "
    "seen_at = now()) SELECT (SELECT count(*) FROM mine), (SELECT count(*) FROM ha_replicas "
    "WHERE ha_group = $1 AND replica <> $2 AND role = 'standby' AND seen_at > now() - "
    "$3::interval)";
constexpr const char* kGiveUp =
    "UPDATE ha_leader SET holder = NULL WHERE ha_group = $1 AND holder = $2";
constexpr const char* kLeave = "DELETE FROM ha_replicas WHERE ha_group = $1 AND replica = $2";
// Drops replicas that went away without running kLeave; tryToLead runs it once per takeover.
constexpr const char* kPrune =
    "DELETE FROM ha_replicas WHERE ha_group = $1 AND seen_at < now() - interval '1 day'";

// kLost is left only through Rejoin, so no new term can start while work of the old one may still
// be stopping.
enum class State { kStandby, kActive, kLost };

}  // namespace

struct Leader::Impl {
  internal::ConnInfo info;
  LeaderOptions opts;
  Fence& fence;
  std::unique_ptr<internal::Conn> conn;  // the election thread's alone after Start

  // Guards `state`, `rejoin`, `standbyWaiting` and `term`. `conn`, `reachable` and `lastProof`
  // need no lock: Start touches the first two before the thread exists, and the election thread
  // alone after that.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  State state = State::kStandby;
  bool rejoin = false;
  bool standbyWaiting = false;
  std::stop_source term;
  std::optional<bool> reachable;
  std::jthread thread;

  Impl(internal::ConnInfo i, LeaderOptions o)
      : info(std::move(i)),
        opts(std::move(o)),
        fence(opts.fence != nullptr ? *opts.fence : Fence::Process()) {}

  const LeaderTimings& t() const { return opts.timings; }

  // `reachable` starts empty, which equals neither true nor false, so the first result is reported
  // too; after that, only changes are.
  void setReachable(bool ok) {
    if (reachable == ok) return;
    reachable = ok;
    if (opts.onReachable) opts.onReachable(ok);
  }

  void report(LeaderRole role, const std::string& why) {
    log::Info(role == LeaderRole::kActive ? "ha: active" : "ha: standby",
              {{"group", opts.group}, {"replica", opts.replica}, {"why", why}});
    if (opts.onChange) opts.onChange(role, why);
  }

  // Leaves a working session alone, since replacing it would drop the lock it may hold. A new one
  // counts as ready only once every setting below has been accepted.
  MaybeError connect(std::stop_token stop) {
    if (conn && !conn->broken) return std::nullopt;
    conn.reset();
    auto opened = internal::Open(info, stop);
    if (!opened) {
      setReachable(false);
      return opened.error();
    }
    conn = std::move(*opened);
    // Start asks Parse for no statement time-out, so the bound on the caller's side is set here,
    // before the first statement runs.
    conn->limit = t().statementLimit;
    // The server ends a silent session itself, and with it the lock: what makes a frozen or cut
    // off holder give the leadership up. Values are numbers of ours, never outside text.
    for (const std::string& set :
         {fmt::format("SET idle_session_timeout = {}", t().sessionIdle.count()),
          fmt::format("SET lock_timeout = {}", t().lockWait.count()),
          fmt::format("SET statement_timeout = {}", t().statementLimit.count()),
          std::string("SET application_name = 'teambridge ha'")}) {
      // A session with only some of its settings must not stay in `conn`: the next connect would
      // take it for a finished one and return early.
      if (auto r = exec(set, {}, stop); !r) {
        conn.reset();
        setReachable(false);
        return r.error();
      }
    }
    setReachable(true);
    return std::nullopt;
  }

  // One statement on the election session; a broken session is dropped (its lock with it).
  Result<internal::Outcome> exec(const std::string& sql, const Params& args,
                                 std::stop_token stop = {}) {
    // Lets a caller run several statements in a row, as finish does: if the first one breaks the
    // session, the rest fail here.
    if (!conn) return Fail(Error("no election connection", ErrorKind::kTransport));
    Result<internal::Outcome> r = Fail(Error("not run"));
    try {
      // A nontransaction commits each statement by itself, so a claim or heartbeat is visible to
      // the other replicas at once. It is destroyed before the reset below can close its
      // connection.
      pqxx::nontransaction tx(*conn->c);
      r = internal::Run(tx, *conn, stop, sql, args);
    } catch (...) {
      r = Fail(internal::FromException(conn.get()));
    }
    // An error on a healthy session, such as a lock time-out, keeps the connection.
    if (!r && conn->broken) {
      conn.reset();
      setReachable(false);
    }
    return r;
  }

  Params me() const { return {opts.group, opts.replica}; }

  // Sleeps for `d` unless the thread is stopped first; false when stopped.
  bool sleep(std::stop_token stop, milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate never holds, so a notify_all meant for another waiter does not shorten the
    // sleep.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      State s;
      {
        std::unique_lock lock(mu);
        if (state == State::kLost) {
          // A stop also ends this wait, hence the check before `rejoin` is used up.
          cv.wait(lock, stop, [&] { return rejoin; });
          if (stop.stop_requested()) break;
          rejoin = false;
          state = State::kStandby;
        }
        s = state;
      }
      // `mu` is free by now: both steps wait on the database and take the lock themselves.
      if (s == State::kActive) {
        renew(stop);
      } else {
        tryToLead(stop);
      }
    }
    finish();
  }

  // Start of the latest successful proof. tryToLead sets it before the state becomes active, so
  // renew has a real time to count from.
  BootClock::time_point lastProof{};

  // A proof that the session (and so the lock) is still ours; its start on success.
  std::optional<BootClock::time_point> prove(std::string& why) {
    // Taken before the statement is sent, so the server cannot have run it earlier. With the
    // defaults, a proof started at 0 ms and answered at 1500 ms opens the fence until 4000 ms, not
    // 5500 ms.
    const auto start = BootClock::now();
    // No stop token goes in: a stop would shut the socket down and leave finish no session on
    // which to give up cleanly.
    auto r = exec(kRenew, {opts.group, opts.replica,
                           fmt::format("{} milliseconds", t().standbyFresh.count())});
    if (!r) {
      why = r.error().message;
      return std::nullopt;
    }
    const auto& row = r->rows.at(0).values;
    // The count is 1 when the UPDATE matched our row, and 0 when the row names another holder or
    // none.
    if (row.at(0).value_or("0") != "1") {
      why = "the leadership row names another holder";
      return std::nullopt;
    }
    std::lock_guard lock(mu);
    standbyWaiting = row.at(1).value_or("0") != "0";
    return start;
  }

  // One try for the lock, from heartbeat to active. Returning early leaves the state at standby,
  // so the loop simply calls again, unless the thread is being stopped.
  void tryToLead(std::stop_token stop) {
    if (auto err = connect(stop)) {
      if (stop.stop_requested()) return;
      log::Warn("ha: cannot reach the database", {{"error", err->message}});
      sleep(stop, t().reconnectWait);
      return;
    }
    if (auto beat = exec(kHeartbeat, {opts.group, opts.replica, "standby"}, stop); !beat) {
      if (stop.stop_requested()) return;
      log::Warn("ha: cannot write the standby heartbeat", {{"error", beat.error().message}});
      sleep(stop, t().reconnectWait);
      return;
    }
    // Waits up to lockWait: a holder that gives up cleanly is followed at once.
    auto locked = exec(kLock, {opts.group}, stop);
    if (!locked) {
      if (stop.stop_requested()) return;
      // 55P03 is PostgreSQL's code for a lock time-out, the normal result while another replica
      // leads. It needs no sleep, since the server has already waited `lockWait`, and the next
      // round refreshes the heartbeat.
      if (locked.error().message.find("55P03") == std::string::npos) {
        log::Warn("ha: cannot try for the leadership", {{"error", locked.error().message}});
        sleep(stop, t().reconnectWait);
      }
      return;
    }
    // Read after the reply, so it is never earlier than the moment the lock was granted.
    const auto acquired = BootClock::now();
    auto claimed = exec(kClaim, me(), stop);
    if (!claimed) {
      conn.reset();  // lets the lock go
      if (stop.stop_requested()) return;
      log::Warn("ha: cannot record the leadership", {{"error", claimed.error().message}});
      sleep(stop, t().reconnectWait);
      return;
    }
    const std::optional<std::string> previous = claimed->rows.at(0).values.at(0);
    std::string why = "the leadership was free";
    if (previous && *previous != opts.replica) {
      // Its session has ended, but its fence may be open for up to proofBound after its last
      // proof, which came before our lock.
      log::Info("ha: took the lock from a replica that did not give it up; waiting before acting",
                {{"group", opts.group},
                 {"previous", *previous},
                 {"wait_ms", static_cast<int64_t>(t().grace.count())}});
      why = "took over from " + *previous + " after its proof lapsed";
      // With the defaults, a proof begun just before our lock keeps the old fence open for under
      // 4000 ms after `acquired`; this waits 5000 ms.
      const auto until = acquired + t().grace;
      for (auto now = BootClock::now(); now < until; now = BootClock::now()) {
        // The cast rounds down, so 0.4 ms left would become a sleep of 0 and a busy loop; the
        // extra millisecond prevents that. Capping at `renewEvery` makes the session speak every
        // 1000 ms, or the server would end it as idle after 4000 ms, before a 5000 ms grace is
        // over.
        auto left = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
        if (!sleep(stop, std::min(left, t().renewEvery))) return;  // finish gives it up
        std::string lost;
        if (!prove(lost)) {
          log::Warn("ha: lost the lock while waiting to act", {{"error", lost}});
          conn.reset();
          return;
        }
      }
    } else if (previous) {
      why = "took the leadership again";
    } else {
      // kClaim raises the term whenever the row already exists, so a term of 1 is read as a row
      // just inserted.
      why = claimed->rows.at(0).values.at(1).value_or("1") == "1"
                ? "the first replica of the group"
                : "the last holder gave the leadership up";
    }
    std::string lost;
    // A fresh proof, even straight after the claim: the fence's time must count from the start of
    // a statement that succeeded.
    auto start = prove(lost);
    if (!start) {
      conn.reset();
      return;
    }
    lastProof = *start;
    // The result is ignored because pruning is housekeeping. If it broke the session, the next
    // renew finds no connection and ends the term.
    exec(kPrune, {opts.group});
    // Opened before the state changes, so whoever WaitActive wakes finds the fence already begun.
    fence.Begin(*start + t().proofBound);
    {
      std::lock_guard lock(mu);
      state = State::kActive;
      // A stop_source cannot be reset once stopped, so each term gets its own. It changes together
      // with `state`, so Term called after WaitActive does not return the previous term's token.
      term = std::stop_source();
    }
    cv.notify_all();
    report(LeaderRole::kActive, why);
  }

  void renew(std::stop_token stop) {
    // Counted from the start of the last proof, not its reply: one that took 300 ms leaves 700 ms
    // to sleep.
    const auto next = lastProof + t().renewEvery;
    const auto now = BootClock::now();
    if (now < next && !sleep(stop, std::chrono::duration_cast<milliseconds>(next - now))) return;
    std::string why;
    auto start = prove(why);
    if (!start) return lose("cannot prove the leadership: " + why);
    if (!fence.Extend(*start + t().proofBound)) {
      return lose("the proof came after the last one had lapsed");
    }
    lastProof = *start;
  }

  void lose(const std::string& why) {
    // Must come before the reset: once the session ends another replica can take the lock, and
    // this process must have stopped acting by then.
    fence.End();
    conn.reset();  // our session, if it still exists, lets the lock go
    {
      std::lock_guard lock(mu);
      state = State::kLost;
      term.request_stop();
    }
    cv.notify_all();
    report(LeaderRole::kStandby, why);
  }

  void finish() {
    bool wasActive;
    {
      std::lock_guard lock(mu);
      // Read before `state` is overwritten below; a standby that stops has no change of role to
      // report.
      wasActive = state == State::kActive;
    }
    // A claim not yet acted on is given up the same way: nothing was done under it.
    fence.End();
    if (conn) {
      // The name is cleared before the unlock, so a standby blocked in kLock finds NULL when it
      // claims. In the other order it could still read our name and wait out the grace. No stop
      // token is passed, as it has already fired.
      exec(kGiveUp, me());
      exec(kUnlock, {opts.group});
      exec(kLeave, me());
    }
    conn.reset();
    {
      std::lock_guard lock(mu);
      state = State::kLost;
      term.request_stop();
    }
    cv.notify_all();
    if (wasActive) report(LeaderRole::kStandby, "stopping: gave the leadership up");
  }
};

Leader::Leader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The election thread uses the Impl through a plain pointer, so it has to be joined before impl_
// is destroyed.
Leader::~Leader() { Release(); }

Result<std::unique_ptr<Leader>> Leader::Start(const std::string& connString, LeaderOptions opts) {
  const auto limit = opts.timings.statementLimit;
  // With the default limit of 2000 ms, keepalive comes to 4 s; limits under 1500 ms get the 3 s
  // minimum.
  Timeouts t{.connect = std::chrono::seconds(2),
             .statement = std::chrono::seconds(0),
             .keepalive = std::chrono::duration_cast<std::chrono::seconds>(
                 std::max(limit * 2, milliseconds(3000)))};
  auto info = internal::Parse(connString, t);
  if (!info) return Fail(info.error());
  auto impl = std::make_unique<Impl>(std::move(*info), std::move(opts));
  impl->fence.Shut();
  if (auto err = impl->connect({})) {
    return Fail(Wrapf(*err, "cannot open the election connection: {}"));
  }
  std::unique_ptr<Leader> l(new Leader(std::move(impl)));
  Impl* m = l->impl_.get();
  // Started last, when the first connection stands and its failure can no longer be returned from
  // here.
  m->thread = std::jthread([m](std::stop_token st) { m->loop(st); });
  return l;
}

bool Leader::WaitActive(std::stop_token stop) {
  std::unique_lock lock(impl_->mu);
  // Returns true for a term already running, even if `stop` has fired.
  return impl_->cv.wait(lock, stop, [&] { return impl_->state == State::kActive; });
}

std::stop_token Leader::Term() const {
  std::lock_guard lock(impl_->mu);
  return impl_->term.get_token();
}

void Leader::Rejoin() {
  {
    std::lock_guard lock(impl_->mu);
    // A call outside a lost term is dropped, so it cannot be saved up and skip the wait after a
    // later loss.
    if (impl_->state != State::kLost) return;
    impl_->rejoin = true;
  }
  impl_->cv.notify_all();
}

// The join waits for finish, so the leadership has been given up, as far as the server could be
// reached, when this returns.
void Leader::Release() {
  if (!impl_->thread.joinable()) return;
  impl_->thread.request_stop();
  impl_->thread.join();
}

bool Leader::StandbyWaiting() const {
  // The value is as old as the last successful prove.
  std::lock_guard lock(impl_->mu);
  return impl_->standbyWaiting;
}

LeaderRole Leader::Role() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == State::kActive ? LeaderRole::kActive : LeaderRole::kStandby;
}

}  // namespace teambridge::platform::pg
