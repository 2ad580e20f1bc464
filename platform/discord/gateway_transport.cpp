#include "platform/discord/gateway_transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <utility>

namespace teambridge::platform::discord::gateway_transport {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct Transport::Impl {
  Impl(net::io_context& ioc, ssl::context* ctx) : resolver(ioc), plain(ioc) {
    if (ctx != nullptr) tls.emplace(ioc, *ctx);
  }

  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

  tcp::resolver resolver;
  tcp::socket plain;                            // without TLS
  std::optional<ssl::stream<tcp::socket>> tls;  // with TLS: owns its socket
  const char* step = "";
};

Transport::Transport(net::io_context& ioc, ssl::context* tls)
    : impl_(std::make_unique<Impl>(ioc, tls)) {}
Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

Transport::executor_type Transport::get_executor() const noexcept {
  return impl_->plain.get_executor();
}

const char* Transport::Step() const { return impl_->step; }

void Transport::AsyncOpen(const std::string& host, const std::string& port, Handler h) {
  Impl* m = impl_.get();
  m->step = "resolve";
  m->resolver.async_resolve(
      host, port,
      [m, host, h = std::move(h)](ErrorCode ec, tcp::resolver::results_type results) mutable {
        if (ec) return std::move(h)(ec);
        m->step = "connect";
        net::async_connect(m->socket(), results,
                           [m, host, h = std::move(h)](ErrorCode ec, const tcp::endpoint&) mutable {
                             if (ec || !m->tls) return std::move(h)(ec);
                             m->step = "TLS handshake";
                             if (!SSL_set_tlsext_host_name(m->tls->native_handle(), host.c_str()))
                               return std::move(h)(net::error::invalid_argument);
                             m->tls->set_verify_callback(ssl::host_name_verification(host));
                             m->tls->async_handshake(ssl::stream_base::client, std::move(h));
                           });
      });
}

void Transport::Cancel() {
  ErrorCode ec;
  impl_->resolver.cancel();
  impl_->socket().close(ec);
}

void Transport::readSome(net::mutable_buffer b, IOHandler h) {
  if (impl_->tls)
    impl_->tls->async_read_some(b, std::move(h));
  else
    impl_->plain.async_read_some(b, std::move(h));
}

void Transport::writeSome(net::const_buffer b, IOHandler h) {
  if (impl_->tls)
    impl_->tls->async_write_some(b, std::move(h));
  else
    impl_->plain.async_write_some(b, std::move(h));
}

void teardown(boost::beast::role_type, Transport& t, ErrorCode& ec) {
  t.Cancel();
  ec = {};
}

void asyncTeardown(Transport& t, Handler h) {
  t.Cancel();
  net::post(t.get_executor(), [h = std::move(h)]() mutable { std::move(h)(ErrorCode()); });
}

void beast_close_socket(Transport& t) { t.Cancel(); }

}  // namespace teambridge::platform::discord::gateway_transport
