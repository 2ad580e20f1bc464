// Rate limits against a scripted loopback server: bucket resets, 429 resends, the global pause.
#include "platform/discord/ratelimit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/discord/rest.hpp"
#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/http/http_server.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::discord {
namespace {

using fakes::HttpServer;
using fakes::Reply;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Drives the REST client against a loopback server with scripted replies, and uses the limiter
// directly where exact waits or queue counters matter. Small helpers build the replies that carry
// limit headers or a 429. A test then measures elapsed time or counts the requests that reached
// the server, to tell a wait from a send. Where a server has both a queued reply and a handler,
// the test relies on the queued reply being served first. Lower time bounds sit a little under the
// scripted wait, so rounding does not fail a correct run.
constexpr const char* kChannel = R"({"id": "100", "type": 0, "name": "general"})";

// Extra headers are appended rather than assigned, so whatever Json put in the list stays there.
Reply ok(http::Headers extra = {}) {
  Reply r = Reply::Json(200, kChannel);
  for (auto& h : extra) r.headers.push_back(h);
  return r;
}

// The wait travels in the body, in seconds. No Retry-After header is added, so the client has to
// read it from the JSON. A global limit is told twice, in the body and in a header.
Reply tooMany(double retryAfter, bool global) {
  Reply r = Reply::Json(429, fmt::format(R"({{"message": "You are being rate limited.", )"
                                         R"("retry_after": {}, "global": {}}})",
                                         retryAfter, global ? "true" : "false"));
  if (global) r.headers.emplace_back("X-RateLimit-Global", "true");
  return r;
}

RestOptions optionsFor(const HttpServer& s) {
  RestOptions o;
  o.baseURL = s.BaseURL() + "/api/v10";
  o.timeout = milliseconds(2000);
  return o;
}

// The cast cuts towards zero: 280.9 ms reads as 280. A lower bound therefore never passes because
// of rounding up.
milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// The key is the method plus the path with ids replaced and the query dropped; the value of the
// major parameter is kept apart. So /channels/1 and /channels/2 share a key but differ in major.
// An application id is not major and leaves it empty, while a webhook joins id and token as
// "5/tok". The word @original is no id and stays in the key as it is.
TEST(RouteOf, KeepsTheMajorParameterAndMarksInteractionRoutes) {
  struct Case {
    const char* method;
    const char* path;
    const char* key;
    const char* major;
    bool interaction;
  } cases[] = {
      {"GET", "/channels/1/messages/2", "GET/channels/:major/messages/:id", "1", false},
      {"GET", "/channels/1/messages?limit=1", "GET/channels/:major/messages", "1", false},
      {"POST", "/guilds/7/channels", "POST/guilds/:major/channels", "7", false},
      {"DELETE", "/applications/5/commands/9", "DELETE/applications/:id/commands/:id", "", false},
      {"POST", "/interactions/3/tok/callback", "POST/interactions/:major/:id/callback", "3", true},
      {"PATCH", "/webhooks/5/tok/messages/@original",
       "PATCH/webhooks/:major/:major/messages/@original", "5/tok", true},
  };
  for (const auto& c : cases) {
    Route r = RouteOf(c.method, c.path);
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.major, c.major) << c.path;
    EXPECT_EQ(r.interaction, c.interaction) << c.path;
  }
}

// None left of a limit of one: the next request on this bucket has to wait resetAfter seconds.
Reply exhausted(const char* resetAfter) {
  return ok({{"X-RateLimit-Bucket", "b1"},
             {"X-RateLimit-Limit", "1"},
             {"X-RateLimit-Remaining", "0"},
             {"X-RateLimit-Reset-After", resetAfter}});
}

