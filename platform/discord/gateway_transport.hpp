// The byte stream under the gateway's WebSocket: TCP, with TLS for wss, behind one non-template
// type. Completion handlers are type-erased, so the WebSocket code is instantiated once and the
// TLS code is built here apart from it.
//
// Thread safety: none; use it on its executor only, like any Asio stream.
// Failure: operations complete with an error code; nothing throws.
#pragma once

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/discord/proxy.hpp"

namespace teambridge::platform::discord::gateway_transport {

using ErrorCode = boost::system::error_code;
using IOHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using Handler = boost::asio::any_completion_handler<void(ErrorCode)>;

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `tls` null: plain TCP. The context must outlive the transport.
  Transport(boost::asio::io_context& ioc, boost::asio::ssl::context* tls);
  ~Transport();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;

  executor_type get_executor() const noexcept;

  // Connections after this go through `p` (none: direct).
  void SetProxy(const std::optional<Proxy>& p);
  // Resolves, connects (through the proxy's tunnel when one is set) and, with TLS, does the
  // handshake with SNI and verifies the certificate for `host`. On failure, Step names what failed
  // ("resolve", "connect", "proxy 10.0.0.1:3128", "TLS handshake").
  void AsyncOpen(const std::string& host, const std::string& port, Handler h);
  const char* Step() const;  // valid until the next AsyncOpen
  // Closes the socket; pending operations complete with an error.
  void Cancel();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto h, boost::asio::mutable_buffer b) { readSome(b, IOHandler(std::move(h))); },
        token, first<boost::asio::mutable_buffer>(bufs));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto h, boost::asio::const_buffer b) { writeSome(b, IOHandler(std::move(h))); },
        token, gather(bufs));
  }

 private:
  // A frame comes as its header and its payload: written apart, the payload would be a second
  // segment that a small frame sends only once the peer has acknowledged the first. Up to this
  // many bytes of a sequence are copied into one buffer and written at once.
  static constexpr std::size_t kGatherMax = 16 * 1024;

  template <class Seq>
  boost::asio::const_buffer gather(const Seq& bufs) {
    auto head = first<boost::asio::const_buffer>(bufs);
    const std::size_t total = boost::asio::buffer_size(bufs);
    if (total == head.size() || head.size() >= kGatherMax) return head;
    auto staged = stage(std::min(total, kGatherMax));
    boost::asio::buffer_copy(staged, bufs);
    return staged;
  }
  // The transport's write buffer, `n` bytes; one write is in flight at a time.
  boost::asio::mutable_buffer stage(std::size_t n);

  // "Some" may be less than all: the first non-empty buffer of the sequence.
  template <class B, class Seq>
  static B first(const Seq& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  void readSome(boost::asio::mutable_buffer b, IOHandler h);
  void writeSome(boost::asio::const_buffer b, IOHandler h);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Found by argument-dependent lookup from the WebSocket stream: the end of a connection closes
// the socket; TLS close_notify is skipped, as the WebSocket closing handshake already ran.
void teardown(boost::beast::role_type, Transport& t, ErrorCode& ec);
void asyncTeardown(Transport& t, Handler h);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, Transport& t, TeardownHandler&& h) {
  asyncTeardown(t, Handler(std::forward<TeardownHandler>(h)));
}
void beast_close_socket(Transport& t);

}  // namespace teambridge::platform::discord::gateway_transport
