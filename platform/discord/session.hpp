// The bot session: the REST client, the gateway connection and the worker pools the events run on.
//
// Handlers subscribe by event before Open. Each INTERACTION_CREATE becomes one task on the
// interactions' pool, each THREAD_CREATE one on the posts' pool (so neither kind's flood delays
// the other), decoded into its record there; the gateway thread only queues it, so a slow
// handler delays neither heartbeats nor other events. A pool grows a thread for each blocked
// handler up to its bound, so a new event never waits behind a blocked one before that.
//
// When `firstAnswer` is set, an interaction's first answer (the working notice, a deferral) is
// sent before its task is queued, by answer threads of the session's own that run nothing else:
// however many handlers wait on a spent bucket, a slow service or the database, the user sees the
// answer within Discord's 3 s. The handlers then find `Interaction::answered` set.
//
// Under a flood a pool's queue fills. An interaction that finds it full is dropped, as is one
// that waited past `interactionBudget` when its thread comes (Discord takes the first answer only
// within 3 s): neither runs any handler code. Drops are logged as one summary line a second at
// most. A thread create is never dropped: one that finds the posts' queue full goes to the
// overflow handlers (OnThreadOverflow) on the gateway thread, and the gateway reads on; without
// one, the gateway stops reading until half the posts' queue is free (heartbeats go on), and a
// resume meanwhile brings the unread events again. A full interactions' queue never stops it.
//
// The session also keeps the guild members it learns of (Members), fed by every dispatch.
//
//   Session s(token);
//   s.OnInteractionCreate([&](Session& s, const Interaction& i) { router.Serve(s, i); });
//   if (auto err = s.Open()) return Wrapf(*err, "cannot open the session: {}");
//   ...
//   s.Close();
//
// Thread safety: subscribe before Open; then REST, BotUser, ApplicationID, Wait and Close may be
// used from any thread. Close waits for running handlers, so a handler must not call it.
// Failure: nothing throws; Open returns why the gateway could not be reached or refused the bot, a
// fatal stop later goes to `onFatal` and Wait. An event that does not decode is logged and dropped.
// Events that the gateway has not read when Close ends the session are not handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/discord/gateway.hpp"
#include "platform/discord/members.hpp"
#include "platform/discord/rest.hpp"
#include "platform/discord/state.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::platform::discord {

struct SessionOptions {
  // Handler threads: each blocked handler holds one; the queue takes events once all are busy.
  WorkerPoolOptions pool{.maxThreads = 512,
                         .minThreads = 2,
                         .idleTimeout = std::chrono::seconds(30),
                         .maxQueued = 1024};
  // Threads and queue for THREAD_CREATE handlers, apart from the interactions'.
  WorkerPoolOptions posts{.maxThreads = 16,
                          .minThreads = 0,
                          .idleTimeout = std::chrono::seconds(30),
                          .maxQueued = 1024};
  MembersOptions members;
  // The longest an interaction may wait for a thread, counted from when the gateway read it;
  // Discord allows 3 s for the first answer, and the answer itself takes a round trip.
  std::chrono::milliseconds interactionBudget{2500};
  // The first answer to send for an interaction before its handlers are queued; nullopt: the
  // handlers answer themselves. Runs on an answer thread; must not block.
  std::function<std::optional<InteractionResponse>(const Interaction&)> firstAnswer;
  // The answer threads: each holds one first answer's callback request (an interaction route,
  // outside the global budget, its bucket the interaction's own), never a handler.
  WorkerPoolOptions answers{.maxThreads = 64,
                            .minThreads = 1,
                            .idleTimeout = std::chrono::seconds(30),
                            .maxQueued = 1024};
  // The gateway address; empty: what get-gateway-bot returns.
  std::string gatewayURL;
  RestOptions rest;
  // A REST client to use instead of one made from `rest`, so that other users of the bot's token
  // in the process share its rate limits; `sharedState` is the State it was made to keep (null:
  // the session's state learns from the gateway only).
  std::shared_ptr<Rest> sharedRest;
  std::shared_ptr<discord::State> sharedState;
  // Intents, back-off and time-outs; the token, the address and the callbacks are the session's.
  GatewayOptions gateway;
  std::chrono::milliseconds readyTimeout{30000};
  // A fatal stop after Open (for the log). Runs on the gateway thread; must not block.
  std::function<void(const Error&)> onFatal;
  // Tests only: runs on the gateway thread before each READY is told apart from Open's own, so
  // that a test can hold one back until Open has returned.
  std::function<void()> beforeReadyForTest;
};

