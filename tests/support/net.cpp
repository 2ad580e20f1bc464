/*
 * Gives tests loopback ports in different states: bound but not listening, so connections are
 * refused; listening but never accepted from; or merely free. boundSocket makes the socket for
 * each, and the two port classes close theirs when destroyed.
 */
#include "tests/support/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace teambridge::testsupport {
namespace {

// A TCP socket bound to an unused loopback port, listening when `listen` says so; the port number
// goes to `port`.
int boundSocket(bool listen, std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listen && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot " << (listen ? "listen on" : "bind") << " a loopback socket";
  }
  port = std::to_string(ntohs(a.sin_port));
  return fd;
}

}  // namespace

ClosedPort::ClosedPort() { fd_ = boundSocket(false, port_); }

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingURL() {
  // Static, so the port stays held, and refusing, until the process ends.
  static const ClosedPort port;
  return port.URL();
}

// The socket is closed again before returning, so nothing reserves the port for the caller.
std::string FreePort() {
  std::string port;
  ::close(boundSocket(false, port));
  return port;
}

SilentPort::SilentPort() { fd_ = boundSocket(true, port_); }

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace teambridge::testsupport
