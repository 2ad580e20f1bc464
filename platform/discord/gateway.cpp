#include "platform/discord/gateway.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/gateway_socket.hpp"
#include "platform/discord/hello.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::discord {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using Clock = std::chrono::steady_clock;
using gateway_socket::ErrorCode;
using gateway_socket::Socket;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::size_t kMaxInbound = 16u << 20;  // READY of a large bot is big, but not this big
constexpr std::size_t kMaxOutbound = 4096;      // the gateway closes with 4002 above this
constexpr std::size_t kSendLimit = 120;         // frames per connection and window
constexpr auto kSendWindow = std::chrono::seconds(60);
constexpr auto kIdentifyWindow = std::chrono::hours(24);
// Any code but 1000 and 1001 keeps the session alive at Discord, so it can be resumed.
constexpr uint16_t kReconnectClose = 4000;

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, with v and encoding set
};

bool hasParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.substr(0, part.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

Result<Address> parseAddress(std::string_view url) {
  Address a;
  if (url.starts_with("wss://")) {
    a.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Fail(Error("the gateway address must begin with ws:// or wss://"));
  }
  auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error("bad host in the gateway address"));
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) portText = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (a.host.empty()) return Fail(Error("the gateway address has no host"));
  if (!portText.empty()) {
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Fail(Error("bad port in the gateway address"));
    a.port = std::string(portText);
  } else {
    a.port = a.tls ? "443" : "80";
  }
  auto q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string query(q == std::string_view::npos ? "" : rest.substr(q + 1));
  if (path.empty()) path = "/";
  auto add = [&query](std::string_view param) {
    if (!query.empty()) query += '&';
    query += param;
  };
  if (!hasParam(query, "v")) add("v=10");
  if (!hasParam(query, "encoding")) add("encoding=json");
  a.target = path + "?" + query;
  return a;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Outcome {
  bool connected = false;  // the WebSocket handshake completed
  bool succeeded = false;  // READY or RESUMED arrived
  MaybeError fatal;
  std::string reason;  // why the connection ended, for the log
  milliseconds minDelay{0};
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Runs the connection; `done` is called once, on the I/O thread, when it has ended.
  virtual void Start(std::function<void()> done) = 0;
  virtual void RequestClose(uint16_t code) = 0;
  // Reads on after a pause for back-pressure.
  virtual void Unpark() = 0;
  Outcome out;
};

// The session state that outlives connections. Everything but the block under `mu` is touched on
// the I/O thread only.
class Core {
 public:
  explicit Core(GatewayOptions o) : opts(std::move(o)), rng(std::random_device{}()) {
    auto a = parseAddress(opts.url);
    if (a) base = *a;
    // A plain ws:// gateway (a local one) never needs the trust store, which takes a few MB.
    if (!a || a->tls || !opts.caFile.empty()) setupError = makeTLS();
    if (!a && !setupError) setupError = a.error();
  }

  // The TLS context, made on first use; a resume address may ask for TLS when the first did not.
  ssl::context* tlsContext() {
    if (!tls) makeTLS();
    return &*tls;
  }

  MaybeError makeTLS() {
    tls.emplace(ssl::context::tls_client);
    ErrorCode ec;
    tls->set_default_verify_paths(ec);
    if (ec) log::Printf("discord gateway: no system trust store: {}", ec.message());
    tls->set_verify_mode(ssl::verify_peer);
    if (!opts.caFile.empty()) {
      tls->load_verify_file(opts.caFile, ec);
      if (ec) return Errorf("unable to read the gateway CA file: {}", ec.message());
    }
    return std::nullopt;
  }

  GatewayOptions opts;
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  Address base;
  MaybeError setupError;
  net::steady_timer waitTimer{ioc};
  std::thread thread;
  std::mutex joinMu;
  std::mt19937_64 rng;

  // I/O thread only.
  std::string sessionID;
  std::optional<Address> resumeAddr;
  bool resumeAddrFailed = false;
  int64_t seq = 0;  // last sequence number received in this session
  int attempt = 0;  // reconnects since the last success
  bool first = true;
  bool stopping = false;
  std::deque<Clock::time_point> identifies;
  std::shared_ptr<ConnBase> active;
  bool viaResumeAddr = false;
  // The event onDispatch refused; reading waits until it is taken. Its sequence number is not
  // confirmed, so a resume of its session brings it again.
  std::optional<GatewayEvent> held;
  bool heldInSession = false;  // it belongs to the current session

