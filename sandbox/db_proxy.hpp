// A TCP relay in front of the database on 127.0.0.1, so the sandbox can stop the database for the
// bot without touching the server: while stopped, the relay cuts every open connection and closes
// each new one at once, as a server that went away; started again, it relays as before.
//
// Thread safety: every method may be called from any thread. Failure: Start returns an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace teambridge::sandbox {

class DatabaseProxy {
 public:
  DatabaseProxy();
  ~DatabaseProxy();
  DatabaseProxy(const DatabaseProxy&) = delete;
  DatabaseProxy& operator=(const DatabaseProxy&) = delete;

  // Relays 127.0.0.1:<its own port> to 127.0.0.1:`target`; empty on success.
  std::string Start(uint16_t target);
  uint16_t Port() const;
  void SetStopped(bool stopped);
  int OpenConnections() const;
  void Stop();  // idempotent; the destructor calls it

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::sandbox
