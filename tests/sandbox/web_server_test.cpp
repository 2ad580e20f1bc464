// The page's JSON API as another program on this machine, or a page of another site, meets it.
#include "sandbox/web_server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "sandbox/db_proxy.hpp"
#include "sandbox/operator.hpp"
#include "sandbox/world.hpp"
#include "tests/support/raw_http.hpp"

namespace teambridge::sandbox {
namespace {

using nlohmann::json;

// The body is a discarded JSON value when the reply does not parse, so comparing it with expected
// content fails without an exception from the parser.
struct Answer {
  int status = 0;
  json body;
};

class PageAPI : public ::testing::Test {
 protected:
  // Port 0 leaves the choice of port to the system, so tests can run side by side; page_.Port()
  // gives the real one. A value in Start's result means it failed, and the assertion then keeps
  // the test body from running.
  void SetUp() override { ASSERT_FALSE(page_.Start(0).has_value()); }

  // Builds one request by hand so that a test can bend any part of it. An empty host stands for
  // the page's own address and port; an empty type or origin leaves that header out altogether.
  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = "application/json", std::string host = "",
              const std::string& origin = "") {
    const std::string port = std::to_string(page_.Port());
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + port : host) +
                      "\r\nConnection: close\r\n";
    if (!type.empty()) req += "Content-Type: " + type + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    // The length is sent even for an empty body, as "Content-Length: 0", and is always that of the
    // body really sent.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto a = testsupport::RawExchange(port, req);
    // The last argument turns parse exceptions off: a reply that is plain text or HTML still gives
    // its status to the caller.
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  // A POST with the headers the page itself would send, for tests about what the body says rather
  // than how the request is framed.
  Answer post(const std::string& target, const json& body) {
    return send("POST", target, body.dump());
  }

  // Declared before page_, which is built on it: members are destroyed in reverse order, so the
  // server goes before the world it refers to.
  World world_;
  WebServer page_{world_, DefaultWebDir()};
};

TEST_F(PageAPI, RefusesWhatIsNotThePagesOwnRequest) {
  const std::string own = "http://127.0.0.1:" + std::to_string(page_.Port());
  const std::string ok = json{{"chat", "group"}, {"user", "alice"}, {"text", "hi"}}.dump();
  // An empty host, type or origin here has the meaning send() gives it. The last row sends the
  // same body as the refused form and the foreign origin, with only the page's own Origin added,
  // so those refusals come from the headers and not from the message.
  const struct {
    const char* what;
    std::string verb;
    std::string target, body, type, host, origin;
    int status;
  } cases[] = {
      {"a rebound host name", "GET", "/api/state", "", "", "evil.example:80", "", 421},
      {"a form of another site", "POST", "/api/telegram/send", ok, "text/plain", "", "", 415},
      {"JSON from another origin", "POST", "/api/telegram/send", ok, "application/json", "",
       "http://evil.example", 403},
      {"not JSON", "POST", "/api/telegram/send", "{", "application/json", "", "", 400},
      {"a JSON list", "POST", "/api/telegram/send", "[]", "application/json", "", "", 400},
      {"a body over the limit", "POST", "/api/telegram/send", std::string(70 * 1024, ' '),
       "application/json", "", "", 400},
      {"a channel id that is no id", "GET", "/api/state?channel=1%27;--", "", "", "", "", 400},
      {"a file outside the page", "GET", "/../../etc/passwd", "", "", "", "", 404},
      {"another method", "DELETE", "/api/state", "", "", "", "", 405},
      {"the page's own request", "POST", "/api/telegram/send", ok, "application/json", "", own,
       200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.verb, c.target, c.body, c.type, c.host, c.origin).status, c.status) << c.what;
  }
}

