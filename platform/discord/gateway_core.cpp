/*
 * Plans and drives a chain of gateway connections, one at a time. step() chooses between resuming
 * and identifying, connect() starts the connection, and ended() reads its Outcome and either stops
 * through finish() or schedules step() again after a delay. The session id, sequence number, held
 * event and identify times live here, so they carry over from one connection to the next, and the
 * connection updates them while it runs. Waits end in a callback even when they are cut short, so
 * a callback has to look at `stopping` before it goes on.
 */
#include "platform/discord/gateway_core.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <utility>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/gateway_connection.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::discord::gateway_detail {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using ErrorCode = boost::system::error_code;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr auto kIdentifyWindow = std::chrono::hours(24);

// Invalid UTF-8 is replaced rather than thrown on, so a bad byte in a string cannot stop a frame
// from being built.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The fields of a READY this bot uses; a missing or mistyped one stays empty.
GatewayReady readReady(const json& d) {
  GatewayReady r;
  if (!d.is_object()) return r;
  if (auto it = d.find("session_id"); it != d.end() && it->is_string())
    r.sessionID = it->get<std::string>();
  if (auto it = d.find("resume_gateway_url"); it != d.end() && it->is_string())
    r.resumeURL = it->get<std::string>();
  if (auto it = d.find("user"); it != d.end() && it->is_object()) r.user = *it;
  if (auto it = d.find("application"); it != d.end() && it->is_object()) {
    // The id is accepted as a string or as an unsigned number; both end up as decimal text.
    if (auto id = it->find("id"); id != it->end()) {
      if (id->is_string())
        r.applicationID = id->get<std::string>();
      else if (id->is_number_unsigned())
        r.applicationID = std::to_string(id->get<uint64_t>());
    }
  }
  return r;
}

}  // namespace

// A failure is kept in setupError rather than thrown. A TLS error takes precedence over a bad URL,
// and `base` stays empty when the URL does not parse.
Core::Core(GatewayOptions o) : opts(std::move(o)), rng(std::random_device{}()) {
  auto a = ParseGatewayAddress(opts.url);
  if (a) base = *a;
  // A plain ws:// gateway (a local one) never needs the trust store, which takes a few MB.
  if (!a || a->tls || !opts.caFile.empty()) setupError = makeTLS();
  if (!a && !setupError) setupError = a.error();
}

// The context is built at most once after the constructor, because the returned pointer is handed
// to sockets and replacing the context would leave them with a dangling one.
ssl::context* Core::tlsContext() {
  if (!tls) (void)makeTLS();  // only a CA file can fail it, and one was read at start
  return &*tls;
}

MaybeError Core::makeTLS() {
  tls.emplace(ssl::context::tls_client);
  ErrorCode ec;
  tls->set_default_verify_paths(ec);
  // Only logged: the CA file may still supply the roots. Peer verification stays on either way, so
  // without any roots a TLS handshake fails.
  if (ec) log::Printf("discord gateway: no system trust store: {}", ec.message());
  tls->set_verify_mode(ssl::verify_peer);
  if (!opts.caFile.empty()) {
    tls->load_verify_file(opts.caFile, ec);
    if (ec) return Errorf("unable to read the gateway CA file: {}", ec.message());
  }
  return std::nullopt;
}

double Core::random01() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

// Brings the value into [0, 1) whichever source it came from. The connection multiplies its
// heartbeat interval by it, so the first heartbeat falls within one interval: 0.5 of 40000 ms is
// 20000 ms.
double Core::jitter() {
  double j = opts.jitter ? opts.jitter() : random01();
  if (!(j >= 0.0)) j = 0.0;  // also NaN
  if (j >= 1.0) j = 0.999;
  return j;
}

// The first retry after a success is immediate. After that the minimum doubles per attempt up to
// the cap, and the result is drawn from the upper half. With a minimum of 1000 ms and a cap of
// 60000, attempt 3 doubles twice to 4000 and waits from 2000 to just under 4000 ms.
milliseconds Core::backoff() {
  if (attempt == 0) return milliseconds(0);
  auto cap = opts.backoffMax.count();
  long long d = opts.backoffMin.count();
  for (int i = 1; i < attempt && i < 32 && d < cap; ++i) d *= 2;
  d = std::min<long long>(d, cap);
  return milliseconds(d / 2 + static_cast<long long>(random01() * static_cast<double>(d / 2)));
}

milliseconds Core::invalidSessionDelay() {
  auto lo = opts.invalidSessionMin.count();
  // A maximum below the minimum is raised to it, so the span is never negative.
  auto hi = std::max(lo, opts.invalidSessionMax.count());
  return milliseconds(lo + static_cast<long long>(random01() * static_cast<double>(hi - lo)));
}

// Clearing heldInSession also keeps the old event's number out of `seq` when it is taken later.
// Otherwise the new session's first events, numbered from the start, would look already delivered.
void Core::dropSession() {
  heldInSession = false;  // no resume will bring it again: it stays held
  sessionID.clear();
  resumeAddr.reset();
  seq = 0;
}