  // Shared with the callers' threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool readyOnce = false;
  bool stopped = false;
  bool closeCalled = false;
  MaybeError failure;
  GatewayReady ready;

  double random01() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  double jitter() {
    double j = opts.jitter ? opts.jitter() : random01();
    if (!(j >= 0.0)) j = 0.0;  // also NaN
    if (j >= 1.0) j = 0.999;
    return j;
  }

  milliseconds backoff() {
    if (attempt == 0) return milliseconds(0);
    auto cap = opts.backoffMax.count();
    long long d = opts.backoffMin.count();
    for (int i = 1; i < attempt && i < 32 && d < cap; ++i) d *= 2;
    d = std::min<long long>(d, cap);
    return milliseconds(d / 2 + static_cast<long long>(random01() * static_cast<double>(d / 2)));
  }

  milliseconds invalidSessionDelay() {
    auto lo = opts.invalidSessionMin.count();
    auto hi = std::max(lo, opts.invalidSessionMax.count());
    return milliseconds(lo + static_cast<long long>(random01() * static_cast<double>(hi - lo)));
  }

  void dropSession() {
    heldInSession = false;  // no resume will bring it again: it stays held
    sessionID.clear();
    resumeAddr.reset();
    seq = 0;
  }

  std::string identifyFrame() {
    identifies.push_back(Clock::now());
    while (identifies.size() > static_cast<std::size_t>(std::max(opts.identifyPerDay, 1)))
      identifies.pop_front();
    seq = 0;  // a new session numbers its events from the start
    return dump({{"op", 2},
                 {"d",
                  {{"token", opts.token},
                   {"intents", opts.intents},
                   {"properties",
                    {{"os", "linux"}, {"browser", "teambridge"}, {"device", "teambridge"}}}}}});
  }

  std::string resumeFrame() const {
    return dump(
        {{"op", 6}, {"d", {{"token", opts.token}, {"session_id", sessionID}, {"seq", seq}}}});
  }

  std::string heartbeatFrame() const {
    return dump({{"op", 1}, {"d", seq > 0 ? json(seq) : json(nullptr)}});
  }

  void onReady(const json& d) {
    GatewayReady r;
    if (d.is_object()) {
      if (auto it = d.find("session_id"); it != d.end() && it->is_string())
        r.sessionID = it->get<std::string>();
      if (auto it = d.find("resume_gateway_url"); it != d.end() && it->is_string())
        r.resumeURL = it->get<std::string>();
      if (auto it = d.find("user"); it != d.end() && it->is_object()) r.user = *it;
      if (auto it = d.find("application"); it != d.end() && it->is_object()) {
        if (auto id = it->find("id"); id != it->end()) {
          if (id->is_string())
            r.applicationID = id->get<std::string>();
          else if (id->is_number_unsigned())
            r.applicationID = std::to_string(id->get<uint64_t>());
        }
      }
    }
    if (r.sessionID.empty()) log::Print("discord gateway: READY without a session id");
    sessionID = r.sessionID;
    resumeAddr.reset();
    resumeAddrFailed = false;
    if (!r.resumeURL.empty()) {
      if (auto a = parseAddress(r.resumeURL))
        resumeAddr = *a;
      else
        log::Printf("discord gateway: unusable resume address: {}", a.error());
    }
    {
      std::lock_guard lock(mu);
      ready = std::move(r);
      readyOnce = true;
    }
    cv.notify_all();
  }

