#include "platform/discord/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using fakes::discord::FakeDiscord;
using nlohmann::json;
using ::testing::HasSubstr;

using testsupport::Eventually;

FakeDiscord::Options fakeOptions() {
  FakeDiscord::Options o;
  o.heartbeatInterval = 100ms;
  return o;
}

SessionOptions sessionOptions(FakeDiscord& fake, bool viaREST = false) {
  SessionOptions o;
  o.rest.baseURL = fake.APIURL();
  if (!viaREST) o.gatewayURL = fake.GatewayURL();
  o.gateway.backoffMin = 10ms;
  o.gateway.backoffMax = 100ms;
  o.gateway.identifyInterval = 0ms;
  o.gateway.connectTimeout = 2s;
  o.gateway.closeTimeout = 500ms;
  o.readyTimeout = 5s;
  return o;
}

// Names seen by the handlers, safe to read from the test thread.
class Seen {
 public:
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    names_.insert(s);
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  std::set<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};

TEST(SessionTest, OpensThroughGetGatewayBotAndKnowsTheBot) {
  if (std::getenv("DISCORD_GATEWAY_URL") != nullptr) GTEST_SKIP() << "DISCORD_GATEWAY_URL set";
  FakeDiscord fake(fakeOptions());
  Session s(fake.Token(), sessionOptions(fake, /*viaREST=*/true));
  ASSERT_EQ(s.Open(), std::nullopt);
  EXPECT_EQ(s.BotUser().id, fake.BotUser().id);
  EXPECT_EQ(s.ApplicationID(), fake.ApplicationID());
  bool askedREST = false;
  for (const auto& r : fake.Requests()) askedREST |= r.path.ends_with("/gateway/bot");
  EXPECT_TRUE(askedREST);
  EXPECT_EQ(fake.Gateway().LastIdentify().value("token", ""), fake.Token());
  s.Close();
  EXPECT_EQ(s.Wait(), std::nullopt);
}

TEST(SessionTest, OpenFailsOnARefusedToken) {
  FakeDiscord fake(fakeOptions());
  Session s("some-other-token", sessionOptions(fake));
  auto err = s.Open();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("authentication failed"));
  EXPECT_THAT(err->message, ::testing::Not(HasSubstr("some-other-token")));
}

// A client shared with another user of the token is the session's, and what it learns from its
// replies the session's state knows (here before any gateway event could tell it).
TEST(SessionTest, ASharedRestClientIsTheSessionsAndKeepsItsState) {
  FakeDiscord fake(fakeOptions());
  auto state = std::make_shared<discord::State>();
  RestOptions ro;
  ro.baseURL = fake.APIURL();
  ro.state = state;
  auto shared = std::make_shared<Rest>(fake.Token(), ro);
  SessionOptions o = sessionOptions(fake);
  o.sharedRest = shared;
  o.sharedState = state;
  Session s(fake.Token(), o);
  EXPECT_EQ(&s.REST(), shared.get());

  const Snowflake chan = fake.AddTextChannel("before");
  ChannelEdit edit;
  edit.name = "after";
  ASSERT_TRUE(shared->ChannelEdit(chan, edit));
  auto known = s.State().Channel(chan);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->name, "after");
}

