// The long-polling loop: getMe and webhook removal first, then getUpdates with the next offset,
// each update routed on a task of the worker pool while the next batch is fetched.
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
#include <stop_token>

#include "platform/core/error.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/telegram/bot.hpp"
#include "platform/telegram/router.hpp"

namespace teambridge::platform::telegram {

struct PollerOptions {
  int pollTimeoutSeconds = 5;  // getUpdates' long-poll time-out
  int limit = 100;             // updates per call
  // The HTTP time-out of getUpdates: the poll time-out plus this, so a quiet poll never times out.
  std::chrono::milliseconds httpSlack{10000};
  std::chrono::milliseconds retryWait{5000};       // after a failed poll
  std::chrono::milliseconds confirmTimeout{5000};  // the offset confirmation at shutdown
};

class Poller {
 public:
  Poller(std::shared_ptr<const Bot> bot, std::shared_ptr<const Router> router, WorkerPool& pool,
         PollerOptions opts = {});

  // Polls until `stop` is requested; then stops fetching, waits for the handlers still running
  // and confirms the last offset. Returns the error of getMe or deleteWebhook, else null.
  MaybeError Run(std::stop_token stop);

  // The offset of the next getUpdates: highest update id received plus one.
  int64_t Offset() const { return offset; }

 private:
  void dispatch(std::stop_token stop, Update u);
  void waitHandlers();
  void confirm();

  std::shared_ptr<const Bot> bot;
  std::shared_ptr<const Router> router;
  WorkerPool& pool;
  PollerOptions opts;
  User me;
  int64_t offset = 0;
  int64_t confirmed = 0;  // the offset of the last getUpdates that the server answered

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

}  // namespace teambridge::platform::telegram
