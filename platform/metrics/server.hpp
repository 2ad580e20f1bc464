// The operator's window: GET /healthz (200 "ok", else 503 with the reason), GET /readyz (the
// same, but 503 "standby" on a standby replica) and GET /metrics (the Prometheus text format) on one listening address, served from a thread of its own.
//
// Thread safety: Start and the destructor from one thread; serving runs on the server's thread.
// Failure: Start returns an error for an address it cannot parse or bind; a client that sends
// nothing or too much is cut after a short time-out. At most a few dozen connections are open at
// once (the others wait in the listen queue, outside the process); when accept fails for want of
// descriptors or memory, the server waits a little longer after each failure, up to a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.hpp"

namespace teambridge::platform::metrics {

class Server {
 public:
  // `addr` is "host:port", "[v6]:port" or ":port" (every interface). The Telegram poller counts
  // as alive while its last poll is younger than `pollAge`.
  static Result<std::unique_ptr<Server>> Start(const std::string& addr,
                                               std::chrono::steady_clock::duration pollAge);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::platform::metrics
