#include "platform/discord/session.hpp"

#include <exception>
#include <utility>

#include "platform/core/endpoint.hpp"
#include "platform/core/log.hpp"

namespace teambridge::platform::discord {

namespace {
RestOptions withState(RestOptions o, std::shared_ptr<State> st) {
  o.state = std::move(st);
  return o;
}
}  // namespace

Session::Session(std::string token, SessionOptions opts)
    : token_(std::move(token)),
      opts_(std::move(opts)),
      envGatewayURL_(Endpoint("DISCORD_GATEWAY_URL", "")),
      state_(std::make_shared<discord::State>()),
      rest_(token_, withState(opts_.rest, state_)),
      pool_(std::make_unique<WorkerPool>(opts_.workers)) {
  // The REST calls take libcurl's proxy from the same variables.
  if (opts_.gateway.proxy.Empty()) opts_.gateway.proxy = ProxySettings::FromEnvironment();
}

Session::~Session() { Close(); }

void Session::OnInteractionCreate(InteractionHandler h) { onInteraction_.push_back(std::move(h)); }

void Session::OnThreadCreate(ThreadHandler h) { onThread_.push_back(std::move(h)); }

MaybeError Session::Open() {
  {
    std::lock_guard lock(mu_);
    if (opened_ || closed_) return Error("the session was opened before");
    opened_ = true;
  }
  std::string url = !opts_.gatewayURL.empty() ? opts_.gatewayURL : envGatewayURL_;
  if (url.empty()) {
    auto info = rest_.GatewayBot();
    if (!info) return Wrapf(info.error(), "unable to get the gateway address: {}");
    // Identifying past the daily limit makes Discord reset the token.
    const auto& limit = info->session_start_limit;
    if (limit.total > 0 && limit.remaining <= 0)
      return Errorf("no session starts left for today; the limit resets in {} s",
                    limit.reset_after / 1000);
    url = info->url;
  }

  GatewayOptions g = opts_.gateway;
  g.token = token_;
  g.url = url;
  g.onDispatch = [this](GatewayEvent ev) {
    // Before the event's handlers are queued, so that they and every later event see it.
    state_->OnEvent(ev.type, ev.d);
    if (ev.type != "INTERACTION_CREATE" && ev.type != "THREAD_CREATE") return;
    pool_->Submit([this, ev = std::move(ev)] { handle(ev); });
  };
  g.onFatal = [this](const Error& e) {
    if (opts_.onFatal) opts_.onFatal(e);
  };
  auto gw = std::make_unique<Gateway>(std::move(g));
  auto err = gw->Open(opts_.readyTimeout);
  bool closed;
  {
    std::lock_guard lock(mu_);
    gateway_ = std::move(gw);
    closed = closed_;
  }
  if (err) return err;
  if (closed) {  // Close ran while the gateway was connecting
    gateway_->Close();
    return Error("the session was closed while opening");
  }

  GatewayReady ready = gateway_->Ready();
  auto user = DecodeUser(ready.user);
  if (!user || user->id.empty() || ready.applicationID.empty()) {
    gateway_->Close();
    return Error("the discord gateway's READY carried no bot user or application id");
  }
  std::lock_guard lock(mu_);
  botUser_ = *user;
  applicationID_ = ready.applicationID;
  return std::nullopt;
}

void Session::Close() {
  Gateway* gw;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    gw = gateway_.get();
  }
  if (gw) gw->Close();
  pool_->Wait();
}

MaybeError Session::Wait() {
  Gateway* gw;
  {
    std::lock_guard lock(mu_);
    gw = gateway_.get();
  }
  return gw ? gw->Wait() : std::nullopt;
}

User Session::BotUser() const {
  std::lock_guard lock(mu_);
  return botUser_;
}

std::string Session::ApplicationID() const {
  std::lock_guard lock(mu_);
  return applicationID_;
}

void Session::handle(const GatewayEvent& ev) {
  auto run = [&ev](auto&& handler, const auto& record) {
    try {
      handler(record);
    } catch (const std::exception& e) {
      log::Printf("discord: {} handler failed: {}", ev.type, e.what());
    } catch (...) {
      log::Printf("discord: {} handler failed", ev.type);
    }
  };
  if (ev.type == "INTERACTION_CREATE") {
    if (onInteraction_.empty()) return;
    auto in = DecodeInteraction(ev.d);
    if (!in) {
      log::Printf("discord: INTERACTION_CREATE #{} dropped: {}", ev.seq, in.error());
      return;
    }
    for (auto& h : onInteraction_) run([&](const Interaction& i) { h(*this, i); }, *in);
  } else if (ev.type == "THREAD_CREATE") {
    if (onThread_.empty()) return;
    auto ch = DecodeChannel(ev.d);
    if (!ch) {
      log::Printf("discord: THREAD_CREATE #{} dropped: {}", ev.seq, ch.error());
      return;
    }
    for (auto& h : onThread_) run([&](const Channel& c) { h(*this, c); }, *ch);
  }
}

}  // namespace teambridge::platform::discord