// One handler blocks; the other events are handled and heartbeats go on meanwhile.
TEST(SessionTest, ABlockedHandlerDelaysNeitherEventsNorHeartbeats) {
  FakeDiscord fake(fakeOptions());
  auto user = fake.AddMember("", "alice");
  auto channel = fake.AddTextChannel("general");
  auto forum = fake.AddForum("tasks");

  testsupport::Gate gate;
  std::atomic<bool> blockerDone = false;
  Seen seen;

  Session s(fake.Token(), sessionOptions(fake));
  s.OnInteractionCreate([&](Session&, const Interaction& i) {
    if (i.data.name == "block") {
      gate.Pass(2s);
      blockerDone = true;
      return;
    }
    seen.Add(i.data.name);
  });
  s.OnThreadCreate([&](Session&, const Channel& c) { seen.Add(c.name); });
  ASSERT_EQ(s.Open(), std::nullopt);

  ASSERT_FALSE(fake.InjectCommand(channel, user, "block").empty());
  ASSERT_TRUE(gate.WaitArrived(1, 5s));
  int beats = fake.Gateway().HeartbeatCount();
  for (const char* name : {"one", "two", "three"})
    ASSERT_FALSE(fake.InjectCommand(channel, user, name).empty());
  ASSERT_FALSE(fake.UserPost(forum, user, "post", "text").empty());

  EXPECT_TRUE(Eventually([&] { return seen.Size() == 4; }));
  EXPECT_TRUE(Eventually([&] { return fake.Gateway().HeartbeatCount() >= beats + 3; }));
  EXPECT_FALSE(blockerDone);
  EXPECT_EQ(seen.Names(), (std::set<std::string>{"one", "two", "three", "post"}));
  gate.Open();
  s.Close();
  EXPECT_TRUE(blockerDone);  // Close waited for it
}

// Every handler thread waits on one spent bucket and the queue is full; a new command's first
// answer still goes out, from the session's answer threads, and only its handler finds no room.
TEST(SessionTest, FirstAnswerGoesOutWhileEveryHandlerWaitsOnASpentBucket) {
  FakeDiscord::Options fo = fakeOptions();
  fo.rateLimits.enabled = true;
  fo.rateLimits.routes = {{"GET /channels/:id", 1, 60s}};
  FakeDiscord fake(fo);
  auto user = fake.AddMember("", "alice");
  auto channel = fake.AddTextChannel("general");

  std::stop_source requests;  // ends the bucket waits, so that Close need not wait a minute
  auto o = sessionOptions(fake);
  o.rest.stop = requests.get_token();
  o.pool = {.maxThreads = 3, .minThreads = 1, .idleTimeout = 30s, .maxQueued = 2};
  o.firstAnswer = [](const Interaction&) {
    InteractionResponse r;
    r.type = kCallbackChannelMessageWithSource;
    r.data.emplace().content = "working";
    return std::optional(r);
  };
  std::atomic<int> started = 0;
  std::atomic<bool> answeredSeen = true;
  Seen seen;
  Session s(fake.Token(), o);
  s.OnInteractionCreate([&](Session& ss, const Interaction& i) {
    seen.Add(i.data.name);
    if (!i.answered) answeredSeen = false;
    ++started;
    // The first read spends the bucket; every later one waits for its reset.
    (void)ss.REST().Channel(channel);
    (void)ss.REST().Channel(channel);
  });
  ASSERT_EQ(s.Open(), std::nullopt);

  std::vector<Snowflake> held;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    held.push_back(fake.InjectCommand(channel, user, name));
    ASSERT_FALSE(held.back().empty());
  }
  // Three hold the threads, two wait in the queue.
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  ASSERT_TRUE(Eventually([&] { return s.REST().LimiterStats().waiting >= 3; }));

  auto fresh = fake.InjectCommand(channel, user, "new");
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(Eventually([&] {
    auto st = fake.Interaction(fresh);
    return st && st->acknowledged;
  }));
  EXPECT_EQ(fake.Interaction(fresh)->callback_type, kCallbackChannelMessageWithSource);
  for (const auto& id : held) {
    EXPECT_TRUE(Eventually([&] { return fake.Interaction(id)->acknowledged; }));
  }
  EXPECT_EQ(started, 3);
  EXPECT_FALSE(seen.Names().contains("new"));

  requests.request_stop();
  s.Close();
  EXPECT_TRUE(answeredSeen);
  EXPECT_EQ(fake.Refused().total, 0);
}

