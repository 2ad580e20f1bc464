/*
 * Runs a WebSocket server on one I/O thread that owns the acceptor, the connections and the
 * sessions. Public calls that act on connections post their work to that thread, while the
 * counters and logs tests read sit under a mutex the I/O thread takes briefly. A connection
 * upgrades, gets HELLO, then binds a session through IDENTIFY or RESUME. The session lives apart
 * from its connection, numbering and keeping events while no client is attached, so a later RESUME
 * can replay them. Outgoing frames pass through a queue per connection, which keeps them in order.
 */
#include "sandbox/fakes/discord/fake_gateway.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace teambridge::fakes::discord {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// Intents that Discord grants only after approval: bits 1, 8 and 15. An IDENTIFY with intents 513
// (bits 0 and 9) passes the mask; 32769 (bits 0 and 15) does not and is closed with 4014.
constexpr uint64_t kPrivileged = (1u << 1) | (1u << 8) | (1u << 15);

// Close codes after which Discord forgets the session.
bool endsSession(uint16_t code) {
  // The codes listed first leave the session open to a RESUME. Any code not listed, 1000 included,
  // ends it.
  switch (code) {
    case 4000:
    case 4001:
    case 4002:
    case 4005:
    case 4008:
      return false;
    default:
      return true;
  }
}

// Held by shared_ptr from the session table and from the connection bound to it, so it survives a
// lost connection. READY and RESUMED take a number from seq but are not kept in events, so the
// stored numbers can have gaps.
struct Session {
  std::string id;
  int64_t seq = 0;
  std::vector<std::pair<int64_t, std::string>> events;  // every Dispatch, for replays
};

}  // namespace

struct FakeGateway::Impl {
  class Conn;

  // Port 0 lets the system pick a free port, which is read back once the socket is bound, so
  // several fakes can run side by side.
  explicit Impl(Options o) : opts(std::move(o)) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when the context has no pending
    // work.
    accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl();