// The first reply closes the bucket for 0.3 s, and the second call must sit that out inside the
// client and still succeed.
TEST(RateLimit, ExhaustedBucketWaitsForItsReset) {
  HttpServer s;
  s.SetHandler([](const fakes::RecordedRequest&) { return ok(); });
  s.Enqueue(exhausted("0.3"));
  Rest rest("tok", optionsFor(s));
  ASSERT_TRUE(rest.Channel("100").has_value());
  auto t0 = Clock::now();
  ASSERT_TRUE(rest.Channel("100").has_value());
  // The handler would answer an early send with 200 as well, so the elapsed time is what proves
  // the wait: 280 of the 300 ms.
  EXPECT_GE(since(t0), milliseconds(280));
  EXPECT_EQ(s.Requests().size(), 2u);
}

// Both calls have the same route key but another major parameter, so the 30 s wait of channel 100
// must not touch channel 200.
TEST(RateLimit, BucketOfOneChannelDoesNotHoldAnother) {
  HttpServer s;
  s.SetHandler([](const fakes::RecordedRequest&) { return ok(); });
  s.Enqueue(exhausted("30"));
  Rest rest("tok", optionsFor(s));
  ASSERT_TRUE(rest.Channel("100").has_value());
  auto t0 = Clock::now();
  ASSERT_TRUE(rest.Channel("200").has_value());
  // The bound needs only to be clearly below 30 s; it is wide so that a slow machine does not fail
  // the test.
  EXPECT_LT(since(t0), milliseconds(20000));
}

// The 429 is handled within a single call: the caller sees just the final 200, later by the 0.2 s
// that was asked for.
TEST(RateLimit, TooManyRequestsWaitsRetryAfterAndSendsAgain) {
  HttpServer s;
  s.Enqueue(tooMany(0.2, false));
  s.Enqueue(ok());
  Rest rest("tok", optionsFor(s));
  auto t0 = Clock::now();
  auto ch = rest.Channel("100");
  ASSERT_TRUE(ch.has_value()) << ch.error().message;
  EXPECT_EQ(ch->name, "general");
  EXPECT_GE(since(t0), milliseconds(190));
  ASSERT_EQ(s.Requests().size(), 2u);
  // A resend has to repeat the body it was first sent with.
  EXPECT_EQ(s.Requests()[0].body, s.Requests()[1].body);
}

// A wait other than the one-second default, so that an ignored header would show.
TEST(RateLimit, RetryAfterHeaderServesWhenTheBodyHasNone) {
  HttpServer s;
  Reply r = Reply::Json(429, R"({"message": "You are being rate limited."})");
  r.headers.emplace_back("Retry-After", "1.5");
  s.Enqueue(r);
  s.Enqueue(ok());
  Rest rest("tok", optionsFor(s));
  auto t0 = Clock::now();
  ASSERT_TRUE(rest.Channel("100").has_value());
  // 1490 ms rejects the one-second default and also a header cut down to whole seconds, which
  // would wait 1000 ms.
  EXPECT_GE(since(t0), milliseconds(1490));
}

// Fixes the order in which hints are taken: retry_after in the body, then the Retry-After header,
// then one second if neither can be read. With 0.25 in the body and 7 in the header the wait is
// 250 ms. Global may come from either place. The limiter is asked directly, so the test does not
// have to sleep through waits of several seconds.
TEST(RateLimit, WaitAskedByA429) {
  struct Case {
    const char* name;
    const char* body;
    http::Headers headers;
    milliseconds wait;
    bool global;
  } cases[] = {
      {"body", R"({"retry_after": 0.25, "global": false})", {}, milliseconds(250), false},
      {"body before header",
       R"({"retry_after": 0.25})",
       {{"Retry-After", "7"}},
       milliseconds(250),
       false},
      {"header",
       R"({"message": "You are being rate limited."})",
       {{"Retry-After", "3"}},
       milliseconds(3000),
       false},
      {"fractional header", "", {{"Retry-After", "2.5"}}, milliseconds(2500), false},
      {"unreadable header", "", {{"Retry-After", "soon"}}, milliseconds(1000), false},
      {"no hint", "", {}, milliseconds(1000), false},
      {"global by body", R"({"retry_after": 4, "global": true})", {}, milliseconds(4000), true},
      {"global by header",
       "",
       {{"Retry-After", "2"}, {"X-RateLimit-Global", "true"}},
       milliseconds(2000),
       true},
  };
  for (const auto& c : cases) {
    // A new limiter for each case, because the 429 of one case would hold back Acquire in the
    // next. A default stop_token can never be stopped.
    RateLimiter limiter(50, std::stop_token());
    auto t = limiter.Acquire(RouteOf("GET", "/channels/100"));
    ASSERT_TRUE(t.has_value()) << c.name;
    http::Response resp;
    resp.status = 429;
    resp.headers = c.headers;
    resp.body = c.body;
    auto ra = limiter.Done(*t, &resp);
    ASSERT_TRUE(ra.has_value()) << c.name;
    EXPECT_EQ(ra->wait, c.wait) << c.name;
    EXPECT_EQ(ra->global, c.global) << c.name;
  }
}

