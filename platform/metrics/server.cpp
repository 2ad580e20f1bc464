/*
 * Runs a small HTTP server on one thread driving one io_context. One accept is pending at a time,
 * and its handler wraps the new socket in a Conn, which reads a request, answers from the health
 * state or the scrape, and closes. Open connections are counted in a Slots object they share with
 * the acceptor, so accepting pauses at the limit and resumes when one ends. No lock is needed
 * because other threads touch this state only before the thread starts or after it is joined.
 */
#include "platform/metrics/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <charconv>
#include <functional>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::metrics {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Set once for the read and again for the write, so a slow client can hold a slot for about twice
// this.
constexpr auto kClientTimeout = std::chrono::seconds(5);
// Applied to the header and to the body separately.
constexpr std::size_t kMaxRequest = 8 * 1024;
// A scraper and a health check need a handful; the rest wait in the listen queue, where they
// cost the process no file descriptor.
constexpr std::size_t kMaxConnections = 32;
// After an accept error that a retry cannot cure at once (no file descriptors, no memory).
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

// The count of open connections, shared with them so that the last one may end after the server.
struct Slots {
  std::size_t open = 0;
  bool waiting = false;         // the acceptor waits for a free slot
  std::function<void()> resume; // accepts again; cleared once the server stops
  // `waiting` is cleared before the call because resume() may find the limit reached and set it
  // again.
  void Release() {
    --open;
    if (waiting && resume) {
      waiting = false;
      resume();
    }
  }
};

bool outOfResources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

Result<tcp::endpoint> parseAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("METRICS_ADDR \"{}\" names no port", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The pointer test refuses trailing text such as "90x", and an empty port fails in from_chars.
  // Port 0 passes: the system then picks one, which Port() reports.
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Fail(Errorf("METRICS_ADDR \"{}\" has a bad port", addr));
  boost::system::error_code bad;
  // No name lookup happens here, so "localhost" is refused.
  auto ip = net::ip::make_address(host, bad);
  if (bad) return Fail(Errorf("METRICS_ADDR \"{}\" needs an IP address as its host", addr));
  return tcp::endpoint(ip, static_cast<uint16_t>(p));
}

// Serves one request and owns itself: the pending handler holds the shared_ptr, so when a handler
// ends without starting another operation, the object dies, the socket closes and the slot is
// freed.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, std::chrono::steady_clock::duration pollAge, std::shared_ptr<Slots> slots)
      : stream_(std::move(s)), pollAge_(pollAge), slots_(std::move(slots)) {
    ++slots_->open;
  }
  ~Conn() { slots_->Release(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Start() {
    parser_.header_limit(kMaxRequest);
    parser_.body_limit(kMaxRequest);
    // The deadline covers the whole read, so sending a byte now and then does not extend it.
    stream_.expires_after(kClientTimeout);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // On a time-out, an oversized request or a malformed one, nothing is sent;
                       // dropping the last reference closes the connection.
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
    // The query is cut off, so "/metrics?x=1" is served as "/metrics".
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
    // Derives the Content-Length from the body, so it has to follow the last change to it.
    res_.prepare_payload();
    stream_.expires_after(kClientTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  std::chrono::steady_clock::duration pollAge_;
  std::shared_ptr<Slots> slots_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  // A member rather than a local, since async_write refers to it until its handler runs.
  http::response<http::string_body> res_;
};

}  // namespace

// Everything below runs on the server's one thread.
struct Server::Impl {
  // Declared first and so destroyed last: the acceptor and the timer need it, and its destruction
  // drops the pending handlers and with them the remaining Conns.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer backoffTimer{ioc};
  std::chrono::steady_clock::duration pollAge{};
  std::chrono::milliseconds backoff{0};
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  uint16_t port = 0;
  std::thread thread;

  // Each call leaves one thing that continues the chain: a pending accept, or `waiting` set for
  // Release. After a resource error the timer takes that place. Calling it while one is
  // outstanding would start a second chain.
  void accept() {
    if (!acceptor.is_open()) return;
    if (slots->open >= kMaxConnections) {
      slots->waiting = true;
      return;
    }
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // Ends the run of failures, so the next one starts at the shortest wait and is logged
        // again.
        backoff = std::chrono::milliseconds(0);
        std::make_shared<Conn>(std::move(s), pollAge, slots)->Start();
        accept();
        return;
      }
      if (!outOfResources(ec)) {
        accept();  // the client gave up before it was taken: nothing to wait for
        return;
      }
      // Retrying at once would spin while the process has no descriptor to give.
      if (backoff.count() == 0) {
        log::Warn("metrics server cannot accept connections", {{"error", ec.message()}});
      }
      // From zero the waits run 50, 100, 200, 400, 800 and then 1000 ms, as 1600 is clamped.
      backoff = std::clamp(backoff * 2, kFirstBackoff, std::chrono::milliseconds(kMaxBackoff));
      backoffTimer.expires_after(backoff);
      backoffTimer.async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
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
  // Lets a restarted process bind while old connections on the port linger in TIME_WAIT.
  if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(*ep, ec);
  if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("unable to listen on METRICS_ADDR {}: {}", addr, ec.message()));
  m.port = m.acceptor.local_endpoint(ec).port();
  m.slots->resume = [&m] { m.accept(); };
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  m.accept();
  m.thread = std::thread([&m] { m.ioc.run(); });
  return s;
}

Server::~Server() {
  // Posted because the acceptor and timer belong to the server's thread. After a failed Start
  // there is no thread, and the handler is discarded unrun.
  net::post(impl_->ioc, [m = impl_.get()] {
    beast::error_code ignored;
    m->acceptor.close(ignored);
    m->backoffTimer.cancel();
    m->ioc.stop();
  });
  // After the join nothing else touches the slots, so resume can be cleared. It must be empty
  // before the io_context destroys leftover Conns, whose Release would otherwise call into a
  // destroyed acceptor.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Connections still open end with the io_context, after the acceptor is gone.
  impl_->slots->resume = nullptr;
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace teambridge::platform::metrics