  void accept();
  // Takes the session out of the table only; a connection may still hold it. From then on Dispatch
  // passes it by and a RESUME naming it gets op 9.
  void forget(const std::shared_ptr<Session>& s) { sessions.erase(s->id); }
  // Runs f under mu, then wakes WaitSessions after the lock is released. f must not lock mu again,
  // as the mutex is not recursive. The I/O thread also reads settings such as ack through it.
  void counted(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  Options opts;
  // Declared ahead of acceptor and conns so that it is destroyed after them; their sockets need a
  // living context.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::thread thread;

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  int nextSession = 0;

  // Observations, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ack = true;
  int identifies = 0;
  int resumes = 0;
  int heartbeats = 0;
  int readyOrResumed = 0;
  int lastCloseCode = 0;
  int replayOverlap = 0;
  json lastIdentify;
  std::vector<Frame> received;
  std::vector<Resume> resumeLog;
};

// One client connection, used on the I/O thread only. It is kept alive by conns and by the self
// captured in each pending handler, so a handler can still finish after end() has removed it from
// conns.
class FakeGateway::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& g, tcp::socket s) : g_(g), ws_(std::move(s)) {}

  // Reads the upgrade request itself instead of leaving that to async_accept, so that onAccept can
  // look at the query in the target.
  void Run() {
    auto self = shared_from_this();
    http::async_read(ws_.next_layer(), buf_, req_, [self](beast::error_code ec, std::size_t) {
      if (ec || !websocket::is_upgrade(self->req_)) return self->end();
      self->ws_.async_accept(self->req_, [self](beast::error_code ec) { self->onAccept(ec); });
    });
  }

  void onAccept(beast::error_code ec) {
    if (ec) return end();
    // Set before HELLO is sent, since Send drops frames while the connection is not open.
    open_ = true;
    send(json{{"op", 10}, {"d", {{"heartbeat_interval", g_.opts.heartbeatInterval.count()}}}});
    std::string target(req_.target());
    if (target.find("v=10") == std::string::npos ||
        target.find("encoding=json") == std::string::npos)
      Close(4012);
    // Started even after the 4012 close: the failing read leads to onEnd, which removes the
    // connection from conns.
    read();
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->onEnd();
      std::string text = beast::buffers_to_string(self->buf_.data());
      // async_read appends to the buffer, so without this the next message would arrive glued to
      // this one.
      self->buf_.consume(self->buf_.size());
      self->handle(text);
      self->read();
    });
  }

  // Reached when a read fails, be it through a close frame or a lost connection. The code is 0
  // when no close frame came, so a dropped client keeps its session and can RESUME. After a close
  // from this side the client's echo of the code is not counted as its own.
  void onEnd() {
    auto code = static_cast<uint16_t>(ws_.reason().code);
    if (!serverClosed_ && code != 0) g_.counted([&] { g_.lastCloseCode = code; });
    // The client ended the session on purpose.
    if (session_ && (code == 1000 || code == 1001) && !serverClosed_) g_.forget(session_);
    end();
  }

  void Send(const std::string& text, std::shared_ptr<std::function<void()>> written = {}) {
    if (!open_ || closing_) return;
    outq_.push_back(Out{text, false, 0, std::move(written)});
    writeNext();
  }
  void send(const json& j) { Send(j.dump()); }

  // The close frame queues behind frames already waiting, and closing_ makes Send drop whatever
  // comes later. A session is forgotten only if it is bound here and the code ends it.
  void Close(uint16_t code) {
    if (!open_ || closing_) return;
    closing_ = true;
    serverClosed_ = true;
    if (session_ && endsSession(code)) g_.forget(session_);
    outq_.push_back(Out{{}, true, code, nullptr});
    writeNext();
  }

  // Cuts the TCP connection without a close frame, with a reset.
  void Cut() {
    beast::error_code ec;
    auto& sock = ws_.next_layer();
    sock.set_option(net::socket_base::linger(true, 0), ec);
    // The pending read now fails without a close code, so onEnd leaves the session resumable.
    sock.close(ec);
  }

  std::shared_ptr<Session> session() const { return session_; }
  // The connection stays open without a session: it gets no more dispatches, but may IDENTIFY or
  // RESUME again without a 4005.
  void detach() { session_.reset(); }

 private:
  struct Out {
    std::string text;
    bool close = false;
    uint16_t code = 0;
    std::shared_ptr<std::function<void()>> written;  // shared by the copies of one frame
  };

  void end() {
    open_ = false;
    g_.conns.erase(shared_from_this());
  }

  // Beast allows one write at a time, so writing_ holds back the next until the handler has run.
  // The front element stays in the queue until then because the write reads from its text;
  // push_back on a deque does not move it.
  void writeNext() {
    if (writing_ || outq_.empty()) return;
    writing_ = true;
    auto self = shared_from_this();
    Out& o = outq_.front();
    if (o.close) {
      ws_.async_close(websocket::close_reason(o.code), [self](beast::error_code) {
        self->writing_ = false;
        self->outq_.clear();
      });
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(o.text), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      // Empties the shared function before calling it, so the first successful write among the
      // copies runs it and the others find nothing. It runs on the I/O thread and should not
      // block.
      if (auto& w = self->outq_.front().written; !ec && w && *w) std::exchange(*w, {})();
      self->outq_.pop_front();
      if (!ec) self->writeNext();
    });
  }

  void handle(const std::string& text) {
    // Parses without exceptions; broken text gives a discarded value and closes with 4002, which
    // keeps the session.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("op") || !j["op"].is_number_integer()) {
      Close(4002);
      return;
    }
    g_.counted([&] { g_.received.push_back(Frame{std::chrono::steady_clock::now(), j}); });
    int op = j["op"].get<int>();
    json d = j.contains("d") ? j["d"] : json();
    switch (op) {
      case 1: {
        bool ack = false;
        // Copies the setting under the lock and answers after it. The heartbeat counts even when
        // the ACK is withheld.
        g_.counted([&] {
          ++g_.heartbeats;
          ack = g_.ack;
        });
        if (ack) send(json{{"op", 11}});
        return;
      }
      case 2:
        identify(d);
        return;
      case 6:
        resume(d);
        return;
      case 3:
      case 4:
      case 8:
      case 31:
      case 43:
        // These ops get no reply once a session is bound; before that the client is not
        // authenticated.
        if (!session_) Close(4003);
        return;
      default:
        Close(4001);
        return;
    }
  }

  // Checks that the key exists first, because operator[] on a const json must not be given a
  // missing one.
  bool tokenOK(const json& d) {
    return d.is_object() && d.contains("token") && d["token"].is_string() &&
           d["token"].get<std::string>() == g_.opts.token;
  }

  // The order of the checks decides which close code a client with several mistakes sees. The
  // parser stores non-negative integers as unsigned, so intents of -1 or "513" get 4013. Only an
  // accepted IDENTIFY is counted.
  void identify(const json& d) {
    if (session_) return Close(4005);
    if (!tokenOK(d)) return Close(4004);
    if (!d.contains("intents") || !d["intents"].is_number_unsigned()) return Close(4013);
    if ((d["intents"].get<uint64_t>() & kPrivileged) != 0) return Close(4014);
    auto s = std::make_shared<Session>();
    s->id = "fake-session-" + std::to_string(++g_.nextSession);
    g_.sessions[s->id] = s;
    session_ = s;
    g_.counted([&] {
      ++g_.identifies;
      g_.lastIdentify = d;
    });
    json guilds = json::array();
    if (!g_.opts.guildID.empty()) {
      guilds.push_back(json{{"id", g_.opts.guildID}, {"unavailable", true}});
    }
    json ready = {{"v", 10},
                  {"user", g_.opts.user},
                  {"guilds", guilds},
                  {"session_id", s->id},
                  {"resume_gateway_url", "ws://127.0.0.1:" + std::to_string(g_.port)},
                  {"application", {{"id", g_.opts.applicationId}, {"flags", 0}}}};
    // READY is number 1 and GUILD_CREATE, if there is one, number 2. A client that resumes with
    // seq 1 gets GUILD_CREATE replayed, then RESUMED as 3 if nothing else was dispatched.
    send(json{{"op", 0}, {"t", "READY"}, {"s", ++s->seq}, {"d", ready}});
    // WaitSessions may return before GUILD_CREATE is queued. A Dispatch made then still comes
    // after it, as its posted work waits for this handler to finish.
    g_.counted([&] { ++g_.readyOrResumed; });
    if (g_.opts.guildCreate) {
      json d = g_.opts.guildCreate();
      // A null result uses up no sequence number.
      if (!d.is_null()) {
        int64_t n = ++s->seq;
        std::string frame = json{{"op", 0}, {"t", "GUILD_CREATE"}, {"s", n}, {"d", d}}.dump();
        s->events.emplace_back(n, frame);
        Send(frame);
      }
    }
  }

  // Logs the attempt before any check, so refused ones show up in Resumes() too.
  void resume(const json& d) {
    std::string id = d.is_object() && d.contains("session_id") && d["session_id"].is_string()
                         ? d["session_id"].get<std::string>()
                         : "";
    auto it = g_.sessions.find(id);
    {
      Resume r;
      r.at = std::chrono::steady_clock::now();
      if (d.is_object() && d.contains("seq") && d["seq"].is_number_integer())
        r.seq = d["seq"].get<int64_t>();
      if (it != g_.sessions.end()) r.sessionSeq = it->second->seq;
      g_.counted([&] { g_.resumeLog.push_back(r); });
    }
    if (session_) return Close(4005);
    if (!tokenOK(d)) return Close(4004);
    if (it == g_.sessions.end()) {
      // The connection stays open, so the client can IDENTIFY on it.
      send(json{{"op", 9}, {"d", false}});
      return;
    }
    auto s = it->second;
    // Without a seq the client is taken to have seen nothing and gets every stored event.
    int64_t seq = d.contains("seq") && d["seq"].is_number_integer() ? d["seq"].get<int64_t>() : 0;
    if (seq > s->seq) return Close(4007);
    // One connection per session: an older one loses it.
    for (auto& c : g_.conns)
      if (c.get() != this && c->session() == s) c->detach();
    session_ = s;
    g_.counted([&] { ++g_.resumes; });
    int64_t from = seq;
    // With events 4 to 7 stored, a client at seq 5 and an overlap of 2, from becomes 3: frames 4
    // to 7 go out under their old numbers, then RESUMED as 8. With no overlap only 6 and 7 are
    // replayed.
    g_.counted([&] { from -= g_.replayOverlap; });
    for (auto& [n, frame] : s->events)
      if (n > from) Send(frame);
    send(json{{"op", 0}, {"t", "RESUMED"}, {"s", ++s->seq}, {"d", nullptr}});
    g_.counted([&] { ++g_.readyOrResumed; });
  }

  Impl& g_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::shared_ptr<Session> session_;
  std::deque<Out> outq_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool serverClosed_ = false;
};

