// One HTTP exchange over a plain socket: the request as given, the answer read to the end of the
// connection. Beast's response parser trips g++ 12's uninitialised-use warning under the
// sanitizers, and these tests need no more than the status and the body.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace teambridge::sandbox::testing {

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
  asio::read(sock, asio::dynamic_buffer(in), ec);  // to the end of the connection
  RawAnswer a;
  auto head = in.find("\r\n\r\n");
  if (in.starts_with("HTTP/1.") && in.size() > 12 && head != std::string::npos) {
    a.status = std::stoi(in.substr(9, 3));
    a.body = in.substr(head + 4);
  }
  return a;
}

}  // namespace teambridge::sandbox::testing