class Session {
 public:
  using InteractionHandler = std::function<void(Session&, const Interaction&)>;
  using ThreadHandler = std::function<void(Session&, const Channel&)>;
  using ReadyHandler = std::function<void(Session&)>;

  // `token` is the bare bot token.
  explicit Session(std::string token, SessionOptions opts = {});
  ~Session();  // Close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Rest& REST() { return *rest_; }
  // The guild's channels and threads, fed by the gateway and by REST's replies.
  const discord::State& State() const { return *state_; }
  // The guild members the gateway and the lookups through it told of.
  discord::Members& Members() { return *members_; }

  void OnInteractionCreate(InteractionHandler h);
  void OnThreadCreate(ThreadHandler h);
  // A thread create that found the posts' queue full. Runs on the gateway thread: must not block.
  void OnThreadOverflow(ThreadHandler h);
  // After each READY that comes once Open has returned (a new session after one that could not
  // be resumed; not a RESUMED): Discord does not deliver again what happened while no session
  // existed. The handlers run on a thread of the session's, one run at a time; READYs that come
  // during a run make one more run after it.
  void OnReady(ReadyHandler h);

  // Connects and waits for READY. Fails when the gateway address cannot be had, the first
  // connection cannot be made, the gateway refuses the bot (bad token, disallowed intents), or no
  // READY comes within the time-out.
  MaybeError Open();
  // Closes the gateway with 1000 and waits for every running handler. Idempotent.
  void Close();
  // After Open: blocks until the gateway stops; returns the fatal error, none after Close.
  MaybeError Wait();

  // From READY.
  User BotUser() const;
  std::string ApplicationID() const;

 private:
  class DropReport;
  using Clock = std::chrono::steady_clock;

  // Open's steps: the address (the configured one, else Discord's, unless today's session starts
  // are used up), the gateway's options with this session's callbacks, and the bot's user and
  // application from the READY, after which the READY handlers' thread starts.
  Result<std::string> gatewayURL();
  GatewayOptions gatewayOptions(std::string url);
  MaybeError takeReady();

  // The gateway's dispatch callback, on its I/O thread: queues the event or refuses it.
  bool admit(GatewayEvent& ev);
  // First step of every post's task: once the posts' queue is half empty, the gateway reads on.
  void started();
  // A thread create the posts' queue had no room for, to the overflow handlers.
  void overflow(const GatewayEvent& ev);
  void handle(const GatewayEvent& ev);
  // On an answer thread: decodes the interaction, sends its first answer, queues its handlers.
  void answer(const GatewayEvent& ev, Clock::time_point received);
  void runInteraction(const Interaction& in);
  // Queues an interaction's handler work on the pool; it is dropped (and counted) when the queue is
  // full or when it starts later than the interaction budget after `received`.
  void queueInteractionWork(Clock::time_point received, std::function<void()> work);
  void readyLoop(std::stop_token stop);

  std::string token_;
  SessionOptions opts_;
  std::shared_ptr<discord::State> state_;
  std::shared_ptr<Rest> rest_;
  std::vector<InteractionHandler> onInteraction_;
  std::vector<ThreadHandler> onThread_;
  std::vector<ThreadHandler> onThreadOverflow_;
  std::vector<ReadyHandler> onReady_;
  std::unique_ptr<DropReport> drops_;
  std::unique_ptr<discord::Members> members_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<WorkerPool> posts_;
  std::unique_ptr<WorkerPool> answers_;  // null without firstAnswer
  std::unique_ptr<Gateway> gateway_;

  // The gateway holds a refused event until told there is room.
  std::mutex gateMu_;
  Gateway* reader_ = nullptr;
  bool readerWaits_ = false;

  // READYs after Open, for the ready thread.
  std::mutex readyMu_;
  std::condition_variable_any readyCv_;
  bool readyArmed_ = false;  // Open has returned and Close has not begun
  // Open's own READY was seen. Counted, not told by readyArmed_: the gateway releases Open before
  // it reports that READY, so Open may have returned by then.
  bool openReadySeen_ = false;
  bool readyClosed_ = false;
  int readyPending_ = 0;
  std::jthread readyThread_;

  mutable std::mutex mu_;
  bool opened_ = false;
  bool closed_ = false;
  User botUser_;
  std::string applicationID_;
};

}  // namespace teambridge::platform::discord