// The connections belong to the I/O thread, so they are cut there, and the join ends that thread
// before the members go. Must not run on the I/O thread, for instance from a written callback,
// which cannot join itself.
FakeGateway::Impl::~Impl() {
  net::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& c : conns) c->Cut();
    ioc.stop();
  });
  thread.join();
}

void FakeGateway::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    // Closing the acceptor ends the accept loop here.
    if (ec) return;
    // Discord answers without Nagle's wait: a frame must not sit until the bot acknowledges the
    // one before it.
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    conns.insert(c);
    c->Run();
    accept();
  });
}

FakeGateway::FakeGateway(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

FakeGateway::~FakeGateway() = default;

std::string FakeGateway::Url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

void FakeGateway::Dispatch(const std::string& type, const nlohmann::json& d,
                           std::function<void()> written) {
  // Shared, since one event may go to several connections and the callback may run once only.
  auto w = written ? std::make_shared<std::function<void()>>(std::move(written)) : nullptr;
  // Serialized here, so that the I/O thread under a flood only numbers and writes frames. The
  // bytes are those of the whole frame's dump (keys in order).
  std::string head = "{\"d\":" + d.dump() + ",\"op\":0,\"s\":";
  std::string tail = ",\"t\":" + json(type).dump() + "}";
  net::post(impl_->ioc, [g = impl_.get(), head = std::move(head), tail = std::move(tail), w] {
    // Sessions without a connection also number and store the event, which is how a RESUME can
    // deliver what was missed. A replayed frame does not carry the written callback.
    for (auto& [id, s] : g->sessions) {
      int64_t n = ++s->seq;
      std::string frame = head + std::to_string(n) + tail;
      s->events.emplace_back(n, frame);
      for (auto& c : g->conns)
        if (c->session() == s) c->Send(frame, w);
    }
  });
}

// Code 4000 leaves the bound sessions resumable, while 4004 forgets them and forces a new
// IDENTIFY.
void FakeGateway::CloseConnections(uint16_t code) {
  net::post(impl_->ioc, [g = impl_.get(), code] {
    auto conns = g->conns;
    for (auto& c : conns) c->Close(code);
  });
}

void FakeGateway::DropConnections() {
  net::post(impl_->ioc, [g = impl_.get()] {
    auto conns = g->conns;
    for (auto& c : conns) c->Cut();
  });
}

// Goes to identified and unidentified connections alike, takes no sequence number and is not
// replayed. Closing the connection is left to the client.
void FakeGateway::SendReconnect() {
  net::post(impl_->ioc, [g = impl_.get()] {
    for (auto& c : g->conns) c->Send(R"({"op":7,"d":null})");
  });
}

void FakeGateway::SendRaw(const std::string& frame) {
  net::post(impl_->ioc, [g = impl_.get(), frame] {
    for (auto& c : g->conns) c->Send(frame);
  });
}

void FakeGateway::SendInvalidSession(bool resumable) {
  net::post(impl_->ioc, [g = impl_.get(), resumable] {
    for (auto& c : g->conns) {
      if (!c->session()) continue;
      if (!resumable) {
        // Comes before detach, because forget reads the id through the session the connection
        // still holds.
        g->forget(c->session());
        c->detach();
      }
      // A resumable session stays bound to this connection, so the client has to reconnect before
      // its RESUME.
      c->Send(resumable ? R"({"op":9,"d":true})" : R"({"op":9,"d":false})");
    }
  });
}

void FakeGateway::SendHeartbeatRequest() {
  net::post(impl_->ioc, [g = impl_.get()] {
    for (auto& c : g->conns) c->Send(R"({"op":1,"d":null})");
  });
}

// Read at each RESUME, so it applies to those handled after the call.
void FakeGateway::SetReplayOverlap(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->replayOverlap = n;
}

void FakeGateway::SetAckHeartbeats(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ack = on;
}

int FakeGateway::IdentifyCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identifies;
}

int FakeGateway::ResumeCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumes;
}

int FakeGateway::HeartbeatCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heartbeats;
}

// Null until the first accepted IDENTIFY.
nlohmann::json FakeGateway::LastIdentify() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastIdentify;
}

std::vector<FakeGateway::Frame> FakeGateway::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<FakeGateway::Resume> FakeGateway::Resumes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumeLog;
}

int FakeGateway::LastCloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastCloseCode;
}

int FakeGateway::SessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->readyOrResumed;
}

// Counts from the start of the fake, not from this call: to wait for a reconnect after the first
// READY, pass 2. Must not be called on the I/O thread, which would then be blocked from sending
// the frames waited for.
bool FakeGateway::WaitSessions(int readyOrResumed, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->readyOrResumed >= readyOrResumed; });
}

}  // namespace teambridge::fakes::discord