TEST_F(PageAPI, ChecksEveryField) {
  // These requests are well formed, so they pass the checks that answer 400 and are refused with
  // 422 for what their fields hold. A braced list of pairs that each start with a string becomes a
  // JSON object, so {{"a", 1}} is an object with a number in it.
  const struct {
    const char* target;
    json body;
    const char* error;
  } cases[] = {
      {"/api/telegram/send", {{"chat", "group"}, {"user", "alice"}}, "missing field \"text\""},
      {"/api/telegram/send",
       {{"chat", "group"}, {"user", 7}, {"text", "x"}},
       "field \"user\" is no text"},
      {"/api/telegram/send",
       {{"chat", "group"}, {"user", "mallory"}, {"text", "x"}},
       "unknown user"},
      {"/api/telegram/send", {{"chat", "-100"}, {"user", "alice"}, {"text", "x"}}, "no such chat"},
      {"/api/telegram/send",
       {{"chat", "group"}, {"user", "alice"}, {"text", std::string(5000, 'x')}},
       "field \"text\" is too long"},
      {"/api/discord/command",
       {{"channel", "1"}, {"user", "alice"}, {"name", "ping"}, {"options", {{"a", 1}}}},
       "every option value must be text"},
      {"/api/discord/command",
       {{"channel", "1"}, {"user", "alice"}, {"name", "nothing"}},
       "Discord refused the command: is it registered, and are its required options filled in "
       "(and long enough)?"},
      {"/api/discord/post",
       {{"forum", "1"}, {"user", "alice"}, {"title", "t"}, {"content", "c"}},
       "no such forum"},
      {"/api/discord/button",
       {{"channel", "1"}, {"message", "2"}, {"user", "bob"}, {"custom_id", "task_start"}},
       "that button cannot be pressed"},
  };
  for (const auto& c : cases) {
    Answer a = post(c.target, c.body);
    EXPECT_EQ(a.status, 422) << c.body.dump();
    // The wording is compared exactly, so changing a message in the server means changing it here.
    // value() throws if the reply is no JSON object, which fails the test too.
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body.dump();
  }
}

// What people type reaches the state as the text they typed.
TEST_F(PageAPI, KeepsTelegramConversationsInOrder) {
  // The markup characters are there to show that the text is stored neither escaped nor taken as
  // HTML.
  ASSERT_EQ(post("/api/telegram/send",
                 {{"chat", "private"}, {"user", "bob"}, {"text", "<b>hi</b> & bye"}})
                .status,
            200);
  ASSERT_EQ(
      post("/api/telegram/send", {{"chat", "group"}, {"user", "alice"}, {"text", "two"}}).status,
      200);
  // Read straight from the world, not over HTTP, so this checks what the two posts stored.
  json st = world_.State("");
  const json& msgs = st["telegram"]["messages"];
  // Must stop the test on a mismatch, as the lines below index both messages.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["chat"], "100003");
  EXPECT_EQ(msgs[0]["text"], "<b>hi</b> & bye");
  EXPECT_EQ(msgs[0]["html"], false);
  EXPECT_EQ(msgs[1]["chat"], st["telegram"]["group"]);
}

}  // namespace
}  // namespace teambridge::sandbox

