#include "tests/support/wait.hpp"

#include <latch>
#include <vector>

namespace teambridge::testsupport {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void Concurrently(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
}

bool Gate::Pass(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  ++arrived_;
  cv_.notify_all();
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

bool Gate::WaitArrived(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
}

int Gate::Arrived() {
  std::lock_guard lock(mu_);
  return arrived_;
}

int Gate::Held() {
  std::lock_guard lock(mu_);
  return open_ ? 0 : arrived_;
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

Deadline::Deadline(std::chrono::milliseconds limit)
    : timer_([this, limit](std::stop_token dropped) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, dropped, limit, [] { return false; });
        if (!dropped.stop_requested()) src_.request_stop();
      }) {}

Deadline::~Deadline() {
  timer_.request_stop();
  timer_.join();
}

}  // namespace teambridge::testsupport
