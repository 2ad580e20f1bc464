// A fixed pool of worker threads running submitted tasks, one task per event or update. Blocking
// work (database, HTTP) runs here, never on an I/O thread.
//
// Thread safety: Submit may be called from any thread. Wait blocks until every submitted task has
// finished. The destructor waits for running and queued tasks, then joins the threads.
// Failure: an exception escaping a task is caught and logged; the worker goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace teambridge::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until the queue is empty and no task runs.
  void Wait();
  std::size_t Size() const { return threads_.size(); }

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace teambridge::platform
