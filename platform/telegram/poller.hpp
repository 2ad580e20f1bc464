// The long-polling loop: getMe and webhook removal first, then getUpdates, each update routed on a
// task of the worker pool while the next batch is fetched.
//
// An update is confirmed (by the offset of a later getUpdates) only once its handler has finished,
// and only past a contiguous prefix of finished updates, so a crash loses nothing: what was not
// finished comes again after a restart, and handlers must bear a redelivery. Telegram forgets what
// lies below the offset asked, so the offset sent is the lowest update not finished, while the
// poller keeps the highest taken as well: an update handed back again, running or finished, is
// skipped without work.
//
// The next poll goes out once every update taken has finished, so it asks past all of them and
// nothing is fetched twice; a short handler holds it up by its own length and nothing more. While
// one runs longer, the poll goes out `heldPollWait` after the last, asking from that update; what
// comes back besides it is new. Telegram answers a repeat of the same offset within half a second
// with one update only, so that wait is longer.
//
// Thread safety: Run is called once, on a thread of its own; the router and the bot are shared
// with the handler tasks. Failure: Run returns an error only when it cannot start; later failed
// polls are retried for as long as the stop token lasts, and handler errors are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/telegram/bot.hpp"
#include "platform/telegram/router.hpp"

namespace teambridge::platform::telegram {

struct PollerOptions {
  int pollTimeoutSeconds = 5;  // getUpdates' long-poll time-out
  int limit = 100;             // updates per call; also the bound on updates handled at once
  // The HTTP time-out of getUpdates: the poll time-out plus this, so a quiet poll never times out.
  std::chrono::milliseconds httpSlack{10000};
  std::chrono::milliseconds retryWait{5000};       // after a failed poll
  std::chrono::milliseconds confirmTimeout{5000};  // the offset confirmation at shutdown
  // While a handler runs longer than this, the next poll asks again from its update.
  std::chrono::milliseconds heldPollWait{600};
};

class Poller {
 public:
  Poller(std::shared_ptr<const Bot> bot, std::shared_ptr<const Router> router, WorkerPool& pool,
         PollerOptions opts = {});

  // Polls until `stop` is requested; then stops fetching, waits for the handlers still running
  // and confirms what they finished. Returns the error of getMe or deleteWebhook, else null.
  MaybeError Run(std::stop_token stop);

  // The offset of the next getUpdates: the lowest update still being handled, or the highest
  // update taken plus one when none is.
  int64_t Offset() const;

 private:
  // Whether the update is new to this poller; marks it taken.
  bool take(int64_t id);
  // A failed poll: counted, a conflict logged once (`conflictLogged`), then the wait it asks for.
  void pollFailed(std::stop_token stop, const Error& e, bool& conflictLogged);
  // Logs the batch's unreadable elements once and hands its new updates to the pool; true when
  // some element has no readable id, so that no offset can confirm it.
  bool takeBatch(std::stop_token stop, UpdateBatch& batch);
  void dispatch(std::stop_token stop, Update u);
  void waitHandlers();
  void confirm();
  int64_t offsetLocked() const;

  std::shared_ptr<const Bot> bot;
  std::shared_ptr<const Router> router;
  WorkerPool& pool;
  PollerOptions opts;
  User me;
  int64_t confirmed = 0;  // the offset of the last getUpdates that the server answered

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::set<int64_t> taken;    // ids at or above `confirmed` that were taken (running or done)
  std::set<int64_t> running;  // ids not handled yet: their handler runs, or the stop cut it short
  int live = 0;               // handlers running
  int64_t next = 0;           // highest id taken plus one
  std::set<std::string> anonymous;  // malformed elements without an id in the last batch
};

}  // namespace teambridge::platform::telegram