  void finish(MaybeError err) {
    bool report;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      failure = err;
      report = err && readyOnce;
    }
    // Reported before Wait returns, so a caller that waits sees the report done.
    if (report && opts.onFatal) opts.onFatal(*err);
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    ioc.stop();
  }

  void join() {
    std::lock_guard lock(joinMu);
    if (thread.joinable()) thread.join();
  }

  // Runs `f` after `d`, or at once when `d` is not positive; a Close cuts the wait short.
  void after(milliseconds d, std::function<void()> f) {
    waitTimer.expires_after(std::max(d, milliseconds(0)));
    waitTimer.async_wait([f = std::move(f)](ErrorCode) { f(); });
  }

  // How long the next IDENTIFY must wait for the documented limits.
  milliseconds identifyDelay() {
    auto now = Clock::now();
    while (!identifies.empty() && now - identifies.front() >= kIdentifyWindow)
      identifies.pop_front();
    auto at = now;
    if (!identifies.empty()) at = std::max(at, identifies.back() + opts.identifyInterval);
    auto perDay = static_cast<std::size_t>(std::max(opts.identifyPerDay, 1));
    if (identifies.size() >= perDay) {
      at = std::max(at, identifies[identifies.size() - perDay] + kIdentifyWindow);
      log::Print("discord gateway: daily identify limit reached; waiting");
    }
    return std::chrono::ceil<milliseconds>(at - now);
  }

  std::shared_ptr<ConnBase> makeConn(const Address& a, bool resume);

  bool offer(GatewayEvent& ev) { return !opts.onDispatch || opts.onDispatch(ev); }

  void resumeReading() {
    if (!held || !offer(*held)) return;
    if (heldInSession) seq = std::max(seq, held->seq);
    held.reset();
    if (active) active->Unpark();
  }

  // The next connection: a resume where a session exists, else an IDENTIFY when the limits allow.
  void step() {
    if (stopping) return finish(std::nullopt);
    // A replica that cannot prove it leads does not come back: its runner closes the session.
    if (!Fence::Process().Open()) {
      after(opts.backoffMin, [this] { step(); });
      return;
    }
    bool resume = !sessionID.empty();
    if (!resume) {
      if (auto d = identifyDelay(); d > milliseconds(0)) {
        after(d, [this] {
          if (stopping) return finish(std::nullopt);
          connect(false);
        });
        return;
      }
    }
    connect(resume);
  }

  void connect(bool resume) {
    if (resume && held && heldInSession) held.reset();  // the resume replays it
    viaResumeAddr = resume && resumeAddr && !resumeAddrFailed;
    active = makeConn(viaResumeAddr ? *resumeAddr : base, resume);
    active->Start([this] { ended(); });
  }

  void ended() {
    Outcome out = std::move(active->out);
    // The connection's last handler is still on the stack; let it go after it returns.
    net::post(ioc, [c = std::move(active)] {});
    metrics::SetGatewayReady(false);
    if (stopping) return finish(std::nullopt);
    if (out.fatal) return finish(out.fatal);
    metrics::Gateway(metrics::GatewayStep::kReconnect);
    if (!out.connected) {
      if (first) return finish(Errorf("unable to connect to the discord gateway: {}", out.reason));
      if (viaResumeAddr) resumeAddrFailed = true;  // the next try goes to the main address
    }
    first = false;
    if (out.succeeded) attempt = 0;
    milliseconds delay = std::max(backoff(), out.minDelay);
    attempt = std::min(attempt + 1, 1000);
    log::Printf("discord gateway: {}; {} in {} ms", out.reason,
                sessionID.empty() ? "identifying" : "resuming", delay.count());
    after(delay, [this] { step(); });
  }
};

