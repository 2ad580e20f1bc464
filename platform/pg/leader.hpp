// Leadership of an HA group through PostgreSQL: at most one replica of the group is active at any
// moment, and a standby becomes active within seconds of the active one going away.
//
// The leadership is a session advisory lock, held on a connection of the leader's own (never the
// pool's). The server lets it go as soon as that session ends: at once when the process dies, and
// after `sessionIdle` of silence (idle_session_timeout) when the process is frozen or cut off. A
// successful statement on that session proves the lock was held when the statement ran; the
// process fence (platform/core/fence.hpp) stays open for `proofBound` after the start of the last
// such proof. A replica that takes the lock from a holder that did not give it up cleanly waits
// `grace` (> proofBound) before acting, so that the old holder's fence has shut by then, whatever
// became of it. docs/architecture.md has the whole argument.
//
// Thread safety: every member may be called from any thread; the election runs on a thread of
// its own. Failure: Start fails when the first connection cannot be made or the server lacks
// idle_session_timeout (PostgreSQL 14 or later); afterwards a lost connection only makes the
// replica a standby (its fence shut) until it can take the leadership again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/fence.hpp"

namespace teambridge::platform::pg {

struct LeaderTimings {
  std::chrono::milliseconds renewEvery{1000};      // the active replica's proof
  std::chrono::milliseconds proofBound{4000};      // the fence's life after a proof started
  std::chrono::milliseconds sessionIdle{4000};     // the server ends a silent session after this
  std::chrono::milliseconds grace{5000};           // after an unclean takeover, before acting
  std::chrono::milliseconds lockWait{1000};        // one standby try waits this long for the lock
  std::chrono::milliseconds statementLimit{2000};  // one election statement, reply included
  std::chrono::milliseconds standbyFresh{5000};    // a standby seen this recently is waiting
  std::chrono::milliseconds reconnectWait{1000};   // after a failed connection
};

enum class LeaderRole { kStandby, kActive };

struct LeaderOptions {
  std::string group;    // HA_GROUP
  std::string replica;  // unique for this process
  LeaderTimings timings = {};
  Fence* fence = nullptr;  // null: Fence::Process()
  // Every change of role, with why, on the election thread; must not block.
  std::function<void(LeaderRole, const std::string& why)> onChange;
  // Whether the database can be reached, after each change.
  std::function<void(bool reachable)> onReachable;
};

class Leader {
 public:
  // Connects once (the fence shut meanwhile) and starts the election thread as a standby.
  static Result<std::unique_ptr<Leader>> Start(const std::string& connString, LeaderOptions opts);
  // Release().
  ~Leader();
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;

  // Until this replica is active (true) or `stop` fires (false).
  bool WaitActive(std::stop_token stop);
  // Fires when the present term ends: the proof lapsed, or Release. After WaitActive.
  std::stop_token Term() const;
  // After a term was lost, once everything of it has stopped: stand by and try again.
  void Rejoin();
  // The planned stop: ends the term (the fence shut first), gives the leadership up cleanly so
  // that a standby acts at once, leaves the group and ends the thread. Idempotent.
  void Release();
  // At the last proof, another replica of the group was standing by.
  bool StandbyWaiting() const;
  LeaderRole Role() const;

 private:
  struct Impl;
  explicit Leader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::platform::pg
