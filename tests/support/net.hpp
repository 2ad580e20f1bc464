// Loopback ports that fail on purpose, for clients that must give up cleanly.
#pragma once

#include <string>

namespace teambridge::testsupport {

// A loopback port that is bound but never listens, so connections to it are refused. Holding the
// port keeps any other program from taking it while the test runs.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  const std::string& Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// "http://127.0.0.1:PORT" of one closed port held for the whole test program.
std::string RefusingURL();

// A loopback port free a moment ago, for a server the test starts on it.
std::string FreePort();

// A loopback port that completes the TCP handshake (the kernel does, from the listen backlog) and
// never says a word, as a hung server does.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  const std::string& Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace teambridge::testsupport
