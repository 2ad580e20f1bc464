#include "platform/signals/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/log.hpp"

namespace teambridge::platform::signals {
namespace {

// Process-wide: interrupt waiters do not know which SignalContext is live, or whether one is.
struct hub {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t interrupts = 0;
  std::vector<std::stop_source> contexts;
};

hub& theHub() {
  static hub h;
  return h;
}

void deliver(int sig) {
  auto& h = theHub();
  std::vector<std::stop_source> live;
  {
    std::lock_guard lock(h.mu);
    live = h.contexts;
  }
  // Outside the lock: stop callbacks run right here and may take locks of their own. Cancel
  // first, so that a woken interrupt waiter finds the context cancelled already.
  for (auto& s : live) s.request_stop();
  if (sig != SIGINT) return;
  {
    std::lock_guard lock(h.mu);
    ++h.interrupts;
  }
  h.cv.notify_all();
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InterruptSubscription::Wait() const {
  auto& h = theHub();
  std::unique_lock lock(h.mu);
  h.cv.wait(lock, [&] { return h.interrupts > seen_; });
}

bool InterruptSubscription::WaitFor(std::chrono::milliseconds d) const {
  auto& h = theHub();
  std::unique_lock lock(h.mu);
  return h.cv.wait_for(lock, d, [&] { return h.interrupts > seen_; });
}

bool InterruptSubscription::WaitOrStop(std::stop_token wake) const {
  auto& h = theHub();
  // Made before the lock is taken: it runs at once, in this thread, when `wake` is stopped already.
  // Taking the lock in it means the waiter is either asleep or has yet to test the predicate.
  std::stop_callback onWake(wake, [&h] {
    { std::lock_guard lock(h.mu); }
    h.cv.notify_all();
  });
  std::unique_lock lock(h.mu);
  h.cv.wait(lock, [&] { return h.interrupts > seen_ || wake.stop_requested(); });
  return h.interrupts > seen_;
}

bool InterruptSubscription::Interrupted() const {
  auto& h = theHub();
  std::lock_guard lock(h.mu);
  return h.interrupts > seen_;
}

InterruptSubscription SubscribeInterrupt() {
  auto& h = theHub();
  std::lock_guard lock(h.mu);
  return InterruptSubscription(h.interrupts);
}

void WaitForInterrupt() { SubscribeInterrupt().Wait(); }

void SimulateInterrupt() { deliver(SIGINT); }
void SimulateTerminate() { deliver(SIGTERM); }

SignalContext::SignalContext() {
  {
    auto& h = theHub();
    std::lock_guard lock(h.mu);
    h.contexts.push_back(stop_);
  }
  sigset_t set = handledSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &oldMask_); rc != 0) {
    log::Printf("signals: cannot block SIGINT and SIGTERM: {}", std::strerror(rc));
    return;
  }
  restoreMask_ = true;
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    log::Printf("signals: cannot watch SIGINT and SIGTERM: {}", std::strerror(errno));
  } else {
    try {
      thread_ = std::thread([this] { loop(); });
      return;
    } catch (const std::exception& e) {
      log::Printf("signals: cannot start the signal thread: {}", e.what());
    }
  }
  // Blocked signals that nobody reads would never act: give them their default action back.
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  signalFd_ = wakeFd_ = -1;
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  restoreMask_ = false;
}

SignalContext::~SignalContext() {
  stop_.request_stop();
  {
    auto& h = theHub();
    std::lock_guard lock(h.mu);
    std::erase(h.contexts, stop_);
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (restoreMask_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void SignalContext::loop() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Printf("signals: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      log::Print("signals: the signal descriptor failed");
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t r = ::read(signalFd_, &info, sizeof info);
      if (r == static_cast<ssize_t>(sizeof info)) deliver(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace teambridge::platform::signals
