#include "platform/telegram/poller.hpp"

#include <algorithm>
#include <limits>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"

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

int64_t Poller::Offset() const {
  std::lock_guard lock(mu);
  return offsetLocked();
}

int64_t Poller::offsetLocked() const { return running.empty() ? next : *running.begin(); }

bool Poller::take(int64_t id) {
  std::lock_guard lock(mu);
  if (id < confirmed || !taken.insert(id).second) return false;
  next = std::max(next, id == std::numeric_limits<int64_t>::max() ? id : id + 1);
  return true;
}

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
    const int64_t asked = Offset();
    auto res = bot->GetUpdates(asked, opts.pollTimeoutSeconds, opts.limit, httpTimeout, stop);
    if (!res) {
      if (stop.stop_requested()) break;
      pollFailed(stop, res.error(), conflictLogged);
      continue;
    }
    metrics::TelegramPoll(true);
    {
      std::lock_guard lock(mu);
      confirmed = std::max(confirmed, asked);
      taken.erase(taken.begin(), taken.lower_bound(confirmed));
    }
    conflictLogged = false;
    // A batch that came in as the stop arrived is left alone: it is fetched again after a
    // restart rather than started now.
    if (stop.stop_requested()) break;

    const bool unconfirmable = takeBatch(stop, *res);
    std::unique_lock lock(mu);
    // Once nothing runs, the offset passes every update taken: nothing comes twice. Only
    // unreadable elements without an id, which no offset can pass, make the poll wait longer.
    cv.wait_for(lock, stop, opts.heldPollWait, [&] { return live == 0; });
    if (live == 0 && unconfirmable) {
      lock.unlock();
      pause(stop, opts.retryWait);
    }
  }

  waitHandlers();
  confirm();
  return std::nullopt;
}

void Poller::pollFailed(std::stop_token stop, const Error& e, bool& conflictLogged) {
  metrics::TelegramPoll(false);
  // Another poller or a webhook holding the token stops all updates; say so once, not at
  // every poll.
  if (e.status == kConflict && !conflictLogged) {
    log::Printf("telegram poller: {}; retrying until the token is free", e.message);
    conflictLogged = true;
  }
  pause(stop, e.retryAfter.count() > 0 ? e.retryAfter : opts.retryWait);
}

bool Poller::takeBatch(std::stop_token stop, UpdateBatch& batch) {
  std::set<std::string> anon;
  for (size_t i = 0; i < batch.malformed.size(); ++i) {
    const Error& e = batch.malformed[i];
    const auto id = i < batch.malformedIds.size() ? batch.malformedIds[i] : std::nullopt;
    // Logged once: an element comes back with every poll until the offset passes it.
    if (id ? !take(*id) : (!anon.insert(e.message).second || anonymous.contains(e.message))) {
      continue;
    }
    log::Printf("telegram poller: skipped an update that cannot be read: {}", e.message);
  }
  // Elements without a readable id cannot be confirmed and come back with every poll.
  const bool unconfirmable = !anon.empty();
  anonymous = std::move(anon);
  for (Update& u : batch.updates) {
    if (!take(u.updateId)) continue;
    if (u.message) dispatch(stop, std::move(u));
  }
  return unconfirmable;
}

void Poller::dispatch(std::stop_token stop, Update u) {
  const int64_t id = u.updateId;
  {
    std::lock_guard lock(mu);
    running.insert(id);
    ++live;
  }
  // Blocks while the pool's queue is full, so a flood slows the polling down.
  const bool queued = pool.Submit(
      [this, stop, id, ev = Event{std::move(u), me, bot}] {
        // A replica that cannot prove it leads leaves the update to the one that does: never
        // handled here, it is never confirmed by this poller.
        const bool acting = Fence::Process().Open();
        // The poller drops a handler's error: handlers answer the user themselves.
        RouteResult r = acting ? router->Route(stop, ev) : RouteResult{};
        std::lock_guard lock(mu);
        // A handler that the stop cut short has not handled its update: it stays unconfirmed and
        // comes again after the restart.
        if (acting && !(r.err && r.err->Is(ErrorKind::kCancelled) && stop.stop_requested())) {
          running.erase(id);
        }
        --live;
        // Notified under the lock: once nothing runs the poller may be gone.
        cv.notify_all();
      },
      stop);
  if (!queued) {
    if (!stop.stop_requested()) {
      log::Print("telegram poller: an update waits: no worker thread could be had");
    }
    // Left unconfirmed, and no longer taken, so that a later poll hands it over again.
    {
      std::lock_guard lock(mu);
      taken.erase(id);
      --live;
      cv.notify_all();
    }
    pause(stop, opts.retryWait);
  }
}

void Poller::waitHandlers() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return live == 0; });
}

void Poller::confirm() {
  const int64_t offset = Offset();
  if (offset <= confirmed) return;
  // An offset above an update's id confirms it, so a restart does not handle it again.
  auto res = bot->GetUpdates(offset, 0, 1, opts.confirmTimeout);
  if (!res) {
    log::Printf("telegram poller: unable to confirm the handled updates: {}", res.error().message);
    return;
  }
  confirmed = offset;
}

}  // namespace teambridge::platform::telegram
