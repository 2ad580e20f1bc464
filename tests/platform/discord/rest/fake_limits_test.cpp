// The fake Discord's rate-limit mode, seen through a plain HTTP client that does no limiting of its
// own: what Discord answers at and over each limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http/client.hpp"
#include "tests/fakes/discord/fake_discord.hpp"

namespace teambridge::fakes::discord {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;

struct Raw {
  explicit Raw(const FakeDiscord& f) {
    c.SetBaseURL(f.APIURL());
    c.SetHeader("Authorization", "Bot " + f.Token());
  }
  http::Response get(const std::string& path) const {
    http::Request r;
    r.path = path;
    return c.Do(r).response;
  }
  http::Client c;
};

TEST(FakeDiscordLimits, RouteBucketPerChannelWithDiscordsHeadersAnd429) {
  FakeDiscord fake;
  auto a = fake.AddTextChannel("a");
  auto b = fake.AddTextChannel("b");
  RateLimitOptions lim;
  lim.enabled = true;
  lim.routes = {{"GET /channels/:id", 2, milliseconds(400)}};
  fake.SetRateLimits(lim);
  Raw raw(fake);

  auto r1 = raw.get("/channels/" + a);
  auto r2 = raw.get("/channels/" + a);
  auto r3 = raw.get("/channels/" + a);
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.Header("X-RateLimit-Limit"), "2");
  EXPECT_EQ(r1.Header("X-RateLimit-Remaining"), "1");
  EXPECT_FALSE(r1.Header("X-RateLimit-Bucket").empty());
  EXPECT_FALSE(r1.Header("X-RateLimit-Reset").empty());
  double resetAfter = std::stod(r1.Header("X-RateLimit-Reset-After"));
  EXPECT_GT(resetAfter, 0.0);
  EXPECT_LE(resetAfter, 0.4);
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(r2.Header("X-RateLimit-Remaining"), "0");
  ASSERT_EQ(r3.status, 429);
  EXPECT_EQ(r3.Header("X-RateLimit-Scope"), "user");
  EXPECT_EQ(r3.Header("X-RateLimit-Bucket"), r1.Header("X-RateLimit-Bucket"));
  EXPECT_FALSE(r3.Header("Retry-After").empty());
  auto body = nlohmann::json::parse(r3.body);
  EXPECT_EQ(body["global"], false);
  EXPECT_GT(body["retry_after"].get<double>(), 0.0);

  // Another channel is another bucket; after the reset the first one opens again.
  EXPECT_EQ(raw.get("/channels/" + b).status, 200);
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(raw.get("/channels/" + a).status, 200);
  EXPECT_EQ(fake.Refused().route, 1);
  EXPECT_EQ(fake.Refused().global, 0);
}

TEST(FakeDiscordLimits, GlobalBudgetSparesInteractionRoutes) {
  FakeDiscord fake;
  auto ch = fake.AddTextChannel("general");
  auto user = fake.AddMember("", "alice");
  RateLimitOptions lim;
  lim.enabled = true;
  lim.globalPerSecond = 3;
  lim.routeLimit = 100;
  fake.SetRateLimits(lim);
  Raw raw(fake);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(raw.get("/channels/" + ch).status, 200);
  auto over = raw.get("/users/@me");
  ASSERT_EQ(over.status, 429);
  EXPECT_EQ(over.Header("X-RateLimit-Global"), "true");
  EXPECT_EQ(nlohmann::json::parse(over.body)["global"], true);

  // An interaction callback still passes: it has its own bucket and no global budget.
  auto id = fake.InjectCommand(ch, user, "ping");
  auto in = fake.Interaction(id);
  ASSERT_TRUE(in.has_value());
  http::Request cb;
  cb.method = "POST";
  cb.path = "/interactions/" + id + "/" + in->token + "/callback";
  cb.headers = {{"Content-Type", "application/json"}};
  cb.body = R"({"type": 4, "data": {"content": "hi"}})";
  EXPECT_EQ(raw.c.Do(cb).response.status, 204);

  auto counts = fake.Refused();
  EXPECT_EQ(counts.global, 1);
  EXPECT_EQ(counts.total, 1);
  // Readable over HTTP too, for a load program in another process.
  http::Client stats;
  stats.SetBaseURL(fake.Http().BaseURL());
  http::Request sr;
  sr.path = "/fake/refused";
  EXPECT_EQ(nlohmann::json::parse(stats.Do(sr).response.body)["global"], 1);
}

}  // namespace
}  // namespace teambridge::fakes::discord
