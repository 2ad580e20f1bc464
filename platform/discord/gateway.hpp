// The Discord gateway connection: a WebSocket (wss, or plain ws for local fakes) that says HELLO,
// heartbeats, identifies or resumes, and hands every dispatched event to a callback once.
//
// It keeps the connection up by itself: a dropped socket, a missed heartbeat ACK, op 7, op 9 and
// every resumable close code lead to a resume (or a fresh IDENTIFY where the session is gone), with
// capped, jittered exponential back-off that resets after a READY or RESUMED. Events already
// delivered are not delivered again after a resume. A fatal close code (bad token, disallowed
// intents, ...) stops the gateway with an error.
//
//   GatewayOptions o;
//   o.token = token;
//   o.url = "wss://gateway.discord.gg";
//   o.onDispatch = [&](GatewayEvent& ev) { return queue.TryPush(ev); };
//   Gateway g(std::move(o));
//   if (auto err = g.Open(std::chrono::seconds(30))) ...;
//   ...
//   g.Close();
//
// Back-pressure: onDispatch may refuse an event. The gateway then keeps it, stops reading
// (heartbeats go on) and offers it again at ResumeReading. A refused event's sequence number is not
// confirmed, so a resume in between, whatever caused it, brings it again rather than losing it.
//
// Thread safety: Open, Close, Wait, Ready and ResumeReading may be called from any thread; all
// protocol work runs on the gateway's own I/O thread. The callbacks run on that thread and must
// not block.
// Failure: no method throws; Open returns the reason the first connection failed, Wait the fatal
// error that stopped the gateway later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/core/error.hpp"
#include "platform/discord/proxy.hpp"

namespace teambridge::platform::discord {

// Every documented intent bit; the privileged ones are GUILD_MEMBERS (1<<1), GUILD_PRESENCES
// (1<<8) and MESSAGE_CONTENT (1<<15).
inline constexpr uint64_t kAllIntents = 0x1FFFF | (1u << 20) | (1u << 21) | (1u << 24) | (1u << 25);
inline constexpr uint64_t kPrivilegedIntents = (1u << 1) | (1u << 8) | (1u << 15);
inline constexpr uint64_t kDefaultIntents = kAllIntents & ~kPrivilegedIntents;

// One dispatch (op 0) as it arrived: its name, its data and its sequence number (0 when the frame
// carried none).
struct GatewayEvent {
  std::string type;
  nlohmann::json d;
  int64_t seq = 0;
};

// What the last READY said.
struct GatewayReady {
  std::string sessionID;
  std::string resumeURL;
  nlohmann::json user;  // the bot user object
  std::string applicationID;
};

struct GatewayOptions {
  std::string token;  // the bare bot token, sent in IDENTIFY and RESUME only
  // ws:// or wss:// address; v=10 and encoding=json are added to its query.
  std::string url;
  uint64_t intents = kDefaultIntents;
  // Source of the first heartbeat's jitter, a value in [0, 1); empty: a random source.
  std::function<double()> jitter;
  // Reconnect back-off: the first retry after a success is immediate, then min, 2 min, ... up to
  // max, each with up to half taken off at random.
  std::chrono::milliseconds backoffMin{1000};
  std::chrono::milliseconds backoffMax{60000};
  // Wait after op 9 with d=false before identifying afresh, a random value in [min, max].
  std::chrono::milliseconds invalidSessionMin{1000};
  std::chrono::milliseconds invalidSessionMax{5000};
  // Identify rate limits: one IDENTIFY per interval (max_concurrency 1) and at most perDay a day.
  std::chrono::milliseconds identifyInterval{5000};
  int identifyPerDay = 1000;
  // Limit for resolving, connecting, the TLS and WebSocket handshakes and the wait for HELLO.
  std::chrono::milliseconds connectTimeout{10000};
  // Limit for the closing handshake; the socket is cut after it.
  std::chrono::milliseconds closeTimeout{3000};
  // An extra trust anchor (PEM file) for wss, besides the system store; empty: system store only.
  std::string caFile;
  // The proxy settings; each connection picks its proxy for the host it dials.
  ProxySettings proxy;
  // Every dispatch but READY and RESUMED, once each, in order. Runs on the I/O thread. Returns
  // whether it took the event (and may then move from it); false stops reading until
  // ResumeReading, which offers the same event again.
  std::function<bool(GatewayEvent&)> onDispatch;
  // A fatal stop after Open succeeded. Runs on the I/O thread.
  std::function<void(const Error&)> onFatal;
  // After each READY, the first one included; not after a RESUMED. A READY starts a new session,
  // which brings no event of the time before it. Runs on the I/O thread; must not block.
  std::function<void()> onReady;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions opts);
  ~Gateway();  // Close()
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects and waits up to `readyTimeout` for READY. On an error nothing keeps running: the
  // first connection could not be made, the gateway closed with a fatal code, or READY did not
  // come in time. Call once.
  MaybeError Open(std::chrono::milliseconds readyTimeout);
  // Closes with code 1000 (which ends the session at Discord) and joins the I/O thread. Idempotent;
  // must not be called from a callback.
  void Close();
  // Blocks until the gateway has stopped; returns the fatal error, or none after Close.
  MaybeError Wait();
  // The fatal error once stopped by one, without blocking.
  MaybeError Failure() const;
  GatewayReady Ready() const;
  // After onDispatch refused an event: offers it again and, once taken, reads on. Does nothing
  // when no event waits.
  void ResumeReading();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::platform::discord