// A one-second global pause must hold an ordinary route but let an interaction reply through.
TEST(RateLimit, GlobalLimitHoldsEveryRouteButInteractions) {
  HttpServer s;
  s.SetHandler([](const fakes::RecordedRequest&) { return Reply{204, {}, "", {}, false}; });
  s.Enqueue(tooMany(1.0, true));
  RestOptions o = optionsFor(s);
  o.max429Retries = 0;  // hand the 429 back, keep the pause
  Rest rest("tok", o);
  auto first = rest.Channel("100");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().status, 429);

  auto t0 = Clock::now();
  // These two calls return an optional error, so having no value means success.
  EXPECT_FALSE(rest.InteractionRespond("1", "tok-en", {}).has_value());
  EXPECT_LT(since(t0), milliseconds(800));

  t0 = Clock::now();
  EXPECT_FALSE(rest.ApplicationCommandDelete("5", "", "9").has_value());
  // The pause began with the 429, before this clock was restarted. The interaction call may have
  // used up to 800 of its 1000 ms, which leaves about 200 to wait here.
  EXPECT_GE(since(t0), milliseconds(200));
}

// Two retries make three requests, the first one included. A wait of 120 s is not taken at all:
// the 429 goes back to the caller after one request, though five retries were allowed.
TEST(RateLimit, ResendsAreCappedAndLongWaitsAreNotTaken) {
  struct Case {
    const char* name;
    double retryAfter;
    int retries;
    size_t requests;
  } cases[] = {
      {"cap", 0.01, 2, 3},
      {"too long", 120.0, 5, 1},
  };
  for (const auto& c : cases) {
    HttpServer s;
    s.SetHandler([&](const fakes::RecordedRequest&) { return tooMany(c.retryAfter, false); });
    RestOptions o = optionsFor(s);
    o.max429Retries = c.retries;
    Rest rest("tok", o);
    auto r = rest.Channel("100");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().status, 429) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::kRateLimited) << c.name;
    EXPECT_EQ(s.Requests().size(), c.requests) << c.name;
  }
}

// The second call waits on a bucket closed for 30 s. The stop must end that wait with kCancelled,
// and the server still has one request, so the waiting call was not sent.
TEST(RateLimit, StopEndsAWait) {
  HttpServer s;
  s.SetHandler([](const fakes::RecordedRequest&) { return ok(); });
  s.Enqueue(ok({{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "30"}}));
  std::stop_source stop;
  RestOptions o = optionsFor(s);
  o.stop = stop.get_token();
  Rest rest("tok", o);
  ASSERT_TRUE(rest.Channel("100").has_value());
  // Declared after stop, so it is destroyed and joined before the stop_source it refers to goes
  // away.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  auto r = rest.Channel("100");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(s.Requests().size(), 1u);
}

// The replies carry no limit headers, so only the local ceiling can delay anything. With two per
// second the third call has to wait until about a second after the first.
TEST(RateLimit, LocalCeilingSpreadsRequestsOverASecond) {
  HttpServer s;
  s.SetHandler([](const fakes::RecordedRequest&) { return ok(); });
  RestOptions o = optionsFor(s);
  o.globalPerSecond = 2;
  Rest rest("tok", o);
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rest.Channel("100").has_value());
  EXPECT_GE(since(t0), milliseconds(990));
}