// Past the pool's bounds: queued interactions that waited too long and those that found the queue
// full are dropped unhandled and summed up in the log; a forum post among them has a queue of its
// own, so it is handled at once and the gateway reads on.
TEST(SessionTest, AFloodDropsLateInteractionsButNoForumPost) {
  FakeDiscord fake(fakeOptions());
  auto user = fake.AddMember("", "alice");
  auto channel = fake.AddTextChannel("general");
  auto forum = fake.AddForum("tasks");

  // Held handlers give up after a while, so that a failed check cannot leave the session's close
  // waiting for them.
  testsupport::Gate gate;
  Seen seen;
  std::atomic<int> posts = 0;

  auto o = sessionOptions(fake);
  o.pool = {.maxThreads = 4, .minThreads = 1, .idleTimeout = 1s, .maxQueued = 8};
  o.interactionBudget = 100ms;
  testsupport::LogCapture capture;
  {
    Session s(fake.Token(), o);
    s.OnInteractionCreate([&](Session&, const Interaction& i) {
      if (i.data.name == "hold") {
        gate.Pass(20s);
        return;
      }
      seen.Add(i.data.name);
    });
    s.OnThreadCreate([&](Session&, const Channel& c) {
      ++posts;
      seen.Add(c.name);
    });
    ASSERT_EQ(s.Open(), std::nullopt);

    for (int i = 0; i < 4; ++i) ASSERT_FALSE(fake.InjectCommand(channel, user, "hold").empty());
    ASSERT_TRUE(gate.WaitArrived(4, 5s));
    // 8 wait in the queue until they are too old, 10 find it full.
    for (int i = 0; i < 18; ++i)
      ASSERT_FALSE(fake.InjectCommand(channel, user, "late-" + std::to_string(i)).empty());
    ASSERT_FALSE(fake.UserPost(forum, user, "post", "text").empty());
    // Read at once, behind the post: the queue is still full, so they are dropped too.
    for (int i = 0; i < 2; ++i)
      ASSERT_FALSE(fake.InjectCommand(channel, user, "after-" + std::to_string(i)).empty());

    EXPECT_TRUE(Eventually([&] { return seen.Size() == 1; }));  // while every thread is held
    int beats = fake.Gateway().HeartbeatCount();
    EXPECT_TRUE(Eventually([&] { return fake.Gateway().HeartbeatCount() >= beats + 3; }));
    gate.Open();

    std::this_thread::sleep_for(200ms);  // room for a late or stray handler to show up
    EXPECT_EQ(seen.Names(), std::set<std::string>{"post"});
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(fake.Gateway().ResumeCount(), 0);
    s.Close();
  }
  const std::string log = capture.Take();
  int dropped = 0, lines = 0;
  const std::string mark = "discord: dropped ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1), ++lines)
    dropped += std::atoi(log.c_str() + at + mark.size());
  EXPECT_EQ(dropped, 20) << log;
  EXPECT_LE(lines, 3) << log;  // a summary, not a line each
}

