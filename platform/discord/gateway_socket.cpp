/*
 * Wraps a Beast WebSocket stream over the gateway transport behind plain callbacks, so that
 * callers need not include Beast's stream headers. AsyncOpen comes first and runs the transport's
 * own open and then the WebSocket handshake; reads, writes and the close follow on the same
 * stream. There is one input and one output buffer, so at most one read and one write may be
 * pending at a time, though a read and a write may overlap.
 */
#include "platform/discord/gateway_socket.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "platform/discord/gateway_transport.hpp"

namespace teambridge::platform::discord::gateway_socket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Socket::Impl {
  Impl(net::io_context& ioc, net::ssl::context* ctx) : ws(ioc, ctx), tls(ctx != nullptr) {}

  websocket::stream<gateway_transport::Transport> ws;
  beast::flat_buffer in;
  std::string out;  // the frame being written
  std::string host;
  std::string target;
  bool tls;
};

Socket::Socket(net::io_context& ioc, net::ssl::context* tls)
    : impl_(std::make_unique<Impl>(ioc, tls)) {}
Socket::~Socket() = default;

void Socket::AsyncOpen(const std::string& host, const std::string& port, const std::string& target,
                       const std::string& userAgent, std::chrono::milliseconds handshakeTimeout,
                       std::function<void(ErrorCode, const char*)> h) {
  // Handlers keep this raw pointer, so the Socket must outlive its pending operations. The
  // connection ensures it by holding a shared pointer to itself in the callbacks it passes.
  Impl* m = impl_.get();
  m->host = host;
  m->target = target;
  m->ws.next_layer().AsyncOpen(
      host, port, [m, port, userAgent, handshakeTimeout, h = std::move(h)](ErrorCode ec) mutable {
        if (ec) return h(ec, m->ws.next_layer().Step());
        // Has to be set before the handshake starts to bound it. There is no idle timeout and no
        // keep-alive ping, so a quiet connection is left to the caller's heartbeats.
        m->ws.set_option(websocket::stream_base::timeout{handshakeTimeout,
                                                         websocket::stream_base::none(), false});
        m->ws.set_option(
            websocket::stream_base::decorator([userAgent](websocket::request_type& req) {
              req.set(beast::http::field::user_agent, userAgent);
            }));
        bool defaultPort = port == (m->tls ? "443" : "80");
        std::string hostHeader = defaultPort ? m->host : m->host + ":" + port;
        m->ws.async_handshake(hostHeader, m->target,
                              [h = std::move(h)](ErrorCode ec) { h(ec, "WebSocket handshake"); });
      });
}

void Socket::SetProxy(const std::optional<Proxy>& p) { impl_->ws.next_layer().SetProxy(p); }

// Beast uses one timeout for both the opening and the closing handshake, so call this after the
// open has completed; it replaces the value set there.
void Socket::SetCloseTimeout(std::chrono::milliseconds t) {
  impl_->ws.set_option(websocket::stream_base::timeout{t, websocket::stream_base::none(), false});
}

// A message longer than this makes the read fail instead of growing the buffer further.
void Socket::SetReadLimit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

void Socket::AsyncRead(std::function<void(ErrorCode, std::string)> h) {
  Impl* m = impl_.get();
  m->ws.async_read(m->in, [m, h = std::move(h)](ErrorCode ec, std::size_t) {
    std::string text;
    if (!ec) text = beast::buffers_to_string(m->in.data());
    // Emptied after the copy and on errors too, since async_read appends and leftover bytes would
    // be put in front of the next message.
    m->in.consume(m->in.size());
    h(ec, std::move(text));
  });
}

// async_write does not copy its bytes, so they stay in `out` until the handler runs. A second call
// before then would overwrite the frame in flight.
void Socket::AsyncWrite(std::string text, std::function<void(ErrorCode)> h) {
  Impl* m = impl_.get();
  m->out = std::move(text);
  m->ws.text(true);
  m->ws.async_write(net::buffer(m->out), [h = std::move(h)](ErrorCode ec, std::size_t) { h(ec); });
}

// No further message may be written once this has begun.
void Socket::AsyncClose(uint16_t code, std::function<void(ErrorCode)> h) {
  impl_->ws.async_close(websocket::close_reason(code), std::move(h));
}

void Socket::Cancel() { impl_->ws.next_layer().Cancel(); }

// Tells a finished WebSocket close from a lost connection; CloseCode() is meaningful only in the
// first case.
bool Socket::ClosedByPeer(const ErrorCode& ec) { return ec == websocket::error::closed; }

uint16_t Socket::CloseCode() const { return static_cast<uint16_t>(impl_->ws.reason().code); }

}  // namespace teambridge::platform::discord::gateway_socket
