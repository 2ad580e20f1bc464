#include "platform/discord/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/fakes/discord/fake_gateway.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using fakes::discord::FakeGateway;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "sekret-token.abc";

FakeGateway::Options fakeOptions(std::chrono::milliseconds heartbeat = 200ms) {
  FakeGateway::Options o;
  o.token = kToken;
  o.user = json{{"id", "4242"}, {"username", "teambridge"}, {"bot", true}};
  o.applicationId = "777";
  o.heartbeatInterval = heartbeat;
  return o;
}

GatewayOptions clientOptions(const std::string& url) {
  GatewayOptions o;
  o.token = kToken;
  o.url = url;
  o.jitter = [] { return 0.5; };
  o.backoffMin = 10ms;
  o.backoffMax = 100ms;
  o.invalidSessionMin = 10ms;
  o.invalidSessionMax = 30ms;
  o.identifyInterval = 0ms;
  o.connectTimeout = 2s;
  o.closeTimeout = 500ms;
  return o;
}

using testsupport::Eventually;

// What the gateway handed over, in order; each test event carries its number in d.n.
class Events {
 public:
  // Takes events numbered up to the limit and refuses later ones, as a full queue does.
  std::function<bool(GatewayEvent&)> Sink() {
    return [this](GatewayEvent& ev) {
      std::lock_guard lock(mu_);
      if (ev.d.value("n", 0) > limit_) return false;
      arrived_.push_back(std::chrono::steady_clock::now());
      events_.push_back(std::move(ev));
      return true;
    };
  }
  void SetLimit(int n) {
    std::lock_guard lock(mu_);
    limit_ = n;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<int> Numbers() const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& ev : events_) out.push_back(ev.d.value("n", -1));
    return out;
  }
  std::vector<GatewayEvent> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The sequence number of the last event handed over before `t`; 0 when none was.
  int64_t LastSeqBefore(std::chrono::steady_clock::time_point t) const {
    std::lock_guard lock(mu_);
    int64_t last = 0;
    for (std::size_t k = 0; k < events_.size() && arrived_[k] < t; ++k) last = events_[k].seq;
    return last;
  }

 private:
  mutable std::mutex mu_;
  std::vector<GatewayEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
  int limit_ = 1 << 30;
};

void dispatchRange(FakeGateway& fake, int from, int to) {
  for (int n = from; n <= to; ++n) fake.Dispatch("INTERACTION_CREATE", json{{"n", n}});
}

std::vector<int> numbers(int from, int to) {
  std::vector<int> v;
  for (int n = from; n <= to; ++n) v.push_back(n);
  return v;
}

std::vector<FakeGateway::Frame> framesWithOp(const FakeGateway& fake, int op) {
  std::vector<FakeGateway::Frame> out;
  for (auto& f : fake.Received())
    if (f.payload.value("op", -1) == op) out.push_back(f);
  return out;
}

TEST(GatewayTest, IdentifiesWithEveryUnprivilegedIntentAndReadsReady) {
  FakeGateway fake(fakeOptions());
  Events events;
  auto o = clientOptions(fake.Url());
  o.onDispatch = events.Sink();
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);

  GatewayReady r = gw.Ready();
  EXPECT_EQ(r.sessionID, "fake-session-1");
  EXPECT_EQ(r.resumeURL, fake.Url());
  EXPECT_EQ(r.user.value("id", ""), "4242");
  EXPECT_EQ(r.applicationID, "777");

  json id = fake.LastIdentify();
  EXPECT_EQ(id.value("token", ""), kToken);
  uint64_t want = 0;
  for (int bit : {0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 20, 21, 24, 25})
    want |= uint64_t{1} << bit;
  EXPECT_EQ(id.value("intents", uint64_t{0}), want);
  EXPECT_EQ(id["properties"].value("browser", ""), "teambridge");
  EXPECT_EQ(id["properties"].value("device", ""), "teambridge");
  EXPECT_FALSE(id["properties"].value("os", "").empty());

  fake.Dispatch("THREAD_CREATE", json{{"n", 1}});
  ASSERT_TRUE(Eventually([&] { return events.Size() == 1; }));
  EXPECT_EQ(events.All()[0].type, "THREAD_CREATE");
  EXPECT_EQ(events.All()[0].seq, 2);  // READY was 1

  gw.Close();
  gw.Close();
  EXPECT_TRUE(Eventually([&] { return fake.LastCloseCode() == 1000; }));
  EXPECT_EQ(gw.Wait(), std::nullopt);
}

