// One HTTP exchange over a plain socket: the request as given, the answer read up to its
// Content-Length (or the end of the connection), within a few seconds. Beast's response parser
// trips g++ 12's uninitialised-use warning under the sanitizers, and these tests need no more
// than the status and the body.
#pragma once

#include <poll.h>
#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

namespace teambridge::testsupport {

struct RawAnswer {
  int status = 0;  // 0: no readable answer
  std::string body;
};

inline RawAnswer RawExchange(const std::string& port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(sock, resolver.resolve("127.0.0.1", port));
  boost::system::error_code ec;
  // A server that refuses a body may answer before it has read all of it.
  asio::write(sock, asio::buffer(request), ec);
  std::string in;
  std::size_t head = std::string::npos;
  std::size_t want = std::string::npos;  // the whole answer's size, once known
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (want == std::string::npos || in.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
    if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
      for (std::size_t at = in.find("\r\n"); at < head; at = in.find("\r\n", at + 2)) {
        static constexpr char kLength[] = "content-length:";
        if (::strncasecmp(in.c_str() + at + 2, kLength, sizeof kLength - 1) == 0) {
          want = head + 4 + std::stoul(in.substr(at + 2 + sizeof kLength - 1));
        }
      }
    }
  }
  RawAnswer a;
  if (in.starts_with("HTTP/1.") && in.size() > 12 && head != std::string::npos) {
    a.status = std::stoi(in.substr(9, 3));
    a.body = in.substr(head + 4);
  }
  return a;
}

}  // namespace teambridge::testsupport
