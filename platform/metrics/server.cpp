#include "platform/metrics/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::metrics {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRequest = 8 * 1024;

Result<tcp::endpoint> parseAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("METRICS_ADDR \"{}\" names no port", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Fail(Errorf("METRICS_ADDR \"{}\" has a bad port", addr));
  boost::system::error_code bad;
  auto ip = net::ip::make_address(host, bad);
  if (bad) return Fail(Errorf("METRICS_ADDR \"{}\" needs an IP address as its host", addr));
  return tcp::endpoint(ip, static_cast<uint16_t>(p));
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, std::chrono::steady_clock::duration pollAge)
      : stream_(std::move(s)), pollAge_(pollAge) {}

  void Start() {
    parser_.header_limit(kMaxRequest);
    parser_.body_limit(kMaxRequest);
    stream_.expires_after(kClientTimeout);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    res_.version(req.version());
    res_.keep_alive(false);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res_.result(http::status::method_not_allowed);
      res_.body() = "GET only\n";
    } else if (target == "/healthz" || target == "/readyz") {
      HealthState h = target == "/healthz" ? Health(pollAge_) : Ready(pollAge_);
      res_.result(h.healthy ? http::status::ok : http::status::service_unavailable);
      res_.body() = h.reason + "\n";
    } else if (target == "/metrics") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res_.body() = Scrape();
    } else {
      res_.result(http::status::not_found);
      res_.body() = "not found\n";
    }
    res_.prepare_payload();
    stream_.expires_after(kClientTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  std::chrono::steady_clock::duration pollAge_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

struct Server::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::chrono::steady_clock::duration pollAge{};
  uint16_t port = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) std::make_shared<Conn>(std::move(s), pollAge)->Start();
      accept();
    });
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<Server>> Server::Start(const std::string& addr,
                                              std::chrono::steady_clock::duration pollAge) {
  auto ep = parseAddr(addr);
  if (!ep) return Fail(ep.error());
  std::unique_ptr<Server> s(new Server());
  Impl& m = *s->impl_;
  m.pollAge = pollAge;
  beast::error_code ec;
  m.acceptor.open(ep->protocol(), ec);
  if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(*ep, ec);
  if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("unable to listen on METRICS_ADDR {}: {}", addr, ec.message()));
  m.port = m.acceptor.local_endpoint(ec).port();
  m.accept();
  m.thread = std::thread([&m] { m.ioc.run(); });
  return s;
}

Server::~Server() {
  net::post(impl_->ioc, [m = impl_.get()] {
    beast::error_code ignored;
    m->acceptor.close(ignored);
    m->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace teambridge::platform::metrics