TEST(GatewayTest, HeartbeatsAfterJitterThenEveryIntervalWithTheLastSequence) {
  constexpr auto kInterval = 200ms;
  FakeGateway fake(fakeOptions(kInterval));
  std::atomic<int> jitterCalls = 0;
  auto o = clientOptions(fake.Url());
  o.jitter = [&] {
    ++jitterCalls;
    return 0.25;
  };
  Gateway gw(o);
  auto opened = std::chrono::steady_clock::now();  // before HELLO can arrive
  ASSERT_EQ(gw.Open(5s), std::nullopt);
  dispatchRange(fake, 1, 2);  // sequence numbers 2 and 3
  ASSERT_TRUE(Eventually([&] { return fake.HeartbeatCount() >= 4; }));

  auto identify = framesWithOp(fake, 2);
  auto beats = framesWithOp(fake, 1);
  ASSERT_EQ(identify.size(), 1u);
  // Timers never fire early: beat k leaves no sooner than (jitter + k) intervals after HELLO.
  for (std::size_t k = 0; k < beats.size(); ++k) {
    auto due = std::chrono::duration<double, std::milli>(kInterval) * (0.25 + k);
    EXPECT_GE(beats[k].at - opened, due) << "beat " << k;
  }
  EXPECT_EQ(beats.back().payload["d"], 3);
  EXPECT_GE(jitterCalls.load(), 1);
  // Every beat was acknowledged: no reconnect.
  EXPECT_EQ(fake.IdentifyCount(), 1);
  EXPECT_EQ(fake.ResumeCount(), 0);
}

TEST(GatewayTest, AnswersAHeartbeatRequestAtOnce) {
  FakeGateway fake(fakeOptions(60s));
  auto o = clientOptions(fake.Url());
  o.jitter = [] { return 0.99; };  // the first scheduled beat is a minute away
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);
  EXPECT_EQ(fake.HeartbeatCount(), 0);
  fake.SendHeartbeatRequest();
  EXPECT_TRUE(Eventually([&] { return fake.HeartbeatCount() == 1; }));
}

// Numbers past int64 must not wrap into meaning: op 2^32+7 is not a reconnect request, and a
// sequence of 2^64-1 is not a negative one that a later resume would send.
TEST(GatewayTest, OutsizeOpcodesAndSequencesDoNotWrap) {
  FakeGateway fake(fakeOptions());
  Events events;
  auto o = clientOptions(fake.Url());
  o.onDispatch = events.Sink();
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);
  fake.SendRaw(R"({"op":4294967303,"d":null})");
  fake.SendRaw(R"({"op":0,"t":"THREAD_CREATE","s":18446744073709551615,"d":{"n":1}})");
  ASSERT_TRUE(Eventually([&] { return events.Size() == 1; }));
  EXPECT_EQ(events.All()[0].seq, 0);
  fake.Dispatch("THREAD_CREATE", json{{"n", 2}});
  ASSERT_TRUE(Eventually([&] { return events.Size() == 2; }));
  EXPECT_EQ(fake.SessionCount(), 1);  // no reconnect, no resume
  EXPECT_EQ(fake.IdentifyCount(), 1);
}

