// The gateway's session, which outlives its connections: the session id, the last sequence
// number, the held event of back-pressure, the resume address, the back-off and identify limits,
// and the plan of the next connection (resume where a session exists, else IDENTIFY when the
// limits allow). One connection at a time runs through the ConnBase interface
// (gateway_connection); the public Gateway (gateway.cpp) starts and stops the I/O thread around
// this core.
//
// Thread safety: everything but the block under `mu` is touched on the I/O thread only; `mu`
// guards what the callers' threads read (started, stopped, failure, ready).
// Failure: a fatal stop ends in finish() with the error that Wait returns; nothing throws.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/discord/gateway.hpp"
#include "platform/discord/gateway_address.hpp"

namespace teambridge::platform::discord::gateway_detail {

using Clock = std::chrono::steady_clock;

// How one connection ended, for the core to plan the next.
struct Outcome {
  bool connected = false;  // the WebSocket handshake completed
  bool succeeded = false;  // READY or RESUMED arrived
  MaybeError fatal;
  std::string reason;  // why the connection ended, for the log
  std::chrono::milliseconds minDelay{0};
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Runs the connection; `done` is called once, on the I/O thread, when it has ended.
  virtual void Start(std::function<void()> done) = 0;
  virtual void RequestClose(uint16_t code) = 0;
  // Reads on after a pause for back-pressure.
  virtual void Unpark() = 0;
  Outcome out;
};

class Core {
 public:
  explicit Core(GatewayOptions o);

  // The TLS context, made on first use; a resume address may ask for TLS when the first did not.
  boost::asio::ssl::context* tlsContext();

  double jitter();
  std::chrono::milliseconds invalidSessionDelay();
  // Forgets the session: the next connection identifies afresh.
  void dropSession();

  std::string identifyFrame();
  std::string resumeFrame() const;
  std::string heartbeatFrame() const;

  // A READY's data: the new session, its resume address, and the callers' copy.
  void onReady(const nlohmann::json& d);
  // Stops for good, with the fatal error or none; the first call counts.
  void finish(MaybeError err);
  void join();

  // Offers an event to onDispatch; false: refused, to be held.
  bool offer(GatewayEvent& ev) { return !opts.onDispatch || opts.onDispatch(ev); }
  // Offers the held event again; once taken, the connection reads on.
  void resumeReading();
  // The next connection.
  void step();

  GatewayOptions opts;
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ssl::context> tls;
  GatewayAddress base;
  MaybeError setupError;
  boost::asio::steady_timer waitTimer{ioc};
  std::thread thread;
  std::mutex joinMu;
  std::mt19937_64 rng;

  // I/O thread only.
  std::string sessionID;
  std::optional<GatewayAddress> resumeAddr;
  bool resumeAddrFailed = false;
  int64_t seq = 0;  // last sequence number received in this session
  int attempt = 0;  // reconnects since the last success
  bool first = true;
  bool stopping = false;
  std::deque<Clock::time_point> identifies;
  std::shared_ptr<ConnBase> active;
  bool viaResumeAddr = false;
  // The event onDispatch refused; reading waits until it is taken. Its sequence number is not
  // confirmed, so a resume of its session brings it again.
  std::optional<GatewayEvent> held;
  bool heldInSession = false;  // it belongs to the current session

  // Shared with the callers' threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool readyOnce = false;
  bool stopped = false;
  bool closeCalled = false;
  MaybeError failure;
  GatewayReady ready;

 private:
  MaybeError makeTLS();
  double random01();
  std::chrono::milliseconds backoff();
  // How long the next IDENTIFY must wait for the documented limits.
  std::chrono::milliseconds identifyDelay();
  // Runs `f` after `d`, or at once when `d` is not positive; a Close cuts the wait short.
  void after(std::chrono::milliseconds d, std::function<void()> f);
  void connect(bool resume);
  // The active connection has ended: stop, or plan the next one.
  void ended();
};

}  // namespace teambridge::platform::discord::gateway_detail
