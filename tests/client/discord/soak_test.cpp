// The bot under a gateway that keeps failing: while forum posts and slash commands flow, the fake
// gateway drops connections, stops acknowledging heartbeats, asks for reconnects, invalidates the
// session and closes with every code that allows a reconnect. Nothing may be lost or done twice.
// TB_SOAK_SECONDS lengthens the run (default 20).
#include <gmock/gmock.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/client/discord/fixture.hpp"

namespace teambridge::client::discord::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds soakLength() {
  const char* v = std::getenv("TB_SOAK_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return std::chrono::seconds(n > 0 ? n : 20);
}

struct GatewayFault {
  std::string name;
  bool resumable;  // false: Discord forgets the session and the bot must identify afresh
  std::function<void(fd::FakeGateway&)> inject;
};

std::vector<GatewayFault> gatewayFaults() {
  std::vector<GatewayFault> f = {
      {"drop", true, [](fd::FakeGateway& g) { g.DropConnections(); }},
      {"op 7", true, [](fd::FakeGateway& g) { g.SendReconnect(); }},
      {"op 9 resumable", true, [](fd::FakeGateway& g) { g.SendInvalidSession(true); }},
      {"op 9", false, [](fd::FakeGateway& g) { g.SendInvalidSession(false); }},
      {"missed ACKs", true, [](fd::FakeGateway& g) { g.SetAckHeartbeats(false); }},
  };
  for (uint16_t code : {4000, 4001, 4002, 4005, 4008}) {
    f.push_back({fmt::format("close {}", code), true,
                 [code](fd::FakeGateway& g) { g.CloseConnections(code); }});
  }
  for (uint16_t code : {4003, 4007, 4009}) {
    f.push_back({fmt::format("close {}", code), false,
                 [code](fd::FakeGateway& g) { g.CloseConnections(code); }});
  }
  return f;
}

class SoakTest : public BotTest {
 protected:
  void SetUp() override {
    auto o = FakeOptions();
    o.heartbeatInterval = 300ms;  // a missed ACK shows within a beat or two
    SetUpDiscord(o);
    SetUpDatabase();
    // Discord's own waits, shortened so that a run sees many faults of each kind.
    session.gateway.backoffMin = 50ms;
    session.gateway.backoffMax = 400ms;
    session.gateway.invalidSessionMin = 50ms;
    session.gateway.invalidSessionMax = 200ms;
    session.gateway.identifyInterval = 200ms;
  }
};

TEST_F(SoakTest, EveryPostAndCommandIsHandledOnceThroughGatewayFaults) {
  StartBot();
  fd::FakeGateway& gw = fake->Gateway();
  const auto length = soakLength();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::atomic<bool> done{false};
  // Commands wait while no session exists: Discord would deliver them to no one, and a person
  // sees "did not respond". Posts go on: the bot must find them itself.
  std::mutex injectMu;
  bool sessionGone = false;
  std::vector<pd::Snowflake> posts, commands;

  std::jthread poster([&] {
    for (int n = 0; !done; ++n) {
      auto id = fake->UserPost(forum, n % 2 ? alice : bob, fmt::format("Soak post {}", n),
                               fmt::format("body {}", n));
      EXPECT_FALSE(id.empty());
      posts.push_back(id);
      std::this_thread::sleep_for(250ms);
    }
  });
  std::jthread commander([&] {
    while (!done) {
      {
        std::lock_guard lock(injectMu);
        if (!sessionGone) {
          auto id = fake->InjectCommand(projectChan, alice, "ping");
          EXPECT_FALSE(id.empty());
          commands.push_back(id);
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  std::mt19937 rng(seed);
  auto faults = gatewayFaults();
  std::map<std::string, int> injected;
  int nonResumable = 0;
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    std::shuffle(faults.begin(), faults.end(), rng);
    for (const auto& f : faults) {
      if (Clock::now() >= until) break;
      const int sessions = gw.SessionCount();
      const int resumes = gw.ResumeCount();
      if (!f.resumable) {
        std::vector<pd::Snowflake> sent;
        {
          std::lock_guard lock(injectMu);
          sessionGone = true;
          ++nonResumable;
          sent = commands;
        }
        // A command sent on a session in the moment before it ends is lost with it, with
        // Discord as here; so the session ends once every command sent so far is answered.
        ASSERT_TRUE(Eventually(
            [&] {
              for (const auto& id : sent) {
                auto st = fake->Interaction(id);
                if (!st || !st->original) return false;
              }
              return true;
            },
            10s))
            << "a command unanswered before " << f.name;
      }
      f.inject(gw);
      ++injected[f.name];
      if (f.name == "missed ACKs") {
        ASSERT_TRUE(Eventually([&] { return gw.ResumeCount() > resumes; }, 10s));
        gw.SetAckHeartbeats(true);
      }
      ASSERT_TRUE(Eventually([&] { return gw.SessionCount() > sessions; }, 15s))
          << "no READY or RESUMED after " << f.name;
      {
        std::lock_guard lock(injectMu);
        sessionGone = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    }
  }
  done = true;
  poster.join();
  commander.join();

  // Everything settles: each post filed, each command answered.
  const std::string wantPosts = std::to_string(posts.size());
  EXPECT_TRUE(Eventually(
      [&] { return Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL") == wantPosts; },
      30s))
      << Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL").value_or("?") << " of "
      << wantPosts << " posts filed";
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& id : commands) {
          auto st = fake->Interaction(id);
          if (!st || !st->original || !st->original->content.starts_with("**Pong to:**"))
            return false;
        }
        return true;
      },
      30s));
  ASSERT_FALSE(StopBot());

  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), wantPosts);
  EXPECT_EQ(Value("SELECT count(DISTINCT description) FROM tasks"), wantPosts);
  const auto bot = fake->BotUser().id;
  for (const auto& p : posts) {
    int taskMessages = 0;
    for (const auto& m : fake->Messages(p)) {
      if (m.author.id == bot && !m.components.empty()) ++taskMessages;
    }
    EXPECT_EQ(taskMessages, 1) << "post " << p;
  }
  std::map<std::string, int> callbacks;
  for (const auto& r : fake->Requests()) {
    if (r.method == "POST" && r.path.starts_with("/api/v10/interactions/")) {
      auto id = r.path.substr(std::string("/api/v10/interactions/").size());
      ++callbacks[id.substr(0, id.find('/'))];
    }
  }
  for (const auto& id : commands) EXPECT_EQ(callbacks[id], 1) << "command " << id;
  // One IDENTIFY at start and one for each fault that ended the session; the rest resumed.
  EXPECT_EQ(gw.IdentifyCount(), 1 + nonResumable);
  int total = 0;
  for (const auto& [name, n] : injected) total += n;
  EXPECT_GE(gw.ResumeCount(), total - nonResumable);
  std::string summary;
  for (const auto& [name, n] : injected) summary += fmt::format(" {}={}", name, n);
  RecordProperty("faults", summary);
  std::printf("soak: %zu posts, %zu commands, faults:%s\n", posts.size(), commands.size(),
              summary.c_str());
}

}  // namespace
}  // namespace teambridge::client::discord::testing
