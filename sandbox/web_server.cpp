#include "sandbox/web_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::size_t kMaxBody = 64 * 1024;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=') {
      return std::string(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::filesystem::path DefaultWebDir() {
  return std::filesystem::path(TEAMBRIDGE_SOURCE_DIR) / "sandbox" / "web";
}

// Connections served at once; the page itself needs a few (a browser opens up to six).
constexpr std::size_t kMaxWorkers = 32;

struct WebServer::Impl {
  World& world;
  std::filesystem::path webDir;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // The socket lives as long as its worker's entry, so Stop can cut it off without racing
  // the worker's own close.
  struct Worker {
    std::thread thread;
    std::shared_ptr<tcp::socket> sock;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };
  // A connection that has not finished by then is cut off, so a client that stalls (a browser's
  // spare connection) does not hold its thread.
  static constexpr std::chrono::seconds kConnectionLimit{10};
  std::list<Worker> workers;

  Impl(World& w, std::filesystem::path d) : world(w), webDir(std::move(d)) {}

  using Response = http::response<http::string_body>;

  Response reply(int status, std::string type, std::string body) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }
  Response error(int status, const std::string& text) {
    return reply(status, "application/json", json{{"error", text}}.dump());
  }

  // The Host header must name this server, so a rebound name of another site is refused.
  bool ownHost(std::string_view host) const {
    return host == "127.0.0.1:" + std::to_string(port) ||
           host == "localhost:" + std::to_string(port);
  }

  Response handle(const http::request<http::string_body>& req) {
    std::string_view host(req[http::field::host].data(), req[http::field::host].size());
    if (!ownHost(host)) return error(421, "unknown host");
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);

    if (req.method() == http::verb::get) {
      if (path == "/" || path.starts_with("/channels/")) {
        return reply(200, "text/html; charset=utf-8", readFile(webDir / "index.html"));
      }
      if (path == "/app.js" || path == "/markdown.js") {
        return reply(200, "text/javascript; charset=utf-8", readFile(webDir / path.substr(1)));
      }
      if (path == "/style.css") {
        return reply(200, "text/css; charset=utf-8", readFile(webDir / "style.css"));
      }
      if (path == "/favicon.ico" || path == "/favicon.svg") {
        return reply(200, "image/svg+xml", readFile(webDir / "favicon.svg"));
      }
      if (path == "/api/ops") {
        std::string since = queryValue(query, "since");
        int64_t n = 0;
        if (!since.empty()) {
          auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), n);
          if (ec != std::errc() || end != since.data() + since.size() || n < 0)
            return error(400, "bad since");
        }
        return reply(200, "application/json", world.Operator(n).dump());
      }
      if (path == "/api/state") {
        std::string channel = queryValue(query, "channel");
        if (!channel.empty() && !platform::discord::IsSnowflake(channel))
          return error(400, "bad channel id");
        return reply(200, "application/json", world.State(channel).dump());
      }
      return error(404, "not found");
    }
    if (req.method() != http::verb::post) return error(405, "method not allowed");
    // Writes come from this page only: JSON (which a form of another site cannot send without
    // asking first) and, where the browser says, this origin.
    std::string_view type(req[http::field::content_type].data(),
                          req[http::field::content_type].size());
    if (!type.starts_with("application/json")) return error(415, "send JSON");
    std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
    if (!origin.empty() && origin != "http://" + std::string(host)) {
      return error(403, "foreign origin");
    }
    json in = json::parse(req.body(), nullptr, false);
    if (in.is_discarded() || !in.is_object()) return error(400, "the body is no JSON object");
    World::Result r = std::unexpected(platform::Error("not found"));
    if (path == "/api/discord/command") {
      r = world.Command(in);
    } else if (path == "/api/discord/button") {
      r = world.Press(in);
    } else if (path == "/api/discord/post") {
      r = world.Post(in);
    } else if (path == "/api/discord/message") {
      r = world.Say(in);
    } else if (path == "/api/telegram/send") {
      r = world.Telegram(in);
    } else if (path == "/api/fault") {
      r = world.SetFault(in);
    } else {
      return error(404, "not found");
    }
    if (!r) return error(422, r.error().message);
    return reply(200, "application/json", r->dump());
  }

  void serve(tcp::socket& sock) {
    // A client that sends nothing ends its own read in time, even when no new connection comes
    // to make the accept loop cut it off.
    timeval tv{static_cast<time_t>(kConnectionLimit.count()), 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(16 * 1024);
    http::read(sock, buf, parser, ec);
    Response res;
    if (ec) {
      if (ec == http::error::end_of_stream) return;
      res = error(400, "unreadable request");
    } else {
      try {
        res = handle(parser.get());
      } catch (const std::exception& e) {
        platform::log::Printf("sandbox page: {}", e.what());
        res = error(500, "internal error");
      }
    }
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void refuseBusy(tcp::socket& sock) {
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Retry-After: 1\r\nConnection: close\r\nContent-Length: 17\r\n\r\n"
        "{\"error\":\"busy\"}\n";
    // Non-blocking: a client that reads nothing must not hold the accept loop.
    beast::error_code ec;
    sock.non_blocking(true, ec);
    ::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void acceptLoop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) {
        if (stopping) return;
        // Out of descriptors, say: give the running requests a moment to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard lock(mu);
      // Finished workers are joined as new ones come, so the list stays short.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
          continue;
        }
        if (std::chrono::steady_clock::now() - it->started > kConnectionLimit) {
          ::shutdown(it->sock->native_handle(), SHUT_RDWR);
        }
        ++it;
      }
      // At the cap a flood of connections gets a short refusal on this thread instead of a
      // thread and a descriptor each for as long as it stays.
      if (workers.size() >= kMaxWorkers) {
        refuseBusy(sock);
        continue;
      }
      Worker w;
      w.sock = std::make_shared<tcp::socket>(std::move(sock));
      w.thread = std::thread([this, done = w.done, s = w.sock] {
        serve(*s);
        done->store(true);
      });
      workers.push_back(std::move(w));
    }
  }
};

WebServer::WebServer(World& world, std::filesystem::path webDir)
    : impl_(std::make_unique<Impl>(world, std::move(webDir))) {}

WebServer::~WebServer() { Stop(); }

platform::MaybeError WebServer::Start(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return platform::Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
  return std::nullopt;
}

uint16_t WebServer::Port() const { return impl_->port; }
std::string WebServer::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void WebServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  // Wakes the blocking accept; the acceptor is closed only once its thread has left it.
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) {
    // A browser may hold a connection open without sending; its read ends now.
    if (!w.done->load()) ::shutdown(w.sock->native_handle(), SHUT_RDWR);
    w.thread.join();
  }
}

}  // namespace teambridge::sandbox
