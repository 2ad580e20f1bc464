#include "platform/metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/metrics/server.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

http::Response get(const Server& s, const std::string& path) {
  http::Client c;
  c.SetBaseURL("http://127.0.0.1:" + std::to_string(s.Port()));
  c.SetTimeout(5s);
  http::Request req;
  req.path = path;
  return c.Do(req).response;
}

TEST(HealthTest, HealthyOnlyWhileTheDatabaseAnswersTheGatewayIsReadyAndTelegramPolls) {
  ResetHealthForTest();
  auto server = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const Server& s = **server;

  struct Step {
    std::function<void()> act;
    int status;
    const char* says;
  };
  for (const Step& step : std::vector<Step>{
           {[] {}, 503, "gateway session is not ready"},
           {[] { SetGatewayReady(true); }, 503, "has not polled yet"},
           {[] { TelegramPoll(false); }, 503, "has not polled yet"},
           {[] { TelegramPoll(true); }, 200, "ok"},
           {[] { SetDatabaseProblem("statement timed out after 10 s"); }, 503,
            "the database does not answer: statement timed out after 10 s"},
           {[] { SetDatabaseProblem(std::nullopt); }, 200, "ok"},
           {[] { SetGatewayReady(false); }, 503, "gateway session is not ready"},
       }) {
    step.act();
    auto r = get(s, "/healthz");
    EXPECT_EQ(r.status, step.status) << step.says;
    EXPECT_THAT(r.body, HasSubstr(step.says));
  }
  SetGatewayReady(true);
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(Health(10ms).reason, HasSubstr("last polled"));
  EXPECT_TRUE(Health(60s).healthy);
  EXPECT_EQ(get(s, "/nothing").status, 404);
}

// An HA replica: a standby is healthy while it reaches the database and never ready; an active
// one is ready exactly when it is healthy.
TEST(HealthTest, ReadinessFollowsTheReplicaRole) {
  ResetHealthForTest();
  auto server = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const Server& s = **server;
  struct Step {
    std::function<void()> act;
    int health, ready;
    const char* healthSays;
    const char* leader;
  };
  for (const Step& step : std::vector<Step>{
           {[] { SetRole(Role::kStandby); }, 200, 503, "standby", "teambridge_leader 0"},
           {[] { SetElectionReachable(false); }, 503, 503, "database cannot be reached",
            "teambridge_leader 0"},
           {[] { SetRole(Role::kActive); }, 503, 503, "gateway session is not ready",
            "teambridge_leader 1"},
           {[] {
              SetGatewayReady(true);
              TelegramPoll(true);
            },
            200, 200, "ok", "teambridge_leader 1"},
           {[] { SetRole(Role::kAlone); }, 200, 200, "ok", "teambridge_leader 1"},
       }) {
    step.act();
    auto h = get(s, "/healthz");
    EXPECT_EQ(h.status, step.health) << step.healthSays;
    EXPECT_THAT(h.body, HasSubstr(step.healthSays));
    auto r = get(s, "/readyz");
    EXPECT_EQ(r.status, step.ready) << step.healthSays;
    if (step.ready == 503 && step.health == 200) {
      EXPECT_EQ(r.body, "standby\n");
    }
    EXPECT_THAT(get(s, "/metrics").body, HasSubstr(step.leader));
  }
  ResetHealthForTest();
}

TEST(MetricsTest, ScrapeShowsWhatWasCountedWithBoundedLabels) {
  auto server = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(server.has_value());
  Event("INTERACTION_CREATE");
  Event("INTERACTION_CREATE");
  Event("SOMETHING_NEW_FROM_OUTSIDE");
  RestRequest("POST/interactions/:major/callback", 204);
  RestRequest("GET/channels/:major", 429);
  RestRequest("GET/channels/:major", 0);
  Gateway(GatewayStep::kResume);
  FirstAnswer(1500us);
  PoolAcquired();
  PoolWaited(3ms);

  auto r = get(**server, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  for (const char* line : {
           "teambridge_discord_events_total{type=\"INTERACTION_CREATE\"} 2",
           "teambridge_discord_events_total{type=\"other\"} 1",
           "teambridge_discord_rest_requests_total{method=\"POST\",route=\"/interactions/:major/"
           "callback\",status=\"2xx\"} 1",
           "teambridge_discord_rest_requests_total{method=\"GET\",route=\"/channels/:major\","
           "status=\"429\"} 1",
           "teambridge_discord_rest_requests_total{method=\"GET\",route=\"/channels/:major\","
           "status=\"none\"} 1",
           "teambridge_discord_gateway_total{step=\"resume\"} 1",
           "teambridge_discord_first_answer_seconds_bucket{le=\"0.002\"} 1",
           "teambridge_db_pool_in_use 1",
           "teambridge_db_pool_wait_seconds_count 1",
       })
    EXPECT_THAT(r.body, HasSubstr(line));
  EXPECT_THAT(r.body, Not(HasSubstr("SOMETHING_NEW")));
}

TEST(ServerTest, RefusesAnAddressItCannotUse) {
  for (const char* addr : {"9464", "127.0.0.1:http", "127.0.0.1:70000", "localhost:9464"}) {
    auto s = Server::Start(addr, 60s);
    ASSERT_FALSE(s.has_value()) << addr;
    EXPECT_THAT(s.error().message, HasSubstr("METRICS_ADDR")) << addr;
  }
  auto a = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(a.has_value());
  auto taken = Server::Start("127.0.0.1:" + std::to_string((*a)->Port()), 60s);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().message, HasSubstr("unable to listen"));
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Idle clients beyond the cap wait in the listen queue and take no descriptor of the process; once
// they go, the server takes new ones again.
TEST(ServerTest, IdleConnectionsBeyondTheCapCostTheProcessNoDescriptors) {
  auto server = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), (*server)->Port());
  const int before = openDescriptors();
  constexpr int kIdle = 400;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(io);
    idle.back().connect(ep);
  }
  // Give the server time to take all it would take.
  std::this_thread::sleep_for(300ms);
  const int taken = openDescriptors() - before - kIdle;
  EXPECT_LE(taken, 40) << "descriptors the server holds for " << kIdle << " idle clients";
  for (auto& c : idle) c.close();
  idle.clear();
  EXPECT_EQ(get(**server, "/metrics").status, 200);
}

// With no descriptor to spare, accept fails at once on every try: the server waits between tries
// instead of spinning, and serves again once descriptors are free.
TEST(ServerTest, BacksOffWhileTheProcessHasNoDescriptors) {
  auto server = Server::Start("127.0.0.1:0", 60s);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), (*server)->Port());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 64);
  ASSERT_LE(low.rlim_cur, old.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A waiting client, then every descriptor left taken.
  asio::ip::tcp::socket waiting(io);
  waiting.connect(ep);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto start = cpu();
  std::this_thread::sleep_for(1s);
  const auto spent = cpu() - start;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GT(fillers.size(), 0u);
  // A spinning acceptor burns the whole second.
  EXPECT_LT(spent, 300ms);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(waiting, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  char buf[512];
  for (std::size_t n; (n = waiting.read_some(asio::buffer(buf), ec)) > 0 && !ec;) reply.append(buf, n);
  // Healthy or not depends on the tests before; an answer is what counts.
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 "));
  EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain"));
}

}  // namespace
}  // namespace teambridge::platform::metrics
