// The session's READY notice: a new session after one that could not be resumed is announced, so
// that its owner can look for what happened in the gap; a resume and Open's own READY are not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace teambridge::platform::discord
