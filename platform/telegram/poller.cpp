#include "platform/telegram/poller.hpp"

#include <algorithm>
#include <condition_variable>

#include "platform/core/log.hpp"

namespace teambridge::platform::telegram {
namespace {

constexpr int kConflict = 409;

// Sleeps for `d` or until a stop is requested, whichever comes first.
void pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

Poller::Poller(std::shared_ptr<const Bot> b, std::shared_ptr<const Router> r, WorkerPool& p,
               PollerOptions o)
    : bot(std::move(b)), router(std::move(r)), pool(p), opts(o) {}

MaybeError Poller::Run(std::stop_token stop) {
  auto self = bot->GetMe(stop);
  if (!self) return stop.stop_requested() ? MaybeError() : MaybeError(self.error());
  me = *self;
  // getUpdates is refused while a webhook is set.
  if (auto err = bot->DeleteWebhook(stop)) {
    return stop.stop_requested() ? MaybeError() : err;
  }

  const auto httpTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::seconds(std::max(opts.pollTimeoutSeconds, 0))) +
                           opts.httpSlack;
  bool conflictLogged = false;
  while (!stop.stop_requested()) {
    const int64_t asked = offset;
    auto res = bot->GetUpdates(asked, opts.pollTimeoutSeconds, opts.limit, httpTimeout, stop);
    if (!res) {
      if (stop.stop_requested()) break;
      const CallError& ce = res.error();
      // Another poller or a webhook holding the token stops all updates; say so once, not at
      // every poll.
      if (ce.err.status == kConflict && !conflictLogged) {
        log::Printf("telegram poller: {}; retrying until the token is free", ce.err.message);
        conflictLogged = true;
      }
      pause(stop, ce.retryAfter.count() > 0
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(ce.retryAfter)
                      : opts.retryWait);
      continue;
    }
    confirmed = asked;
    conflictLogged = false;
    // A batch that came in as the stop arrived is left unconfirmed: it is fetched again after a
    // restart rather than started now.
    if (stop.stop_requested()) break;

    UpdateBatch& batch = *res;
    for (const Error& e : batch.malformed) {
      log::Printf("telegram poller: skipped an update that cannot be read: {}", e.message);
    }
    for (Update& u : batch.updates) {
      if (u.message) dispatch(stop, std::move(u));
    }
    if (batch.nextOffset > offset) {
      offset = batch.nextOffset;
    } else if (!batch.updates.empty() || !batch.malformed.empty()) {
      // Updates without a readable id cannot be confirmed; do not ask again at once.
      pause(stop, opts.retryWait);
    }
  }

  waitHandlers();
  confirm();
  return std::nullopt;
}

void Poller::dispatch(std::stop_token stop, Update u) {
  {
    std::lock_guard lock(mu);
    ++running;
  }
  // Blocks while the pool's queue is full, so a flood slows the polling down.
  bool taken = pool.Submit([this, stop, ev = Event{std::move(u), me, bot}] {
    // The poller drops a handler's error: handlers answer the user themselves.
    (void)router->Route(stop, ev);
    std::lock_guard lock(mu);
    --running;
    // Notified under the lock: once `running` is 0 the poller may be gone.
    cv.notify_all();
  });
  if (!taken) {
    log::Print("telegram poller: an update was not handled: no worker thread could be had");
    std::lock_guard lock(mu);
    --running;
  }
}

void Poller::waitHandlers() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return running == 0; });
}

void Poller::confirm() {
  if (offset <= confirmed) return;
  // An offset above an update's id confirms it, so a restart does not handle it again.
  auto res = bot->GetUpdates(offset, 0, 1, opts.confirmTimeout);
  if (!res) {
    log::Printf("telegram poller: unable to confirm the handled updates: {}",
                res.error().err.message);
    return;
  }
  confirmed = offset;
}

}  // namespace teambridge::platform::telegram
