#include "platform/discord/gateway_connection.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/gateway_socket.hpp"
#include "platform/discord/hello.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::discord::gateway_detail {
namespace {

namespace net = boost::asio;
using gateway_socket::ErrorCode;
using gateway_socket::Socket;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::size_t kMaxInbound = 16u << 20;  // READY of a large bot is big, but not this big
constexpr std::size_t kMaxOutbound = 4096;      // the gateway closes with 4002 above this
constexpr std::size_t kSendLimit = 120;         // frames per connection and window
constexpr auto kSendWindow = std::chrono::seconds(60);
// Any code but 1000 and 1001 keeps the session alive at Discord, so it can be resumed.
constexpr uint16_t kReconnectClose = 4000;

// What a close code that no reconnect can mend means; nullptr for the others.
const char* fatalCloseCode(uint16_t code) {
  switch (code) {
    case 4004:
      return "authentication failed, the bot token was refused";
    case 4010:
      return "invalid shard";
    case 4011:
      return "sharding required";
    case 4012:
      return "invalid API version";
    case 4013:
      return "invalid intents";
    case 4014:
      return "disallowed intents, a privileged intent is not enabled for the application";
    default:
      return nullptr;
  }
}

// A dispatch's sequence number; 0 when it carries none. One past int64 would wrap to a negative
// one: such a frame carries none either.
int64_t sequenceOf(const json& frame) {
  auto it = frame.find("s");
  if (it == frame.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return 0;
  return it->get<int64_t>();
}

class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& g, GatewayAddress a, bool resume)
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
    if (const char* what = fatalCloseCode(code)) {
      out.fatal = Errorf("the discord gateway closed the connection: {} ({})", what, code);
      return;
    }
    switch (code) {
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
      case 9:
        invalidSession(d.is_boolean() && d.get<bool>());
        break;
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

  // Op 9: a session that cannot be resumed is dropped, and the identify waits a while.
  void invalidSession(bool resumable) {
    if (!resumable) {
      g_.dropSession();
      out.minDelay = g_.invalidSessionDelay();
    }
    closeFor(kReconnectClose, resumable ? "session invalidated, resumable" : "session invalidated");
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
    const int64_t s = sequenceOf(j);
    if (type == "READY" || type == "RESUMED") return sessionStarted(type == "READY", d, s);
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

  // READY (a new session) or RESUMED (the old one goes on).
  void sessionStarted(bool ready, const json& d, int64_t s) {
    g_.seq = std::max(g_.seq, s);
    if (ready) {
      g_.onReady(d);
      if (g_.opts.onReady) g_.opts.onReady();
    } else {
      g_.resumeAddrFailed = false;
    }
    out.succeeded = true;
    metrics::SetGatewayReady(true);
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
  GatewayAddress addr_;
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

}  // namespace

std::shared_ptr<ConnBase> NewConnection(Core& core, GatewayAddress a, bool resume) {
  return std::make_shared<Conn>(core, std::move(a), resume);
}

}  // namespace teambridge::platform::discord::gateway_detail
