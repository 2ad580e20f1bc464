// The session's READY notice: a new session after one that could not be resumed is announced, so
// that its owner can look for what happened in the gap; a resume and Open's own READY are not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/discord/session.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using fakes::discord::FakeDiscord;

using testsupport::Eventually;

TEST(SessionReady, AnnouncesEachNewSessionAfterOpenButNoResume) {
  FakeDiscord::Options fo;
  fo.heartbeatInterval = 100ms;
  FakeDiscord fake(fo);
  SessionOptions o;
  o.rest.baseURL = fake.APIURL();
  o.gatewayURL = fake.GatewayURL();
  o.gateway.backoffMin = 10ms;
  o.gateway.backoffMax = 100ms;
  o.gateway.identifyInterval = 0ms;
  o.gateway.invalidSessionMin = 10ms;
  o.gateway.invalidSessionMax = 20ms;
  o.readyTimeout = 5s;
  Session s(fake.Token(), o);
  std::atomic<int> readies{0};
  std::atomic<bool> userKnown{true};
  s.OnReady([&](Session& self) {
    if (self.BotUser().id != fake.BotUser().id) userKnown = false;
    ++readies;
  });
  ASSERT_EQ(s.Open(), std::nullopt);
  auto& gw = fake.Gateway();

  gw.DropConnections();
  ASSERT_TRUE(Eventually([&] { return gw.ResumeCount() == 1; }));
  gw.SendInvalidSession(false);
  ASSERT_TRUE(Eventually([&] { return readies == 1; }));
  gw.CloseConnections(4009);
  ASSERT_TRUE(Eventually([&] { return readies == 2; }));
  gw.SendReconnect();
  ASSERT_TRUE(Eventually([&] { return gw.ResumeCount() == 2; }));
  std::this_thread::sleep_for(50ms);  // room for a stray notice

  EXPECT_EQ(readies, 2);
  EXPECT_EQ(gw.IdentifyCount(), 3);
  EXPECT_TRUE(userKnown);
  s.Close();
}

// The gateway releases Open before it reports Open's READY; held back until Open has returned, that
// READY still is Open's own and is not announced.
TEST(SessionReady, OpensOwnReadyIsNotAnnouncedWhenReportedAfterOpenReturned) {
  FakeDiscord fake;
  SessionOptions o;
  o.rest.baseURL = fake.APIURL();
  o.gatewayURL = fake.GatewayURL();
  o.gateway.identifyInterval = 0ms;
  o.readyTimeout = 5s;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, held = false, timedOut = false;
  o.beforeReadyForTest = [&] {
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    timedOut = !cv.wait_for(lock, 5s, [&] { return opened; });
  };
  Session s(fake.Token(), o);
  std::atomic<int> readies{0};
  s.OnReady([&](Session&) { ++readies; });
  ASSERT_EQ(s.Open(), std::nullopt);
  {
    std::lock_guard lock(mu);
    opened = true;
  }
  cv.notify_all();
  // The gateway handles frames in order: once a later event is applied, the READY was judged.
  auto later = fake.AddTextChannel("later");
  ASSERT_TRUE(Eventually([&] { return s.State().Channel(later).has_value(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held);
    EXPECT_FALSE(timedOut) << "the READY was not held until Open returned";
  }
  // An announcement would run on the session's READY thread at once.
  EXPECT_FALSE(Eventually([&] { return readies > 0; }, 500ms, 10ms));
  s.Close();
}

}  // namespace
}  // namespace teambridge::platform::discord