// Runs `n` calls at once and waits for all; returns how many succeeded.
template <class F>
int concurrently(int n, F call) {
  std::atomic<int> ok{0};
  std::vector<std::jthread> ts;
  for (int k = 0; k < n; ++k) {
    // k is captured by value since the loop goes on changing it. The rest is captured by reference
    // and outlives the threads, which are joined below. The call runs on several threads at once
    // and must allow that.
    ts.emplace_back([&, k] {
      if (call(k)) ++ok;
    });
  }
  // Destroying a jthread joins it, so every increment is done before the count is read.
  ts.clear();
  return ok.load();
}

// Against the fake with Discord's limits on: whatever the bot sends concurrently, Discord refuses
// nothing, and nothing is sent twice.
TEST(RateLimitUnderDiscordsLimits, ConcurrentCallsOnASpentBucketWait) {
  fakes::discord::FakeDiscord fake;
  auto ch = fake.AddTextChannel("general");
  fakes::discord::RateLimitOptions lim;
  lim.enabled = true;
  lim.routes = {{"GET /channels/:id", 3, milliseconds(300)}};
  fake.SetRateLimits(lim);
  RestOptions o;
  o.baseURL = fake.APIURL();
  Rest rest(fake.Token(), o);

  ASSERT_TRUE(rest.Channel(ch).has_value());  // the bucket is known now: 2 left in this window
  // Drops the first call from the record, so that the count below covers the burst alone.
  fake.Http().Clear();
  // More than one window can take: with two left now and three per 300 ms after that, ten calls go
  // as 2 + 3 + 3 + 2.
  constexpr int kCalls = 10;
  EXPECT_EQ(concurrently(kCalls, [&](int) { return rest.Channel(ch).has_value(); }), kCalls);
  EXPECT_EQ(fake.Refused().total, 0);
  EXPECT_EQ(fake.Requests().size(), static_cast<size_t>(kCalls));
}

// Every call has a channel of its own, so no bucket is shared and just the global budget can hold
// them: twelve calls at five per second go as 5 + 5 + 2.
TEST(RateLimitUnderDiscordsLimits, ConcurrentSendersStayInsideTheGlobalBudget) {
  fakes::discord::FakeDiscord fake;
  constexpr int kCalls = 12;
  std::vector<Snowflake> channels;
  for (int k = 0; k < kCalls; ++k) channels.push_back(fake.AddTextChannel(fmt::format("c{}", k)));
  fakes::discord::RateLimitOptions lim;
  lim.enabled = true;
  lim.globalPerSecond = 5;
  fake.SetRateLimits(lim);
  RestOptions o;
  o.baseURL = fake.APIURL();
  o.globalPerSecond = 5;
  Rest rest(fake.Token(), o);

  EXPECT_EQ(concurrently(kCalls, [&](int k) { return rest.Channel(channels[k]).has_value(); }),
            kCalls);
  EXPECT_EQ(fake.Refused().total, 0);
  EXPECT_EQ(fake.Requests().size(), static_cast<size_t>(kCalls));
}

TEST(RateLimit, UnknownBucketLetsOneThroughUntilTheFirstReply) {
  HttpServer s;
  std::mutex mu;
  std::vector<Clock::time_point> arrived, answered;
  std::atomic<int> inFlight{0}, most{0};
  s.SetHandler([&](const fakes::RecordedRequest&) {
    int now = ++inFlight;
    // Raises the recorded peak without a lock. A failed exchange reloads m, and the loop ends once
    // the stored peak is at least now: if 2 and 3 race, 3 remains.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lk(mu);
      arrived.push_back(Clock::now());
    }
    // Sleeps with mu released. Holding it would make the other handlers queue here and falsify
    // their arrival times.
    std::this_thread::sleep_for(milliseconds(100));
    {
      std::lock_guard lk(mu);
      // Taken before the reply leaves, so a request that waited for this reply cannot have arrived
      // earlier.
      answered.push_back(Clock::now());
    }
    --inFlight;
    return ok({{"X-RateLimit-Bucket", "b1"},
               {"X-RateLimit-Limit", "10"},
               {"X-RateLimit-Remaining", "9"},
               {"X-RateLimit-Reset-After", "10"}});
  });
  Rest rest("tok", optionsFor(s));
  EXPECT_EQ(concurrently(4, [&](int) { return rest.Channel("100").has_value(); }), 4);
  std::lock_guard lk(mu);
  ASSERT_EQ(arrived.size(), 4u);
  // The first request went alone; once its reply told the limit the rest went together.
  EXPECT_GE(arrived[1], answered[0]);
  EXPECT_GE(most.load(), 2);
}

