// The process's signal context: SIGINT and SIGTERM are blocked in every thread and taken by one
// signal thread, which fans them out. SIGTERM cancels every live SignalContext's stop token; SIGINT
// cancels them too and wakes every interrupt waiter. (SIGKILL cannot be caught.)
//
// Interrupt waiters subscribe first and wait later, so an interrupt that arrives in between is not
// lost:
//   auto sub = signals::SubscribeInterrupt();
//   ... open the session ...
//   sub.Wait();  // returns at once if SIGINT came after SubscribeInterrupt
//
// Thread safety: everything here may be used from any thread; a SignalContext must be created on
// the main thread before any other thread starts, so that every later thread inherits the mask.
// Failure: when the signal thread cannot be set up the signals keep their default action and the
// reason is logged; the stop token then only fires through the test hooks or the release.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace teambridge::platform::signals {

class InterruptSubscription {
 public:
  // Blocks until an interrupt has arrived since the subscription was made.
  void Wait() const;
  // As Wait, for at most `d`; false when the time ran out.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Whether an interrupt has arrived since the subscription was made.
  bool Interrupted() const;
  // As Wait, but also returns (false) once `wake` is stopped, so that a waiter needs no polling
  // to notice other reasons to end.
  bool WaitOrStop(std::stop_token wake) const;

 private:
  friend InterruptSubscription SubscribeInterrupt();
  explicit InterruptSubscription(uint64_t seen) : seen_(seen) {}
  uint64_t seen_;
};

// Starts counting interrupts for one waiter.
InterruptSubscription SubscribeInterrupt();

// Blocks until the next interrupt after the call.
void WaitForInterrupt();

class SignalContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later) and
  // starts the signal thread.
  SignalContext();
  // The release: cancels the token, stops the signal thread and restores the calling thread's
  // signal mask, so the default actions apply again.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled on SIGINT, SIGTERM or the release.
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  void loop();

  std::stop_source stop_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  bool restoreMask_ = false;
  sigset_t oldMask_{};
  std::thread thread_;
};

// Test hooks: act exactly as if the signal had arrived, without a real signal.
void SimulateInterrupt();
void SimulateTerminate();

}  // namespace teambridge::platform::signals
