#include "platform/discord/session.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::discord {

namespace {
RestOptions withState(RestOptions o, std::shared_ptr<State> st) {
  o.state = std::move(st);
  return o;
}

// A refused thread create is offered again when a queued post starts: without a queue, no post
// would ever start to say so.
WorkerPoolOptions withQueue(WorkerPoolOptions o) {
  o.maxQueued = std::max<std::size_t>(o.maxQueued, 1);
  return o;
}

}  // namespace

// Counts dropped interactions and logs them as one line a second at most. The line is written by a
// thread of its own, started at the first drop, so the end of a burst is reported even when no
// event follows it.
class Session::DropReport {
 public:
  explicit DropReport(std::chrono::milliseconds budget) : budget_(budget) {}
  ~DropReport() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    flush();  // what came after the last line
  }

  void Late() {
    metrics::EventDropped();
    add(late_);
  }
  void Full() {
    metrics::EventDropped();
    add(full_);
  }

 private:
  void add(std::size_t& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    cv_.notify_one();
  }

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait(lock, st, [this] { return late_ + full_ > 0; });
      // No sooner than a second after the last line; the stop cuts it short, the destructor logs.
      cv_.wait_until(lock, st, next_, [] { return false; });
      if (st.stop_requested()) break;
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  void flush() {
    std::size_t late, full;
    {
      std::lock_guard lock(mu_);
      late = std::exchange(late_, 0);
      full = std::exchange(full_, 0);
      if (late + full == 0) return;
      next_ = Clock::now() + std::chrono::seconds(1);
    }
    log::Printf(
        "discord: dropped {} interactions that could no longer be answered in time ({} waited "
        "over {} ms, {} found the queue full)",
        late + full, late, budget_.count(), full);
  }

  const std::chrono::milliseconds budget_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t late_ = 0;
  std::size_t full_ = 0;
  Clock::time_point next_{};
  std::jthread thread_;
};

Session::Session(std::string token, SessionOptions opts)
    : token_(std::move(token)),
      opts_(std::move(opts)),
      state_(opts_.sharedRest && opts_.sharedState ? opts_.sharedState
                                                   : std::make_shared<discord::State>()),
      rest_(opts_.sharedRest ? opts_.sharedRest
                             : std::make_shared<Rest>(token_, withState(opts_.rest, state_))),
      drops_(std::make_unique<DropReport>(opts_.interactionBudget)),
      members_(std::make_unique<discord::Members>(opts_.members)),
      pool_(std::make_unique<WorkerPool>(opts_.pool)),
      posts_(std::make_unique<WorkerPool>(withQueue(opts_.posts))),
      answers_(opts_.firstAnswer ? std::make_unique<WorkerPool>(opts_.answers) : nullptr) {}

Session::~Session() { Close(); }

void Session::OnInteractionCreate(InteractionHandler h) { onInteraction_.push_back(std::move(h)); }

void Session::OnThreadCreate(ThreadHandler h) { onThread_.push_back(std::move(h)); }

void Session::OnThreadOverflow(ThreadHandler h) { onThreadOverflow_.push_back(std::move(h)); }

void Session::OnReady(ReadyHandler h) { onReady_.push_back(std::move(h)); }

MaybeError Session::Open() {
  {
    std::lock_guard lock(mu_);
    if (opened_ || closed_) return Error("the session was opened before");
    opened_ = true;
  }
  auto url = gatewayURL();
  if (!url) return url.error();
  auto gw = std::make_unique<Gateway>(gatewayOptions(std::move(*url)));
  {
    std::lock_guard lock(gateMu_);
    reader_ = gw.get();  // kept in gateway_ from Open on, whatever Open returns
  }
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
  return takeReady();
}

Result<std::string> Session::gatewayURL() {
  if (!opts_.gatewayURL.empty()) return opts_.gatewayURL;
  auto info = rest_->GatewayBot();
  if (!info) return Fail(Wrapf(info.error(), "unable to get the gateway address: {}"));
  // Identifying past the daily limit makes Discord reset the token.
  const auto& limit = info->session_start_limit;
  if (limit.total > 0 && limit.remaining <= 0) {
    return Fail(Errorf("no session starts left for today; the limit resets in {} s",
                       limit.reset_after / 1000));
  }
  return info->url;
}

GatewayOptions Session::gatewayOptions(std::string url) {
  GatewayOptions g = opts_.gateway;
  g.token = token_;
  g.url = std::move(url);
  g.onDispatch = [this](GatewayEvent& ev) {
    // Before the event's handlers are queued, so that they and every later event see it. An
    // event offered again after a pause is applied again, which changes nothing.
    state_->OnEvent(ev.type, ev.d);
    members_->OnEvent(ev.type, ev.d);
    std::string type = ev.type;
    bool taken = admit(ev);
    if (taken) metrics::Event(type);
    return taken;
  };
  g.onFatal = [this](const Error& e) {
    if (opts_.onFatal) opts_.onFatal(e);
  };
  if (!onReady_.empty()) {
    g.onReady = [this] {
      if (opts_.beforeReadyForTest) opts_.beforeReadyForTest();
      std::lock_guard lock(readyMu_);
      if (!openReadySeen_) {
        openReadySeen_ = true;  // Open's own READY
        return;
      }
      if (!readyArmed_) return;  // Close has begun
      ++readyPending_;
      readyCv_.notify_one();
    };
  }
  return g;
}

