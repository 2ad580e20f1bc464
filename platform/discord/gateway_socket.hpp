// The gateway's WebSocket (text frames over TCP or TLS) behind a small non-template interface, so
// the protocol code does not instantiate the WebSocket machinery.
//
// Thread safety: none; use it on its io_context's thread only. At most one read and one write or
// close may be pending at a time.
// Failure: every operation completes with an error code, and with the step that failed on open;
// nothing throws.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/discord/proxy.hpp"

namespace teambridge::platform::discord::gateway_socket {

using ErrorCode = boost::system::error_code;

class Socket {
 public:
  // `tls` null: plain ws. The context must outlive the socket.
  Socket(boost::asio::io_context& ioc, boost::asio::ssl::context* tls);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves, connects, does the TLS handshake where there is one, then the WebSocket handshake
  // for `target` with a `userAgent`. `handshakeTimeout` bounds the WebSocket handshake and, once
  // open, the closing one. `step` names what failed.
  void AsyncOpen(const std::string& host, const std::string& port, const std::string& target,
                 const std::string& userAgent, std::chrono::milliseconds handshakeTimeout,
                 std::function<void(ErrorCode, const char* step)> h);
  // Connections after this go through `p` (none: direct).
  void SetProxy(const std::optional<Proxy>& p);
  void SetCloseTimeout(std::chrono::milliseconds t);
  void SetReadLimit(std::size_t bytes);

  // One whole message.
  void AsyncRead(std::function<void(ErrorCode, std::string)> h);
  void AsyncWrite(std::string text, std::function<void(ErrorCode)> h);
  // Sends a close frame and waits for the peer's.
  void AsyncClose(uint16_t code, std::function<void(ErrorCode)> h);
  // Closes the socket at once; pending operations complete with an error.
  void Cancel();

  // After a read failed: whether the peer closed with a close frame, and its code.
  static bool ClosedByPeer(const ErrorCode& ec);
  uint16_t CloseCode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::platform::discord::gateway_socket