namespace teambridge::sandbox {
namespace {

// The count includes "." and ".." and, for /proc/self/fd, the descriptor opendir itself holds.
// Callers subtract two counts, so these cancel out. A folder that cannot be opened counts as 0.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The caller owns the returned descriptor and closes it; -1 means the connection failed.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes in, what the other side gives back within two seconds ("" when it closed).
std::string roundTrip(int fd, const std::string& out) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return "";
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A single read is enough for the few bytes the tests echo. A close (0) and a timeout or reset
  // (-1) both come out as "".
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A flood of connections that send nothing must not take a thread and a descriptor each, and
// the page answers again once it has passed.
TEST_F(PageAPI, AFloodOfIdleConnectionsHasBoundedThreads) {
  // Taken with the page already running, so its own standing threads and descriptors are not
  // charged to the flood.
  const int threadsBefore = countEntries("/proc/self/task");
  const int fdsBefore = countEntries("/proc/self/fd");
  constexpr int kFlood = 400;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = connectTo(page_.Port());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  // Until the server has accepted them all: the last ones are answered "busy" and closed.
  std::string last;
  // Up to 50 polls 50 ms apart, about 2.5 seconds. MSG_DONTWAIT keeps a silent connection from
  // blocking the test.
  for (int i = 0; i < 50 && last.empty(); ++i) {
    char buf[256];
    ssize_t n = ::recv(flood.back(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) last.assign(buf, static_cast<size_t>(n));
    if (last.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(last.starts_with("HTTP/1.1 503")) << last;
  // A thread each for the served ones only; the server's descriptors the same (ours are kFlood).
  EXPECT_LE(countEntries("/proc/self/task") - threadsBefore, 40);
  // Client and server share this process, so both ends of a served connection are counted. With 30
  // descriptors before, 400 clients and 32 served, 462 - 30 - 400 leaves 32, within the bound.
  EXPECT_LE(countEntries("/proc/self/fd") - fdsBefore - kFlood, 40);
  for (int fd : flood) ::close(fd);
  Answer a;
  // The server needs a moment to notice the closed connections, so a busy answer is retried, up to
  // 50 times with 100 ms between.
  for (int i = 0; i < 50 && a.status != 200; ++i) {
    a = send("GET", "/api/state");
    if (a.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(a.status, 200);
}

// A fault switch changes what its stand-in answers and the operator sees each call; off, the
// stand-in answers as before. Tokens in paths are never shown.
TEST_F(PageAPI, FaultSwitchesAndTheCallsTheyShow) {
  std::map<std::string, std::string> set;
  for (const auto& line : world_.BotSettings(page_.URL())) {
    // Split at the first "=", so a value may hold further ones.
    set[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  auto portOf = [](const std::string& url) {
    auto colon = url.rfind(':');
    return url.substr(colon + 1, url.find('/', colon) - colon - 1);
  };
  auto github = [&] {
    return testsupport::RawExchange(
               portOf(set["GIT_BASE_URL"]),
               "GET /orgs/sandbox-team/repos HTTP/1.1\r\nHost: x\r\nAuthorization: token " +
                   set["GIT_TOKEN"] + "\r\nConnection: close\r\n\r\n")
        .status;
  };
  const int normal = github();
  // The usual status need not be 200; it must only differ from 500, or the switch would show no
  // effect.
  ASSERT_NE(normal, 500);
  ASSERT_EQ(post("/api/fault", {{"name", "github_500"}, {"on", true}}).status, 200);
  EXPECT_EQ(github(), 500);
  ASSERT_EQ(post("/api/fault", {{"name", "github_500"}, {"on", false}}).status, 200);
  EXPECT_EQ(github(), normal);
  // The answer is dropped on purpose: the call is made so that its path, with the token in it,
  // gets recorded.
  testsupport::RawExchange(portOf(set["TG_API_URL"]), "GET /bot" + set["TG_API"] +
                                                          "/getMe HTTP/1.1\r\nHost: x\r\n"
                                                          "Connection: close\r\n\r\n");

  Answer ops = send("GET", "/api/ops?since=0");
  ASSERT_EQ(ops.status, 200);
  std::vector<int> statuses;
  for (const auto& c : ops.body["calls"]) {
    if (c["service"] == "github") statuses.push_back(c["status"].get<int>());
  }
  EXPECT_EQ(statuses, (std::vector<int>{normal, 500, normal}));  // newest first
  // The Telegram call was made last, so newest first puts it at index 0.
  EXPECT_EQ(ops.body["calls"][0]["path"], "/bot:token/getMe");
  // Searches the whole reply, so a token in the log lines or any other field fails as well.
  EXPECT_EQ(ops.body.dump().find(set["TG_API"]), std::string::npos);
  // The switches say what they did in the log.
  std::string log;
  // Level and text are joined so that one search checks both together.
  for (const auto& l : ops.body["log"])
    log += l["level"].get<std::string>() + " " + l["text"].get<std::string>() + "\n";
  EXPECT_NE(log.find("warning fault on: GitHub 500"), std::string::npos) << log;
  EXPECT_NE(log.find("info fault off: GitHub 500"), std::string::npos) << log;
  // Switched on and off in quick turns, the gateway's cutter ends each time (it cuts at once).
  for (bool on : {true, false, true, false}) {
    ASSERT_EQ(post("/api/fault", {{"name", "gateway_drop"}, {"on", on}}).status, 200);
  }
  int cuts = 0;
  // Asked for again, because ops was read before these switches were turned. Two turns on must
  // give two cuts, and the turns off none.
  for (const auto& l : send("GET", "/api/ops?since=0").body["log"]) {
    cuts += l["text"].get<std::string>().starts_with("fake Discord gateway: cut") ? 1 : 0;
  }
  EXPECT_EQ(cuts, 2);
  // Without a bot the health says so rather than failing.
  EXPECT_EQ(ops.body["health"]["status"], 0);

  const struct {
    json body;
    std::string error;
  } bad[] = {
      {{{"name", "nope"}, {"on", true}}, "no such fault switch"},
      {{{"name", "coda_slow"}, {"on", "yes"}}, "field \"on\" must be true or false"},
      {{{"name", "db_stop"}, {"on", true}}, "the database is not relayed through the sandbox"},
  };
  for (const auto& c : bad) {
    Answer a = post("/api/fault", c.body);
    EXPECT_EQ(a.status, 422) << c.body.dump();
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body.dump();
  }
  // A malformed query is answered 400, unlike the 422 for a bad field in a body.
  EXPECT_EQ(send("GET", "/api/ops?since=x").status, 400);
}

// The bot's log as the operator pane reads it: whole lines only, each with its level.
TEST(OperatorLog, ReadsTheBotsLinesWithTheirLevels) {
  // "errors:" is no level because the colon must follow the word itself. In a JSON line the
  // "level" field decides, whatever the message says, and "warn" is shown as "warning".
  const struct {
    const char* line;
    const char* level;
  } levels[] = {
      {"2026/12/21 10:00:00 started", "info"},
      {"2026/12/21 10:00:00 warning: the database is slow", "warning"},
      {"2026/12/21 10:00:00 error: cannot post", "error"},
      {"2026/12/21 10:00:00 debug: a detail", "debug"},
      {"2026/12/21 10:00:00 errors: 3 of them", "info"},
      {"Applied 4 migrations!", "info"},
      {"error: without a time", "error"},
      {R"({"time":"2026-12-21T10:00:00Z","level":"warn","msg":"slow"})", "warning"},
      {R"({"time":"2026-12-21T10:00:00Z","level":"info","msg":"error: not a level"})", "info"},
  };
  for (const auto& c : levels) EXPECT_EQ(LogLevel(c.line), c.level) << c.line;

  auto path =
      std::filesystem::temp_directory_path() / ("tb-operator-log-" + std::to_string(::getpid()));
  OperatorLog log;
  log.WatchFile(path.string());
  EXPECT_TRUE(log.Json(0)["log"].empty());  // no file yet
  {
    std::ofstream f(path);
    // The second line has no line feed yet, so it must be held back until the next write completes
    // it as "two".
    f << "2026/12/21 10:00:00 warning: one\n2026/12/21 10:00:01 tw";
  }
  json got = log.Json(0)["log"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "warning");
  EXPECT_EQ(got[0]["source"], "bot");
  {
    std::ofstream f(path, std::ios::app);
    f << "o\n2026/12/21 10:00:02 error: bad reply:\n{\"message\": \"\xff\"}\n";
  }
  // Passing the sequence number of the line already seen returns only newer ones: "two", the error
  // line and its reply body, oldest first.
  got = log.Json(got[0]["seq"].get<int64_t>())["log"];
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["text"], "2026/12/21 10:00:01 two");
  EXPECT_EQ(got[0]["level"], "info");
  // The reply body in the error line is part of it, and a byte that is no UTF-8 is replaced.
  EXPECT_EQ(got[2]["level"], "error");
  EXPECT_EQ(got[2]["text"], "{\"message\": \"\xEF\xBF\xBD\"}");
  std::filesystem::remove(path);

  // The version prefix is dropped and the token segment replaced, while ids stay readable; a path
  // without a token keeps all its other segments.
  EXPECT_EQ(ShownPath("discord", "/api/v10/interactions/12/aW50ZXJhY3Rpb24/callback"),
            "/interactions/12/:token/callback");
  EXPECT_EQ(ShownPath("discord", "/api/v10/webhooks/5/tok/messages/@original"),
            "/webhooks/5/:token/messages/@original");
  EXPECT_EQ(ShownPath("discord", "/api/v10/channels/7/messages"), "/channels/7/messages");
}

// Stopped, the relay cuts what it carries and closes what comes; started again it carries new
// connections as before.
TEST(DatabaseRelay, StopsAndStartsAgain) {
  // An echo server stands in for the database.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is left 0, so the system picks one, and getsockname then writes it
  // into the same struct.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the listener is shut down at the end of the test, which is how this
      // thread ends.
      if (c < 0) return;
      echoes.emplace_back([c] {
        char buf[256];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
        ::close(c);
      });
    }
  });

  DatabaseProxy relay;
  ASSERT_EQ(relay.Start(ntohs(a.sin_port)), "");
  int c1 = connectTo(relay.Port());
  EXPECT_EQ(roundTrip(c1, "ping"), "ping");
  relay.SetStopped(true);
  EXPECT_EQ(roundTrip(c1, "again"), "");  // cut
  int c2 = connectTo(relay.Port());
  EXPECT_EQ(roundTrip(c2, "new"), "");  // closed at once
  relay.SetStopped(false);
  int c3 = connectTo(relay.Port());
  EXPECT_EQ(roundTrip(c3, "back"), "back");
  for (int fd : {c1, c2, c3}) ::close(fd);
  relay.Stop();

  ::shutdown(listener, SHUT_RDWR);
  // Only the acceptor adds to echoes, so it must have ended before the list is walked below. Each
  // echo thread runs until its connection closes, hence the clients and the relay are closed
  // first.
  acceptor.join();
  ::close(listener);
  for (auto& t : echoes) t.join();
}

// A setting left out sends the bot to the real service: every endpoint must name this machine.
TEST(WorldSettings, PointEveryEndpointHere) {
  World world;
  std::map<std::string, std::string> got;
  for (const auto& line : world.BotSettings("http://127.0.0.1:1")) {
    got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  for (const char* key : {"DISCORD_API_URL", "DISCORD_GATEWAY_URL", "DISCORD_WEB_URL", "TG_API_URL",
                          "CODA_API_URL", "GIT_BASE_URL", "CLOUD_BASE_URL", "TG_INVITE_LINK"}) {
    // Must come before got[key], which would insert an empty value for a missing name.
    ASSERT_TRUE(got.contains(key)) << key;
    EXPECT_TRUE(got[key].starts_with("http://127.0.0.1:") ||
                got[key].starts_with("ws://127.0.0.1:"))
        << key << "=" << got[key];
  }
  for (const char* key : {"DISCORD_TOKEN", "TG_API", "GIT_TOKEN", "CLOUD_PASS", "CODA_TOKEN2",
                          "PROJECTS_CHANNEL_GROUP", "TASKS_CHANNEL", "TG_ADMIN_ID", "ROOTDIR"}) {
    // A missing name gives an empty string through operator[], so absent and empty settings fail
    // alike.
    EXPECT_FALSE(got[key].empty()) << key;
  }
  // Tokens are made for each run.
  World other;
  // Both worlds get the same address, so the difference must come from the worlds themselves. This
  // relies on the first setting being one made anew for each world.
  EXPECT_NE(other.BotSettings("x")[0], world.BotSettings("x")[0]);
}

}  // namespace
}  // namespace teambridge::sandbox