// Posts past their own queue's bound: with an overflow handler each goes there and the gateway
// reads on; without one the gateway stops reading until half that queue is free. Either way every
// post is had once, and a full posts' queue never holds up the interactions read before it.
TEST(SessionTest, APostFloodGoesToTheOverflowOrHoldsTheGatewayAndNoPostIsLost) {
  for (bool overflow : {true, false}) {
    SCOPED_TRACE(overflow ? "with an overflow handler" : "without one");
    FakeDiscord fake(fakeOptions());
    auto user = fake.AddMember("", "alice");
    auto channel = fake.AddTextChannel("general");
    auto forum = fake.AddForum("tasks");

    testsupport::Gate gate;
    Seen seen, spilled;
    auto o = sessionOptions(fake);
    o.posts = {.maxThreads = 1, .minThreads = 0, .idleTimeout = 1s, .maxQueued = 2};
    Session s(fake.Token(), o);
    s.OnInteractionCreate([&](Session&, const Interaction& i) { seen.Add(i.data.name); });
    s.OnThreadCreate([&](Session&, const Channel& c) {
      if (c.name == "p0") gate.Pass(20s);
      seen.Add(c.name);
    });
    if (overflow) s.OnThreadOverflow([&](Session&, const Channel& c) { spilled.Add(c.name); });
    ASSERT_EQ(s.Open(), std::nullopt);

    // p0 holds the one thread, p1 and p2 fill the queue, p3 finds no room.
    ASSERT_FALSE(fake.UserPost(forum, user, "p0", "text").empty());
    ASSERT_TRUE(gate.WaitArrived(1, 5s));
    for (const char* name : {"p1", "p2", "p3"})
      ASSERT_FALSE(fake.UserPost(forum, user, name, "text").empty());
    ASSERT_FALSE(fake.InjectCommand(channel, user, "cmd").empty());

    if (overflow) {
      EXPECT_TRUE(Eventually([&] { return seen.Names().contains("cmd"); }));
      EXPECT_EQ(spilled.Names(), std::set<std::string>{"p3"});
    } else {
      int beats = fake.Gateway().HeartbeatCount();
      EXPECT_TRUE(Eventually([&] { return fake.Gateway().HeartbeatCount() >= beats + 3; }));
      EXPECT_EQ(seen.Size(), 0u);  // read behind p3, which the gateway holds
    }
    gate.Open();
    std::set<std::string> all = {"p0", "p1", "p2", "cmd"};
    if (!overflow) all.insert("p3");
    EXPECT_TRUE(Eventually([&] { return seen.Size() == all.size(); }));
    std::this_thread::sleep_for(50ms);  // room for a stray duplicate to show up
    EXPECT_EQ(seen.Names(), all);
    EXPECT_EQ(fake.Gateway().ResumeCount(), 0);
    s.Close();
  }
}

TEST(SessionTest, AnUndecodableEventIsDroppedAndTheNextOneHandled) {
  FakeDiscord fake(fakeOptions());
  auto user = fake.AddMember("", "alice");
  auto channel = fake.AddTextChannel("general");
  Seen seen;
  Session s(fake.Token(), sessionOptions(fake));
  s.OnInteractionCreate([&](Session&, const Interaction& i) { seen.Add(i.data.name); });
  s.OnThreadCreate([&](Session&, const Channel& c) { seen.Add(c.name); });
  ASSERT_EQ(s.Open(), std::nullopt);

  fake.Gateway().Dispatch("INTERACTION_CREATE", json{{"id", 5}, {"type", "x"}});
  fake.Gateway().Dispatch("THREAD_CREATE", json("not a channel"));
  fake.Gateway().Dispatch("MESSAGE_CREATE", json{{"id", "1"}});
  auto id = fake.InjectCommand(channel, user, "after");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Eventually([&] { return seen.Size() == 1; }));
  s.Close();
  EXPECT_EQ(seen.Names(), std::set<std::string>{"after"});
  // The fake noted when the frame reached the bot's socket.
  auto st = fake.Interaction(id);
  ASSERT_TRUE(st.has_value());
  EXPECT_LE(st->injectedAt, st->writtenAt);
  EXPECT_NE(st->writtenAt, std::chrono::steady_clock::time_point());
}

TEST(SessionTest, AFatalCloseLaterIsReportedAndWaitReturnsIt) {
  FakeDiscord fake(fakeOptions());
  std::mutex mu;
  std::string reported;
  auto o = sessionOptions(fake);
  o.onFatal = [&](const Error& e) {
    std::lock_guard lock(mu);
    reported = e.message;
  };
  Session s(fake.Token(), o);
  ASSERT_EQ(s.Open(), std::nullopt);
  fake.Gateway().CloseConnections(4014);
  auto err = s.Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("4014"));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, err->message);
}

}  // namespace
}  // namespace teambridge::platform::discord