http::Response bucketReply(const char* remaining, const char* resetAfter) {
  http::Response r;
  r.status = 200;
  r.headers = {{"X-RateLimit-Limit", "3"},
               {"X-RateLimit-Remaining", remaining},
               {"X-RateLimit-Reset-After", resetAfter}};
  return r;
}

// Nine callers wait on one bucket of three: they go in the order they came, three per window, and
// a reply or a reset wakes only those that may go, not the whole queue.
TEST(RateLimit, WaitersOnOneBucketGoInTurnAndOnlyAsManyAsMayGoWake) {
  std::stop_source stop;
  RateLimiter limiter(0, stop.get_token());
  const Route r = RouteOf("GET", "/channels/1");
  auto first = limiter.Acquire(r);  // the bucket is unknown until its reply: the rest wait
  ASSERT_TRUE(first);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<RateLimiter::Ticket> tickets;
  std::vector<std::jthread> callers;
  // Gives false after ten seconds, so a caller that is never woken fails an assertion here.
  auto gone = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() >= n; });
  };
  for (int i = 0; i < 9; ++i) {
    callers.emplace_back([&, i] {
      auto t = limiter.Acquire(r);
      // Locked only after Acquire has returned: a caller blocked there with mu held would keep the
      // others from recording themselves.
      std::lock_guard lk(mu);
      if (t) tickets.push_back(*t);
      order.push_back(i);
      cv.notify_all();
    });
    // Each one queued before the next comes.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return limiter.Snapshot().waiting == static_cast<size_t>(i + 1); }));
  }
  // Joining the queue wakes nobody, so the counts below start from zero.
  EXPECT_EQ(limiter.Snapshot().wakeups, 0u);

  // The reply tells three left: three go, woken one after another.
  const auto told = bucketReply("3", "10");
  limiter.Done(*first, &told);
  ASSERT_TRUE(gone(3));
  auto s = limiter.Snapshot();
  EXPECT_EQ(s.waiting, 6u);
  EXPECT_EQ(s.wakeups, 3u);

  // Their replies say the window is spent; at its reset the next three go.
  std::vector<RateLimiter::Ticket> round;
  {
    std::lock_guard lk(mu);
    // Copied under the lock, since callers add to tickets. Done then runs without mu, which the
    // callers it wakes will need.
    round = tickets;
  }
  const auto spent = bucketReply("0", "0.5");
  for (auto& t : round) limiter.Done(t, &spent);
  ASSERT_TRUE(gone(6));
  s = limiter.Snapshot();
  EXPECT_EQ(s.waiting, 3u);
  // At most: each reply wakes the first in line, the reset wakes it, it wakes two more.
  EXPECT_LE(s.wakeups, 3u + 3u + 1u + 2u);

  {
    std::lock_guard lk(mu);
    // The first three tickets were finished in the round before; the second window's begin at
    // index 3.
    round.assign(tickets.begin() + 3, tickets.end());
  }
  for (auto& t : round) limiter.Done(t, &spent);
  ASSERT_TRUE(gone(9));
  // With all callers joined, order and tickets can be read without mu.
  for (auto& c : callers) c.join();
  // Each window's three are the next three in line; within one window they go at once, and which
  // of them records itself first is up to the scheduler.
  for (auto at = order.begin(); at + 3 <= order.end(); at += 3) std::sort(at, at + 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (auto& t : tickets) limiter.Done(t, nullptr);
}

}  // namespace
}  // namespace teambridge::platform::discord
