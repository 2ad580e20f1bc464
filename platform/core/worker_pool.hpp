// A pool of blocking worker threads that grows on demand and shrinks when idle, one task per event
// or update. Blocking work (database, HTTP, rate-limit waits) runs here, never on an I/O thread.
//
// A task is handed straight to an idle thread (the one idle the shortest time, so the others can
// retire); when none is idle a new thread is started, up to `maxThreads`; only when all of them are
// busy does the task wait in a FIFO queue of at most `maxQueued` tasks. So a task never waits
// behind a blocked one while the thread bound is not reached. A thread beyond `minThreads` that has
// had no task for `idleTimeout` ends.
//
//   WorkerPool pool({.maxThreads = 256, .maxQueued = 1024});
//   if (!pool.TrySubmit([ev] { handle(ev); })) dropped(ev);  // producer that must not block
//   pool.Submit([u] { route(u); });                          // producer that may wait for room
//
// Thread safety: every method may be called from any thread, also from a task. Wait and the
// destructor must not be called from a task of the same pool (they would wait for themselves), and
// the destructor must not run while another thread may still call Submit.
// Failure: Submit and TrySubmit return false, without running or keeping the task, when it was not
// queued: TrySubmit when the queue is full, Submit when its stop token fires while it waits for
// room; both when no thread can be had at all. A thread that cannot be started (the system is out
// of threads) is logged and the task waits for a running thread. An exception escaping a task is
// caught and logged; the thread goes on. The destructor stops taking tasks, lets the running and
// the queued ones finish and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace teambridge::platform {

struct WorkerPoolOptions {
  // Upper bound on threads; each blocked task holds one. At least 1.
  std::size_t maxThreads = 256;
  // Threads that stay when idle; started with the pool.
  std::size_t minThreads = 1;
  // An idle thread above minThreads ends after this long without a task.
  std::chrono::milliseconds idleTimeout{10000};
  // Tasks that may wait for a thread once all maxThreads are busy.
  std::size_t maxQueued = 1024;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions opts = {});
  // Up to `maxThreads` threads, the other options as default.
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; while the queue is full, blocks until there is room, `stop` is requested or
  // the pool is destroyed. True when the task was taken.
  bool Submit(std::function<void()> task, std::stop_token stop = {});
  // Queues the task unless the queue is full; never blocks. True when the task was taken.
  bool TrySubmit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void Wait();

  struct Stats {
    std::size_t threads = 0;      // running now, idle or busy
    std::size_t idle = 0;         // waiting for a task
    std::size_t queued = 0;       // tasks waiting for a thread
    std::size_t peakThreads = 0;  // most threads at once so far
    std::size_t refused = 0;      // tasks not taken, so far
  };
  Stats Snapshot() const;
  const WorkerPoolOptions& Options() const { return opts_; }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;  // handed over by a submitter
    std::thread thread;
  };
  using WorkerList = std::list<Worker>;

  enum class Taken { yes, full, noThread };
  Taken offer(std::function<void()>& task, std::unique_lock<std::mutex>& lock);
  // Both take the held lock. A task that is not taken is left in `task`/`first`.
  bool startWorker(std::function<void()>& first, std::unique_lock<std::mutex>& lock);
  void loop(WorkerList::iterator self);
  static void run(std::function<void()>& task);

  const WorkerPoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;  // a queued task was taken, or the pool stops
  std::condition_variable done_;      // nothing queued or running, or the last thread ended
  WorkerList workers_;
  std::vector<Worker*> idle_;  // the most recently idle last
  std::deque<std::function<void()>> queue_;
  std::size_t busy_ = 0;
  std::size_t starting_ = 0;  // started without a task, not yet idle
  std::size_t peak_ = 0;
  std::size_t refused_ = 0;
  bool stopping_ = false;
  bool startFailed_ = false;  // logged once until a start succeeds again
  // The last thread that ended, joined by the next one to end or by the destructor.
  std::thread ended_;
};

}  // namespace teambridge::platform
