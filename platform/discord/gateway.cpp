// The public Gateway: starts the core's I/O thread at Open, waits for the first READY, and stops
// it at Close. The session lives in gateway_core, each connection in gateway_connection, the
// address reader in gateway_address.
#include "platform/discord/gateway.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/discord/gateway_core.hpp"

namespace teambridge::platform::discord {

namespace net = boost::asio;
using gateway_detail::Core;

struct Gateway::Impl {
  explicit Impl(GatewayOptions o) : core(std::move(o)) {}
  Core core;
};

Gateway::Gateway(GatewayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Gateway::~Gateway() { Close(); }

MaybeError Gateway::Open(std::chrono::milliseconds readyTimeout) {
  Core& c = impl_->core;
  {
    std::lock_guard lock(c.mu);
    if (c.started || c.closeCalled) return Error("the gateway was opened before");
    c.started = true;
    if (c.setupError) {
      c.stopped = true;
      c.failure = c.setupError;
      return c.setupError;
    }
  }
  // Posted before the thread starts, because run() returns at once when the context has no work.
  net::post(c.ioc, [&c] { c.step(); });
  c.thread = std::thread([&c] {
    // An exception leaving the thread function would end the process, so it becomes the gateway's
    // failure instead.
    try {
      c.ioc.run();
    } catch (const std::exception& e) {
      c.finish(Errorf("the discord gateway failed: {}", e.what()));
    }
  });

  std::unique_lock lock(c.mu);
  // A stop ends the wait as well, so its error is returned without waiting out the timeout.
  c.cv.wait_for(lock, readyTimeout, [&c] { return c.readyOnce || c.stopped; });
  if (c.readyOnce && !c.stopped) return std::nullopt;
  if (c.stopped) {
    MaybeError err = c.failure ? c.failure : MaybeError(Error("the gateway was closed"));
    lock.unlock();
    c.join();
    return err;
  }
  // Close locks mu itself, so this thread must let go of it first.
  lock.unlock();
  Close();
  return Errorf("no READY from the discord gateway within {} ms", readyTimeout.count());
}

void Gateway::Close() {
  Core& c = impl_->core;
  {
    std::lock_guard lock(c.mu);
    if (c.closeCalled) return;
    c.closeCalled = true;
    if (!c.started) {
      c.stopped = true;
      c.cv.notify_all();
      return;
    }
  }
  // Posted, so these fields change on the I/O thread, between its handlers, and not in the middle
  // of its work.
  net::post(c.ioc, [&c] {
    c.stopping = true;
    c.waitTimer.cancel();
    if (c.active) c.active->RequestClose(1000);
  });
  c.join();
  {
    std::lock_guard lock(c.mu);
    // Set here as well, so Wait returns even if the I/O thread ended without marking the stop
    // itself.
    c.stopped = true;
  }
  c.cv.notify_all();
}

MaybeError Gateway::Wait() {
  Core& c = impl_->core;
  std::unique_lock lock(c.mu);
  // A gateway that was never opened has nothing to wait for, so the call returns at once with no
  // failure.
  c.cv.wait(lock, [&c] { return c.stopped || !c.started; });
  return c.failure;
}

MaybeError Gateway::Failure() const {
  Core& c = impl_->core;
  std::lock_guard lock(c.mu);
  return c.failure;
}

void Gateway::ResumeReading() {
  Core& c = impl_->core;
  net::post(c.ioc, [&c] { c.resumeReading(); });
}

// Returns a copy made under the lock, so the caller's value stays as it was when a later READY
// arrives.
GatewayReady Gateway::Ready() const {
  Core& c = impl_->core;
  std::lock_guard lock(c.mu);
  return c.ready;
}

}  // namespace teambridge::platform::discord