// Building the frame also records the identify that identifyDelay() counts, so call it only when
// the frame is about to be sent. Only the newest identifyPerDay times are kept, at least one.
std::string Core::identifyFrame() {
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

std::string Core::resumeFrame() const {
  return dump({{"op", 6}, {"d", {{"token", opts.token}, {"session_id", sessionID}, {"seq", seq}}}});
}

// Until a sequence number is known the payload is null, not 0.
std::string Core::heartbeatFrame() const {
  return dump({{"op", 1}, {"d", seq > 0 ? json(seq) : json(nullptr)}});
}

void Core::onReady(const json& d) {
  GatewayReady r = readReady(d);
  if (r.sessionID.empty()) log::Print("discord gateway: READY without a session id");
  // An empty id makes step() identify next time, as there is nothing to resume.
  sessionID = r.sessionID;
  // The old address belongs to the previous session, so it goes even when the new READY names none
  // or an unusable one; connect() then falls back to `base`.
  resumeAddr.reset();
  resumeAddrFailed = false;
  if (!r.resumeURL.empty()) {
    if (auto a = ParseGatewayAddress(r.resumeURL))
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

// `failure` is set before `stopped`, so a thread that sees the stop under the lock also sees its
// cause. The lock is released around onFatal, so the callback may itself use what `mu` guards. A
// fatal error before the first READY is not passed to onFatal.
void Core::finish(MaybeError err) {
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

// joinMu lets several threads call this at once: the first joins, the others wait for it and then
// find nothing to join.
void Core::join() {
  std::lock_guard lock(joinMu);
  if (thread.joinable()) thread.join();
}

void Core::after(milliseconds d, std::function<void()> f) {
  waitTimer.expires_after(std::max(d, milliseconds(0)));
  // The error code is ignored on purpose: a cancelled wait still runs `f`, which is how a stop
  // gets noticed early.
  waitTimer.async_wait([f = std::move(f)](ErrorCode) { f(); });
}

// Takes the latest of now, the last identify plus the interval, and the moment the oldest counted
// one leaves the 24-hour window. With a 5 s interval and an identify 2 s ago, the wait is 3000 ms.
milliseconds Core::identifyDelay() {
  auto now = Clock::now();
  while (!identifies.empty() && now - identifies.front() >= kIdentifyWindow) identifies.pop_front();
  auto at = now;
  if (!identifies.empty()) at = std::max(at, identifies.back() + opts.identifyInterval);
  auto perDay = static_cast<std::size_t>(std::max(opts.identifyPerDay, 1));
  if (identifies.size() >= perDay) {
    at = std::max(at, identifies[identifies.size() - perDay] + kIdentifyWindow);
    log::Print("discord gateway: daily identify limit reached; waiting");
  }
  // Rounded up, so the timer cannot fire a fraction of a millisecond before the limit has passed.
  return std::chrono::ceil<milliseconds>(at - now);
}

void Core::resumeReading() {
  if (!held || !offer(*held)) return;
  // Confirmed only now that the event is taken. `held` must then be empty before Unpark(), or the
  // read would park again at once.
  if (heldInSession) seq = std::max(seq, held->seq);
  held.reset();
  if (active) active->Unpark();
}

void Core::step() {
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

void Core::connect(bool resume) {
  // `seq` still stands before the held event, so the gateway sends it again. Keeping it would also
  // park the read before RESUMED could arrive.
  if (resume && held && heldInSession) held.reset();  // the resume replays it
  viaResumeAddr = resume && resumeAddr && !resumeAddrFailed;
  active = NewConnection(*this, viaResumeAddr ? *resumeAddr : base, resume);
  active->Start([this] { ended(); });
}

void Core::ended() {
  // The outcome is taken out before `active` is moved away. From here until the next connect()
  // there is no active connection, which is why resumeReading() tests for one.
  Outcome out = std::move(active->out);
  // The connection's last handler is still on the stack; let it go after it returns.
  net::post(ioc, [c = std::move(active)] {});
  metrics::SetGatewayReady(false);
  if (stopping) return finish(std::nullopt);
  if (out.fatal) return finish(out.fatal);
  metrics::Gateway(metrics::GatewayStep::kReconnect);
  if (!out.connected) {
    // Failing to connect on the very first try is final, so a wrong address or setting shows up at
    // once instead of being retried forever.
    if (first) return finish(Errorf("unable to connect to the discord gateway: {}", out.reason));
    if (viaResumeAddr) resumeAddrFailed = true;  // the next try goes to the main address
  }
  first = false;
  if (out.succeeded) attempt = 0;
  // The back-off is computed before `attempt` grows, so a connection that had succeeded gives 0
  // here unless its outcome asks for a longer minimum.
  milliseconds delay = std::max(backoff(), out.minDelay);
  attempt = std::min(attempt + 1, 1000);
  log::Printf("discord gateway: {}; {} in {} ms", out.reason,
              sessionID.empty() ? "identifying" : "resuming", delay.count());
  after(delay, [this] { step(); });
}

}  // namespace teambridge::platform::discord::gateway_detail