struct Fault {
  const char* name;
  std::function<void(FakeGateway&)> inject;
  std::function<void(FakeGateway&)> afterResume;
  bool afterDelivery = false;  // inject once the first events arrived, not while in flight
};

class ResumeTest : public ::testing::TestWithParam<Fault> {};

// A numbered series dispatched across the fault arrives whole, in order, each event once.
TEST_P(ResumeTest, ResumesWithoutLosingOrRepeatingEvents) {
  FakeGateway fake(fakeOptions(100ms));
  Events events;
  auto o = clientOptions(fake.Url());
  o.onDispatch = events.Sink();
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);

  dispatchRange(fake, 1, 10);
  if (GetParam().afterDelivery) {
    ASSERT_TRUE(Eventually([&] { return events.Size() == 10; }));
  }
  GetParam().inject(fake);
  dispatchRange(fake, 11, 20);
  ASSERT_TRUE(Eventually([&] { return fake.ResumeCount() >= 1; }));
  if (GetParam().afterResume) GetParam().afterResume(fake);
  dispatchRange(fake, 21, 30);
  ASSERT_TRUE(Eventually([&] { return events.Size() >= 30; }));
  std::this_thread::sleep_for(50ms);  // room for a stray duplicate to show up

  EXPECT_EQ(events.Numbers(), numbers(1, 30));
  EXPECT_EQ(fake.IdentifyCount(), 1);
  EXPECT_NE(fake.LastCloseCode(), 1000);  // 1000 would have ended the session
  EXPECT_EQ(gw.Failure(), std::nullopt);

  // Each RESUME names the last sequence the client received: the fake replays from there, so a
  // lower number would pass unseen above, the client dropping what it had.
  auto resumes = fake.Resumes();
  ASSERT_FALSE(resumes.empty());
  // Before the first resume the client had READY (1) and the events it handed over.
  EXPECT_EQ(resumes[0].seq, std::max<int64_t>(1, events.LastSeqBefore(resumes[0].at)));
  for (const auto& r : resumes) {
    // A later one may also count a RESUMED, which is no event of the sink's.
    EXPECT_GE(r.seq, events.LastSeqBefore(r.at));
    EXPECT_LE(r.seq, r.sessionSeq);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ResumeTest,
    ::testing::Values(Fault{"DroppedSocket", [](FakeGateway& f) { f.DropConnections(); }, nullptr},
                      Fault{"Reconnect", [](FakeGateway& f) { f.SendReconnect(); }, nullptr},
                      Fault{"ResumableInvalidSession",
                            [](FakeGateway& f) { f.SendInvalidSession(true); }, nullptr},
                      Fault{"Close4000", [](FakeGateway& f) { f.CloseConnections(4000); }, nullptr},
                      Fault{"Close4008", [](FakeGateway& f) { f.CloseConnections(4008); }, nullptr},
                      Fault{"ZombieConnection", [](FakeGateway& f) { f.SetAckHeartbeats(false); },
                            [](FakeGateway& f) { f.SetAckHeartbeats(true); }},
                      Fault{"ReplayOverlapsDeliveredEvents",
                            [](FakeGateway& f) {
                              f.SetReplayOverlap(5);
                              f.DropConnections();
                            },
                            nullptr, true}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

class BackPressureTest : public ::testing::TestWithParam<Fault> {};

// A refused event stops the reading while heartbeats go on; ResumeReading offers it again and the
// series arrives whole, in order, each event once, also when the connection is lost meanwhile.
TEST_P(BackPressureTest, AHeldEventIsNeitherLostNorRepeated) {
  FakeGateway fake(fakeOptions(100ms));
  Events events;
  events.SetLimit(3);
  auto o = clientOptions(fake.Url());
  o.onDispatch = events.Sink();
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);

  dispatchRange(fake, 1, 10);
  ASSERT_TRUE(Eventually([&] { return events.Size() == 3; }));
  int beats = fake.HeartbeatCount();
  if (GetParam().inject) {
    GetParam().inject(fake);
    dispatchRange(fake, 11, 15);
    ASSERT_TRUE(Eventually([&] { return fake.ResumeCount() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return fake.HeartbeatCount() >= beats + 4; }));
  EXPECT_EQ(events.Numbers(), numbers(1, 3));

  events.SetLimit(1 << 30);
  gw.ResumeReading();
  const int last = GetParam().inject ? 15 : 10;
  ASSERT_TRUE(Eventually([&] { return events.Size() >= static_cast<std::size_t>(last); }));
  std::this_thread::sleep_for(50ms);  // room for a stray duplicate to show up
  EXPECT_EQ(events.Numbers(), numbers(1, last));
  EXPECT_EQ(fake.IdentifyCount(), 1);
  // Unread ACKs while paused are not taken for a dead connection.
  if (!GetParam().inject) {
    EXPECT_EQ(fake.ResumeCount(), 0);
  }
  EXPECT_EQ(gw.Failure(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BackPressureTest,
    ::testing::Values(Fault{"None", nullptr, nullptr},
                      Fault{"DroppedSocket", [](FakeGateway& f) { f.DropConnections(); }, nullptr}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

class ReidentifyTest : public ::testing::TestWithParam<Fault> {};

// The session is gone: a new IDENTIFY, within the identify rate limit, and the new session's
// events (numbered from 1 again) all arrive.
TEST_P(ReidentifyTest, IdentifiesAfreshAndDeliversTheNewSession) {
  constexpr auto kIdentifyInterval = 300ms;
  FakeGateway fake(fakeOptions());
  Events events;
  auto o = clientOptions(fake.Url());
  o.onDispatch = events.Sink();
  o.identifyInterval = kIdentifyInterval;
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);
  dispatchRange(fake, 1, 5);
  ASSERT_TRUE(Eventually([&] { return events.Size() == 5; }));

  GetParam().inject(fake);
  ASSERT_TRUE(fake.WaitSessions(2, 5s));
  dispatchRange(fake, 6, 10);
  ASSERT_TRUE(Eventually([&] { return events.Size() >= 10; }));

  EXPECT_EQ(events.Numbers(), numbers(1, 10));
  EXPECT_EQ(fake.IdentifyCount(), 2);
  EXPECT_EQ(fake.ResumeCount(), 0);
  EXPECT_EQ(gw.Ready().sessionID, "fake-session-2");
  auto identifies = framesWithOp(fake, 2);
  ASSERT_EQ(identifies.size(), 2u);
  // The client counts from when it sent the first, the fake from when it read it.
  EXPECT_GE(identifies[1].at - identifies[0].at, kIdentifyInterval - 20ms);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReidentifyTest,
    ::testing::Values(
        Fault{"InvalidSession", [](FakeGateway& f) { f.SendInvalidSession(false); }, nullptr},
        Fault{"Close4003", [](FakeGateway& f) { f.CloseConnections(4003); }, nullptr},
        Fault{"Close4007", [](FakeGateway& f) { f.CloseConnections(4007); }, nullptr},
        Fault{"Close4009", [](FakeGateway& f) { f.CloseConnections(4009); }, nullptr}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

struct FatalCase {
  uint16_t code;
  const char* says;
};

class FatalCloseTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalCloseTest, StopsAndReportsOnce) {
  FakeGateway fake(fakeOptions());
  std::mutex mu;
  std::vector<std::string> reported;
  auto o = clientOptions(fake.Url());
  o.onFatal = [&](const Error& e) {
    std::lock_guard lock(mu);
    reported.push_back(e.message);
  };
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);

  fake.CloseConnections(GetParam().code);
  MaybeError err = gw.Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr(std::to_string(GetParam().code)));
  EXPECT_THAT(err->message, HasSubstr(GetParam().says));
  EXPECT_THAT(err->message, Not(HasSubstr(kToken)));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, std::vector<std::string>{err->message});
  EXPECT_EQ(fake.IdentifyCount(), 1);
  EXPECT_EQ(fake.ResumeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FatalCloseTest,
    ::testing::Values(FatalCase{4004, "authentication failed"}, FatalCase{4010, "invalid shard"},
                      FatalCase{4011, "sharding required"}, FatalCase{4012, "invalid API version"},
                      FatalCase{4013, "invalid intents"}, FatalCase{4014, "disallowed intents"}),
    [](const ::testing::TestParamInfo<FatalCase>& i) { return std::to_string(i.param.code); });

TEST(GatewayOpenTest, RefusedTokenAndPrivilegedIntentsFailOpen) {
  FakeGateway fake(fakeOptions());
  {
    auto o = clientOptions(fake.Url());
    o.token = "not-the-token";
    Gateway gw(o);
    MaybeError err = gw.Open(5s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->message, HasSubstr("authentication failed"));
    EXPECT_THAT(err->message, Not(HasSubstr("not-the-token")));
  }
  {
    auto o = clientOptions(fake.Url());
    o.intents = kDefaultIntents | (1u << 15);
    Gateway gw(o);
    MaybeError err = gw.Open(5s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->message, HasSubstr("disallowed intents"));
  }
  EXPECT_EQ(fake.IdentifyCount(), 0);
}

TEST(GatewayOpenTest, FailsWhenTheFirstConnectionCannotBeMade) {
  namespace net = boost::asio;
  net::io_context ioc;
  // A port nobody listens on, and a listener that accepts TCP but never answers.
  net::ip::tcp::acceptor closed(ioc, {net::ip::make_address("127.0.0.1"), 0});
  auto closedPort = closed.local_endpoint().port();
  closed.close();
  net::ip::tcp::acceptor silent(ioc, {net::ip::make_address("127.0.0.1"), 0});
  auto silentURL = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  struct Case {
    std::string url;
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds readyTimeout;
    const char* says;
  };
  for (const Case& c : {
           Case{"ws://127.0.0.1:" + std::to_string(closedPort), 2s, 5s, "unable to connect"},
           Case{silentURL, 200ms, 5s, "timed out"},
           Case{silentURL, 5s, 200ms, "no READY"},
           Case{"https://gateway.example", 2s, 5s, "ws:// or wss://"},
           // Ports and hosts by the one rule the proxy address follows too.
           Case{"ws://127.0.0.1:99999", 2s, 5s, "bad port"},
           Case{"ws://127.0.0.1:0/", 2s, 5s, "bad port"},
           Case{"ws://[::1]x/", 2s, 5s, "bad host"},
           Case{"wss:///?v=10", 2s, 5s, "no host"},
       }) {
    auto o = clientOptions(c.url);
    o.connectTimeout = c.connectTimeout;
    Gateway gw(o);
    MaybeError err = gw.Open(c.readyTimeout);
    ASSERT_TRUE(err.has_value()) << c.url;
    EXPECT_THAT(err->message, HasSubstr(c.says)) << c.url;
  }
}

TEST(GatewayCloseTest, CloseCutsAReconnectWaitShort) {
  FakeGateway fake(fakeOptions());
  auto o = clientOptions(fake.Url());
  o.backoffMin = std::chrono::hours(1);
  o.backoffMax = std::chrono::hours(1);
  Gateway gw(o);
  ASSERT_EQ(gw.Open(5s), std::nullopt);
  // The first retry after a success is immediate; make it fail so the next wait is an hour.
  fake.CloseConnections(4000);
  ASSERT_TRUE(fake.WaitSessions(2, 5s));
  fake.CloseConnections(4000);
  std::this_thread::sleep_for(50ms);
  auto closed = std::async(std::launch::async, [&] { gw.Close(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gw.Wait(), std::nullopt);
}

}  // namespace
}  // namespace teambridge::platform::discord