MaybeError Session::takeReady() {
  GatewayReady ready = gateway_->Ready();
  auto user = DecodeUser(ready.user);
  if (!user || user->id.empty() || ready.applicationID.empty()) {
    gateway_->Close();
    return Error("the discord gateway's READY carried no bot user or application id");
  }
  {
    std::lock_guard lock(mu_);
    botUser_ = *user;
    applicationID_ = ready.applicationID;
  }
  if (!onReady_.empty()) {
    std::lock_guard lock(readyMu_);
    if (!readyClosed_) {
      readyArmed_ = true;
      readyThread_ = std::jthread([this](std::stop_token st) { readyLoop(st); });
    }
  }
  return std::nullopt;
}

void Session::readyLoop(std::stop_token stop) {
  std::unique_lock lock(readyMu_);
  for (;;) {
    readyCv_.wait(lock, stop, [this] { return readyPending_ > 0; });
    if (stop.stop_requested()) return;
    readyPending_ = 0;
    lock.unlock();
    for (auto& h : onReady_) {
      if (!Fence::Process().Open()) break;
      try {
        h(*this);
      } catch (const std::exception& e) {
        log::Printf("discord: READY handler failed: {}", e.what());
      } catch (...) {
        log::Print("discord: READY handler failed");
      }
    }
    lock.lock();
  }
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
  std::jthread ready;
  {
    std::lock_guard lock(readyMu_);
    readyClosed_ = true;
    readyArmed_ = false;
    ready = std::move(readyThread_);
  }
  if (ready.joinable()) {
    ready.request_stop();
    ready.join();  // a run under way ends first
  }
  // Answer tasks queue handler tasks: they end first.
  if (answers_) answers_->Wait();
  pool_->Wait();
  posts_->Wait();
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

bool Session::admit(GatewayEvent& ev) {
  const Clock::time_point received = Clock::now();
  if (ev.type == "INTERACTION_CREATE" && answers_) {
    bool queued =
        answers_->TrySubmit([this, ev = std::move(ev), received] { answer(ev, received); });
    if (!queued) drops_->Full();
    return true;
  }
  if (ev.type == "INTERACTION_CREATE") {
    queueInteractionWork(received, [this, ev = std::move(ev)] { handle(ev); });
    return true;
  }
  if (ev.type == "THREAD_CREATE") {
    {
      std::lock_guard lock(gateMu_);
      // A copy: a refused task is gone, and the gateway keeps the event to offer it again.
      if (posts_->TrySubmit([this, ev, received] {
            started();
            metrics::EventStarted(received);
            handle(ev);
            metrics::EventHandled();
          }))
        return true;
      if (onThreadOverflow_.empty()) {
        readerWaits_ = true;
        return false;
      }
    }
    overflow(ev);
    return true;
  }
  return true;
}

void Session::overflow(const GatewayEvent& ev) {
  if (!Fence::Process().Open()) return;
  auto ch = DecodeChannel(ev.d);
  if (!ch) {
    log::Printf("discord: THREAD_CREATE #{} dropped: {}", ev.seq, ch.error());
    return;
  }
  for (auto& h : onThreadOverflow_) {
    try {
      h(*this, *ch);
    } catch (const std::exception& e) {
      log::Printf("discord: THREAD_CREATE overflow handler failed: {}", e.what());
    } catch (...) {
      log::Print("discord: THREAD_CREATE overflow handler failed");
    }
  }
}

void Session::started() {
  // Under the lock that admit holds while it is refused: a task taken after the refusal sees it.
  std::lock_guard lock(gateMu_);
  if (!readerWaits_ || reader_ == nullptr) return;
  // Read on once half the queue is free, so the posts read next find room too. Every queued post
  // starts here, so the queue is seen at each size on its way down.
  if (posts_->Snapshot().queued > posts_->Options().maxQueued / 2) return;
  readerWaits_ = false;
  reader_->ResumeReading();
}

void Session::answer(const GatewayEvent& ev, Clock::time_point received) {
  if (Clock::now() - received > opts_.interactionBudget) return drops_->Late();
  auto in = DecodeInteraction(ev.d);
  if (!in) {
    log::Printf("discord: INTERACTION_CREATE #{} dropped: {}", ev.seq, in.error());
    return;
  }
  std::optional<InteractionResponse> first;
  try {
    first = opts_.firstAnswer(*in);
  } catch (const std::exception& e) {
    log::Printf("discord: first answer failed: {}", e.what());
  }
  if (first) {
    // The answer thread's own clock for the first-answer histogram; the handler starts its own.
    metrics::EventStarted(received);
    if (auto err = rest_->InteractionRespond(in->id, in->token, *first)) {
      log::Warn("discord: first answer not sent",
                {{"interaction", in->id}, {"error", err->message}});
    }
    in->answered = true;
  }
  // Only the rest of the work waits for a handler thread, under the same budget as before.
  queueInteractionWork(received, [this, in = std::move(*in)] { runInteraction(in); });
}

void Session::queueInteractionWork(Clock::time_point received, std::function<void()> work) {
  bool queued = pool_->TrySubmit([this, received, work = std::move(work)] {
    if (Clock::now() - received > opts_.interactionBudget) return drops_->Late();
    metrics::EventStarted(received);
    work();
    metrics::EventHandled();
  });
  if (!queued) drops_->Full();
}

void Session::runInteraction(const Interaction& in) {
  for (auto& h : onInteraction_) {
    try {
      h(*this, in);
    } catch (const std::exception& e) {
      log::Printf("discord: INTERACTION_CREATE handler failed: {}", e.what());
    } catch (...) {
      log::Print("discord: INTERACTION_CREATE handler failed");
    }
  }
}

void Session::handle(const GatewayEvent& ev) {
  // A replica that cannot prove it leads handles nothing, whatever its socket still held.
  if (!Fence::Process().Open()) {
    log::Debugf("discord: {} #{} not handled: this replica does not hold the leadership", ev.type,
                ev.seq);
    return;
  }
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
