#include "platform/core/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/core/log.hpp"

namespace teambridge::platform {
namespace {

// A pool without a thread would queue tasks that never run.
WorkerPoolOptions sane(WorkerPoolOptions o) {
  o.maxThreads = std::max<std::size_t>(o.maxThreads, 1);
  o.minThreads = std::min(o.minThreads, o.maxThreads);
  return o;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(sane(opts)) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < opts_.minThreads; ++i) {
    std::function<void()> none;
    if (!startWorker(none, lock)) break;
  }
}

WorkerPool::WorkerPool(std::size_t maxThreads)
    : WorkerPool(WorkerPoolOptions{.maxThreads = maxThreads}) {}

WorkerPool::~WorkerPool() {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    room_.notify_all();
    done_.wait(lock, [this] { return workers_.empty(); });
    last = std::move(ended_);
  }
  if (last.joinable()) last.join();
}

bool WorkerPool::Submit(std::function<void()> task, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    Taken t = offer(task, lock);
    if (t == Taken::yes) return true;
    if (t == Taken::noThread) break;
    bool room = room_.wait(lock, stop, [this] {
      // Not the thread count: a start that failed would be retried in a busy loop.
      return stopping_ || !idle_.empty() || queue_.size() < opts_.maxQueued;
    });
    if (!room) break;  // stop requested
  }
  ++refused_;
  return false;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!stopping_ && offer(task, lock) == Taken::yes) return true;
  ++refused_;
  return false;
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

WorkerPool::Stats WorkerPool::Snapshot() const {
  std::lock_guard lock(mu_);
  return Stats{.threads = workers_.size(),
               .idle = idle_.size(),
               .queued = queue_.size(),
               .peakThreads = peak_,
               .refused = refused_};
}

WorkerPool::Taken WorkerPool::offer(std::function<void()>& task,
                                    std::unique_lock<std::mutex>& lock) {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    ++busy_;
    w->wake.notify_one();
    return Taken::yes;
  }
  // A thread still starting takes the queue's head first.
  if (starting_ > queue_.size() && queue_.size() < opts_.maxQueued) {
    queue_.push_back(std::move(task));
    return Taken::yes;
  }
  if (workers_.size() < opts_.maxThreads) {
    if (startWorker(task, lock)) return Taken::yes;
    if (workers_.empty()) return Taken::noThread;
  }
  if (queue_.size() < opts_.maxQueued) {
    queue_.push_back(std::move(task));
    return Taken::yes;
  }
  return Taken::full;
}

// Under the lock, so the new thread finds its list entry complete when it first takes the lock.
bool WorkerPool::startWorker(std::function<void()>& first, std::unique_lock<std::mutex>&) {
  auto it = workers_.emplace(workers_.end());
  const bool hasTask = static_cast<bool>(first);
  it->task = std::move(first);
  try {
    it->thread = std::thread([this, it] { loop(it); });
  } catch (const std::system_error& e) {
    first = std::move(it->task);
    workers_.erase(it);
    if (!startFailed_) log::Printf("worker pool: unable to start a thread: {}", e.what());
    startFailed_ = true;
    return false;
  }
  startFailed_ = false;
  if (hasTask)
    ++busy_;
  else
    ++starting_;
  peak_ = std::max(peak_, workers_.size());
  return true;
}

void WorkerPool::loop(WorkerList::iterator self) {
  std::unique_lock lock(mu_);
  if (!self->task) --starting_;
  for (;;) {
    if (self->task) {
      std::function<void()> task = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      run(task);
      task = nullptr;  // captures are released outside the lock
      lock.lock();
      if (!queue_.empty()) {
        self->task = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        continue;
      }
      --busy_;
      if (busy_ == 0) done_.notify_all();
      // A submitter waiting for room can hand its task to this thread now.
      room_.notify_one();
      continue;
    }
    if (!queue_.empty()) {  // queued while this thread was starting
      self->task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      room_.notify_one();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&*self);
    auto woken = [&] { return self->task || stopping_; };
    bool got = true;
    if (workers_.size() > opts_.minThreads)
      got = self->wake.wait_for(lock, opts_.idleTimeout, woken);
    else
      self->wake.wait(lock, woken);
    if (self->task) continue;  // the submitter took this thread off the idle list
    idle_.erase(std::find(idle_.begin(), idle_.end(), &*self));
    if (stopping_) break;
    if (!got && workers_.size() > opts_.minThreads) break;
  }
  // A thread cannot join itself: it leaves its handle for the next one to end, and joins the one
  // before it, so at most one ended thread is left unjoined.
  std::thread before = std::move(ended_);
  ended_ = std::move(self->thread);
  workers_.erase(self);
  if (workers_.empty()) done_.notify_all();
  lock.unlock();
  if (before.joinable()) before.join();
}

void WorkerPool::run(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::Printf("task failed: {}", e.what());
  } catch (...) {
    log::Print("task failed");
  }
}

}  // namespace teambridge::platform
