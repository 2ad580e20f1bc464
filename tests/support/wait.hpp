// Waiting in tests without hanging them: polling for a condition, a gate that holds callers until
// the test opens it, and a stop token that fires by itself when a test has run too long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace teambridge::testsupport {

// Polls `pred` every `step` until it holds (true) or `limit` has passed (false).
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Runs `fn(i)` for every i below `n`, each on a thread of its own, all starting at once; returns
// when every one has returned.
void Concurrently(int n, const std::function<void(int)>& fn);

// Holds every caller of Pass until Open, counting them. Thread-safe.
class Gate {
 public:
  // Counts the caller in and waits until the gate opens; false when `limit` passed first.
  bool Pass(std::chrono::milliseconds limit = std::chrono::minutes(1));
  // A task that passes the gate.
  std::function<void()> Task() {
    return [this] { Pass(); };
  }
  // Waits until `n` callers have come to the gate; false when `limit` passed first.
  bool WaitArrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every caller that has come so far.
  int Arrived();
  // The callers held now: none once the gate is open.
  int Held();
  void Open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A stop token that fires by itself once `limit` has passed, so that a call that would wait for
// ever (a deadlock) returns cancelled and its test fails within the limit instead of at CTest's.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token Token() const { return src_.get_token(); }
  // The limit passed before the deadline was dropped.
  bool Passed() const { return src_.stop_requested(); }

 private:
  std::stop_source src_;
  std::jthread timer_;
};

}  // namespace teambridge::testsupport