class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& g, Address a, bool resume)
      : g_(g),
        addr_(std::move(a)),
        resume_(resume),
        sock_(g.ioc, addr_.tls ? g.tlsContext() : nullptr),
        deadline_(g.ioc),
        hb_(g.ioc),
        closeTimer_(g.ioc),
        rateTimer_(g.ioc) {}

  void Start(std::function<void()> done) override {
    done_ = std::move(done);
    auto self = this->shared_from_this();
    deadline_.expires_after(g_.opts.connectTimeout);
    deadline_.async_wait([self](ErrorCode ec) {
      if (ec || self->helloSeen_ || self->finished_) return;
      self->timedOut_ = true;
      self->abort();
    });
    auto proxy = ChooseProxy(g_.opts.proxy, addr_.tls, addr_.host);
    if (!proxy) {
      out.reason = proxy.error().message;
      return finish();
    }
    sock_.SetProxy(*proxy);
    sock_.AsyncOpen(addr_.host, addr_.port, addr_.target,
                    "DiscordBot (teambridge, " TEAMBRIDGE_VERSION ")", g_.opts.connectTimeout,
                    [self](ErrorCode ec, const char* step) { self->onOpen(ec, step); });
  }

  void RequestClose(uint16_t code) override {
    if (finished_) return;
    if (!out.connected) {
      closing_ = true;
      abort();
      return;
    }
    if (closing_) return;
    closing_ = true;
    hb_.cancel();
    // Nothing queued is worth sending once the connection is going away.
    if (writing_ && !rateWaiting_) {
      outq_.erase(outq_.begin() + 1, outq_.end());
    } else {
      outq_.clear();
      rateTimer_.cancel();
    }
    outq_.push_back(Out{{}, true, code});
    auto self = this->shared_from_this();
    closeTimer_.expires_after(g_.opts.closeTimeout);
    closeTimer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->abort();
    });
    writeNext();
    // The closing handshake and the end of the connection are seen by the read.
    Unpark();
  }

  void Unpark() override {
    if (!parked_ || finished_) return;
    parked_ = false;
    read();
  }

 private:
  struct Out {
    std::string text;
    bool close = false;
    uint16_t code = 0;
  };

  void abort() {
    aborted_ = true;
    sock_.Cancel();
    Unpark();  // the read fails and ends the connection
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    hb_.cancel();
    closeTimer_.cancel();
    rateTimer_.cancel();
    auto done = std::move(done_);
    if (done) done();
  }

  void fail(std::string_view step, const ErrorCode& ec) {
    out.reason = timedOut_
                     ? fmt::format("{} timed out after {} ms", step, g_.opts.connectTimeout.count())
                     : fmt::format("{}: {}", step, ec.message());
    finish();
  }

  void onOpen(ErrorCode ec, const char* step) {
    if (ec || closing_) return fail(step, ec);
    // From here the limit guards the closing handshake.
    sock_.SetCloseTimeout(g_.opts.closeTimeout);
    sock_.SetReadLimit(kMaxInbound);
    out.connected = true;
    read();
  }

  void read() {
    // Back-pressure: no more events until the held one is taken. An event held from a session
    // that is gone waits for the new session's READY, so the pause never stalls a handshake.
    if (g_.held && (g_.heldInSession || out.succeeded) && !closing_ && !aborted_) {
      parked_ = parkedThisBeat_ = true;
      return;
    }
    auto self = this->shared_from_this();
    sock_.AsyncRead([self](ErrorCode ec, std::string text) { self->onRead(ec, text); });
  }

  void onRead(ErrorCode ec, const std::string& text) {
    if (ec) {
      ended(ec);
      return finish();
    }
    try {
      handle(text);
    } catch (const std::exception& e) {
      log::Printf("discord gateway: frame not handled: {}", e.what());
    }
    read();
  }

  void ended(const ErrorCode& ec) {
    if (closing_) return;  // our own plan stands
    if (timedOut_) {
      out.reason = fmt::format("no HELLO within {} ms", g_.opts.connectTimeout.count());
      return;
    }
    if (!Socket::ClosedByPeer(ec)) {
      out.reason = fmt::format("connection lost: {}", ec.message());
      return;
    }
    uint16_t code = sock_.CloseCode();
    out.reason = fmt::format("closed by the gateway with {}", code);
    auto fatal = [this, code](std::string_view what) {
      out.fatal = Errorf("the discord gateway closed the connection: {} ({})", what, code);
    };
    switch (code) {
      case 4004:
        fatal("authentication failed, the bot token was refused");
        break;
      case 4010:
        fatal("invalid shard");
        break;
      case 4011:
        fatal("sharding required");
        break;
      case 4012:
        fatal("invalid API version");
        break;
      case 4013:
        fatal("invalid intents");
        break;
      case 4014:
        fatal("disallowed intents, a privileged intent is not enabled for the application");
        break;
      case 4003:  // not authenticated, or the session was invalidated
      case 4007:  // invalid seq
      case 4009:  // session timed out
        g_.dropSession();
        break;
      case 4008:  // rate limited: do not come straight back
        out.minDelay = g_.opts.backoffMin;
        break;
      default:  // 4000, 4001, 4002, 4005, no code, any other: try to resume
        break;
    }
  }

  void closeFor(uint16_t code, std::string reason) {
    if (closing_ || finished_) return;
    out.reason = std::move(reason);
    RequestClose(code);
  }

  void handle(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      log::Print("discord gateway: undecodable frame ignored");
      return;
    }
    auto opIt = j.find("op");
    if (opIt == j.end() || !opIt->is_number_integer()) {
      log::Print("discord gateway: frame without an opcode ignored");
      return;
    }
    static const json kNull;
    auto dIt = j.find("d");
    const json& d = dIt == j.end() ? kNull : *dIt;
    // An unsigned value past int64 would wrap; no opcode is that large.
    if (opIt->is_number_unsigned() && opIt->get<uint64_t>() > 255) return;
    const int64_t op = opIt->get<int64_t>();
    if (op < 0 || op > 255) return;
    switch (op) {
      case 0:
        dispatch(j, d);
        break;
      case 1:  // the gateway asks for a heartbeat now
        send(g_.heartbeatFrame());
        break;
      case 7:
        closeFor(kReconnectClose, "the gateway asked to reconnect");
        break;
      case 9: {
        bool resumable = d.is_boolean() && d.get<bool>();
        if (!resumable) {
          g_.dropSession();
          out.minDelay = g_.invalidSessionDelay();
        }
        closeFor(kReconnectClose,
                 resumable ? "session invalidated, resumable" : "session invalidated");
        break;
      }
      case 10:
        hello(d);
        break;
      case 11:
        acked_ = true;
        break;
      default:
        break;
    }
  }

  void hello(const json& d) {
    if (helloSeen_ || closing_) return;
    auto interval = ReadHeartbeatInterval(d);
    if (!interval) {
      closeFor(kReconnectClose, interval.error().message);
      return;
    }
    const long long ms = interval->count();
    helloSeen_ = true;
    deadline_.cancel();
    interval_ = *interval;
    hb_.expires_after(milliseconds(static_cast<long long>(static_cast<double>(ms) * g_.jitter())));
    armHeartbeat();
    // The session may have been dropped since this connection was planned.
    if (resume_ && !g_.sessionID.empty()) {
      metrics::Gateway(metrics::GatewayStep::kResume);
      send(g_.resumeFrame());
    } else {
      metrics::Gateway(metrics::GatewayStep::kIdentify);
      send(g_.identifyFrame());
    }
  }

  void armHeartbeat() {
    auto self = this->shared_from_this();
    hb_.async_wait([self](ErrorCode ec) {
      if (ec || self->finished_ || self->closing_) return;
      // An ACK behind unread frames is not missing.
      if (!self->acked_ && !self->parkedThisBeat_) {
        self->closeFor(kReconnectClose, "heartbeat not acknowledged");
        return;
      }
      self->parkedThisBeat_ = self->parked_;
      self->acked_ = false;
      self->send(self->g_.heartbeatFrame());
      self->hb_.expires_at(self->hb_.expiry() + self->interval_);
      self->armHeartbeat();
    });
  }

  void dispatch(const json& j, const json& d) {
    std::string type;
    if (auto it = j.find("t"); it != j.end() && it->is_string()) type = it->get<std::string>();
    int64_t s = 0;
    if (auto it = j.find("s"); it != j.end() && it->is_number_integer()) {
      // A sequence past int64 would wrap to a negative one; such a frame carries none.
      if (!it->is_number_unsigned() ||
          it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        s = it->get<int64_t>();
    }
    if (type == "READY" || type == "RESUMED") {
      g_.seq = std::max(g_.seq, s);
      if (type == "READY") {
        g_.onReady(d);
        if (g_.opts.onReady) g_.opts.onReady();
      } else {
        g_.resumeAddrFailed = false;
      }
      out.succeeded = true;
      metrics::SetGatewayReady(true);
      return;
    }
    if (s > 0 && s <= g_.seq) return;  // delivered before the resume already
    if (type.empty()) {
      if (s > 0) g_.seq = s;
      log::Print("discord gateway: dispatch without an event name ignored");
      return;
    }
    // Read only on the way to a close: left unconfirmed, so a resume brings it again.
    if (g_.held) return;
    GatewayEvent ev{std::move(type), d, s};
    if (!g_.offer(ev)) {
      g_.held = std::move(ev);
      g_.heldInSession = true;
      return;
    }
    if (s > 0) g_.seq = s;
  }

  void send(std::string text) {
    if (closing_ || finished_ || !out.connected) return;
    // Heartbeats included: a replica thawed after its leadership lapsed says nothing.
    if (!Fence::Process().Open()) return;
    if (text.size() > kMaxOutbound) {
      log::Printf("discord gateway: frame of {} bytes not sent", text.size());
      return;
    }
    outq_.push_back(Out{std::move(text)});
    writeNext();
  }

  // The single writer: one frame in flight, the rest queued, the close frame last.
  void writeNext() {
    if (writing_ || outq_.empty() || finished_) return;
    auto self = this->shared_from_this();
    Out& o = outq_.front();
    writing_ = true;
    if (o.close) {
      sock_.AsyncClose(o.code, [self](ErrorCode ec) {
        self->writing_ = false;
        self->outq_.clear();
        if (ec) self->abort();
      });
      return;
    }
    auto now = Clock::now();
    while (!sent_.empty() && now - sent_.front() >= kSendWindow) sent_.pop_front();
    if (sent_.size() >= kSendLimit) {
      rateWaiting_ = true;
      rateTimer_.expires_at(sent_.front() + kSendWindow);
      rateTimer_.async_wait([self](ErrorCode) {
        self->rateWaiting_ = false;
        self->writing_ = false;
        self->writeNext();
      });
      return;
    }
    sent_.push_back(now);
    sock_.AsyncWrite(std::move(o.text), [self](ErrorCode ec) {
      self->writing_ = false;
      if (!self->outq_.empty()) self->outq_.pop_front();
      if (ec) {
        self->abort();
        return;
      }
      self->writeNext();
    });
  }

  Core& g_;
  Address addr_;
  bool resume_;
  Socket sock_;
  net::steady_timer deadline_;
  net::steady_timer hb_;
  net::steady_timer closeTimer_;
  net::steady_timer rateTimer_;
  std::function<void()> done_;
  milliseconds interval_{0};
  std::deque<Out> outq_;
  std::deque<Clock::time_point> sent_;
  bool writing_ = false;
  bool rateWaiting_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool helloSeen_ = false;
  bool timedOut_ = false;
  bool acked_ = true;
  bool aborted_ = false;
  bool parked_ = false;          // no read pending: waiting for the held event to be taken
  bool parkedThisBeat_ = false;  // parked at some time since the last heartbeat
};

