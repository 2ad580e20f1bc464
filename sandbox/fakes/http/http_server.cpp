/*
 * A blocking accept thread starts one thread per connection, and each of those loops over read,
 * record, answer and write until the client or a reply ends the connection. All shared state sits
 * in one struct behind a single mutex, and one condition variable wakes both tests waiting for
 * requests and replies waiting out a delay. Overrides, handlers and observers are copied under the
 * lock and called without it, so they may call back into the server's setters. Shutdown depends on
 * order: set the flag, wake and join the accept thread, then shut down and join the connections.
 */
#include "sandbox/fakes/http/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace teambridge::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// The size check must come first: this form of std::equal takes no end for the second range and
// would read past a shorter one.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values other than EOF,
           // which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  // A header sent with an empty value gives the same result, so callers cannot tell it from an
  // absent one.
  return {};
}

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::thread acceptThread;

  // Guards every field below, except that the condition variable needs no guard of its own.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<Reply> queue;
  Handler handler = [](const RecordedRequest&) { return Reply{404, {}, {}, {}, false}; };
  std::vector<RecordedRequest> requests;
  Override override_;
  Observer observer;
  // Source of the observer's ids. Clear leaves it and the connection count alone, so ids stay
  // unique for the server's lifetime.
  int64_t exchanges = 0;
  int accepted = 0;
  std::map<int, int> openFds;        // connection number -> native socket
  std::map<int, std::thread> conns;  // connection number -> its thread, until joined
  std::vector<int> ended;            // connections whose thread is done serving

  // Joins the threads of ended connections, so a long run of short connections does not keep
  // one stack per connection it ever had.
  void reap(std::unique_lock<std::mutex>& lock) {
    // The threads are moved out under the lock but joined without it, since every request being
    // served needs the mutex. The caller must treat guarded state as possibly changed on return.
    std::vector<std::thread> done;
    for (int id : ended) {
      done.push_back(std::move(conns[id]));
      conns.erase(id);
    }
    ended.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc);
      beast::error_code ec;
      acceptor.accept(s, ec);
      std::unique_lock lock(mu);
      // Tested before the error code, so the connection Stop makes to wake the accept is dropped
      // here and not served.
      if (stopping) return;
      if (ec) {
        // A lasting accept error, such as running out of descriptors, would otherwise spin this
        // loop. The pause is taken without the lock.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // As the real services: a reply written in parts does not wait for the client's
      // acknowledgement of the first part.
      s.set_option(tcp::no_delay(true), ec);
      reap(lock);
      // Stop may have set the flag while reap had the lock released.
      if (stopping) return;
      const int id = ++accepted;
      // The descriptor is noted before the socket moves into its thread, so that Stop can
      // interrupt a blocked read. The new thread cannot finish its own bookkeeping before both
      // maps are filled, because the lock is still held.
      openFds[id] = s.native_handle();
      conns[id] =
          std::thread([this, id, sock = std::move(s)]() mutable { serve(std::move(sock), id); });
    }
  }

  // Picks the reply in the order override, scripted queue, handler. A request that the override
  // answers, or on which it throws, leaves the queue untouched for the next one.
  Reply answer(const RecordedRequest& rec) {
    Handler h;
    Override o;
    {
      std::lock_guard lock(mu);
      o = override_;
    }
    if (o) {
      try {
        if (auto r = o(rec)) return std::move(*r);
      } catch (const std::exception& e) {
        return Reply{500, {{"Content-Type", "text/plain"}}, e.what(), {}, false};
      }
    }
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    try {
      return h(rec);
    } catch (const std::exception& e) {
      return Reply{500, {{"Content-Type", "text/plain"}}, e.what(), {}, false};
    }
  }

  void serve(tcp::socket s, int id) {
    // Lives across requests because a read may take in bytes of the next one. The parser is made
    // anew each time, as it can parse just one message.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 64 << 20 is 67108864 bytes, or 64 MiB. A larger body is a read error: the connection ends
      // and nothing is recorded.
      parser.body_limit(64u << 20);
      beast::error_code ec;
      bhttp::read(s, buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // For "/a?b=1" the mark is at 2, giving path "/a" and query "b=1". Without a mark, substr up
      // to npos keeps the whole target.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
      for (const auto& f : req) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = req.body();
      rec.connection = id;
      Observer watch;
      int64_t exchange = 0;
      {
        std::lock_guard lock(mu);
        // Recorded before the answer is worked out, so WaitRequests can return while the reply is
        // still pending or delayed.
        requests.push_back(rec);
        // One copy serves both calls, so replacing the observer midway does not split a pair.
        watch = observer;
        exchange = ++exchanges;
      }
      cv.notify_all();
      if (watch) watch(exchange, rec, 0);

      Reply r = answer(rec);
      if (r.delay.count() > 0) {
        std::unique_lock lock(mu);
        // New requests notify this condition variable too; the predicate keeps them from ending
        // the delay early.
        cv.wait_for(lock, r.delay, [this] { return stopping; });
        if (stopping) {
          lock.unlock();
          if (watch) watch(exchange, rec, -1);
          break;
        }
      }
      if (r.drop) {
        if (watch) watch(exchange, rec, -1);
        break;
      }
      // Told before the bytes go out, so a client that has the reply can count on the observer
      // having been called.
      if (watch) watch(exchange, rec, r.status);

      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(r.status));
      bool closeAfter = !req.keep_alive();
      for (const auto& [n, v] : r.headers) {
        if (iequals(n, "Connection") && iequals(v, "close")) closeAfter = true;
        res.insert(n, v);
      }
      // HTTP allows no body with these statuses, and prepare_payload throws if one is set.
      const bool noBody = r.status < 200 || r.status == 204 || r.status == 304;
      if (!noBody) res.body() = std::move(r.body);
      // Set after the scripted headers, so the Connection header agrees with what the loop does
      // next.
      res.keep_alive(!closeAfter);
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || closeAfter) break;
    }
    {
      // The descriptor is forgotten before the socket closes. Otherwise Stop could shut down a
      // number the system has since given to another socket.
      std::lock_guard lock(mu);
      openFds.erase(id);
      ended.push_back(id);
    }
    beast::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 was asked for, so the real number is known only after bind. Listening starts before the
  // thread does, so early clients wait in the backlog.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::SetHandler(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

void HttpServer::SetOverride(Override o) {
  std::lock_guard lock(impl_->mu);
  impl_->override_ = std::move(o);
}

void HttpServer::SetObserver(Observer o) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(o);
}

void HttpServer::Enqueue(Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(r));
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool HttpServer::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests since the last Clear; with `n` of 0 it returns true at once.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int HttpServer::AcceptedConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void HttpServer::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->queue.clear();
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // A blocking accept wakes only for a connection: make one.
  {
    beast::error_code ec;
    tcp::socket wake(impl_->ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    // Joined before the maps are read, so no connection can be added after the sweep below.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  }
  std::map<int, std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Shutdown makes blocked reads and writes return; closing is left to the thread that owns the
    // socket.
    for (const auto& [id, fd] : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    conns.swap(impl_->conns);
    impl_->ended.clear();
  }
  for (auto& [id, t] : conns) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace teambridge::fakes