std::shared_ptr<ConnBase> Core::makeConn(const Address& a, bool resume) {
  return std::make_shared<Conn>(*this, a, resume);
}

}  // namespace

struct Gateway::Impl {
  explicit Impl(GatewayOptions o) : core(std::move(o)) {}
  Core core;
};

Gateway::Gateway(GatewayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Gateway::~Gateway() { Close(); }

MaybeError Gateway::Open(std::chrono::milliseconds readyTimeout) {
  Core& c = impl_->core;
  {
    std::lock_guard lock(c.mu);
    if (c.started || c.closeCalled) return Error("the gateway was opened before");
    c.started = true;
    if (c.setupError) {
      c.stopped = true;
      c.failure = c.setupError;
      return c.setupError;
    }
  }
  net::post(c.ioc, [&c] { c.step(); });
  c.thread = std::thread([&c] {
    try {
      c.ioc.run();
    } catch (const std::exception& e) {
      c.finish(Errorf("the discord gateway failed: {}", e.what()));
    }
  });

  std::unique_lock lock(c.mu);
  c.cv.wait_for(lock, readyTimeout, [&c] { return c.readyOnce || c.stopped; });
  if (c.readyOnce && !c.stopped) return std::nullopt;
  if (c.stopped) {
    MaybeError err = c.failure ? c.failure : MaybeError(Error("the gateway was closed"));
    lock.unlock();
    c.join();
    return err;
  }
  lock.unlock();
  Close();
  return Errorf("no READY from the discord gateway within {} ms", readyTimeout.count());
}

void Gateway::Close() {
  Core& c = impl_->core;
  {
    std::lock_guard lock(c.mu);
    if (c.closeCalled) return;
    c.closeCalled = true;
    if (!c.started) {
      c.stopped = true;
      c.cv.notify_all();
      return;
    }
  }
  net::post(c.ioc, [&c] {
    c.stopping = true;
    c.waitTimer.cancel();
    if (c.active) c.active->RequestClose(1000);
  });
  c.join();
  {
    std::lock_guard lock(c.mu);
    c.stopped = true;
  }
  c.cv.notify_all();
}

MaybeError Gateway::Wait() {
  Core& c = impl_->core;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&c] { return c.stopped || !c.started; });
  return c.failure;
}

MaybeError Gateway::Failure() const {
  Core& c = impl_->core;
  std::lock_guard lock(c.mu);
  return c.failure;
}

void Gateway::ResumeReading() {
  Core& c = impl_->core;
  net::post(c.ioc, [&c] { c.resumeReading(); });
}

GatewayReady Gateway::Ready() const {
  Core& c = impl_->core;
  std::lock_guard lock(c.mu);
  return c.ready;
}

}  // namespace teambridge::platform::discord
