// The page's JSON API as another program on this machine, or a page of another site, meets it.
#include "sandbox/web_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "sandbox/world.hpp"
#include "tests/support/raw_http.hpp"

namespace teambridge::sandbox {
namespace {

using nlohmann::json;

struct Answer {
  int status = 0;
  json body;
};

class PageAPI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(page_.Start(0).has_value()); }

  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = "application/json", std::string host = "",
              const std::string& origin = "") {
    const std::string port = std::to_string(page_.Port());
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + port : host) +
                      "\r\nConnection: close\r\n";
    if (!type.empty()) req += "Content-Type: " + type + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto a = testsupport::RawExchange(port, req);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  Answer post(const std::string& target, const json& body) {
    return send("POST", target, body.dump());
  }

  World world_;
  WebServer page_{world_, DefaultWebDir()};
};

TEST_F(PageAPI, RefusesWhatIsNotThePagesOwnRequest) {
  const std::string own = "http://127.0.0.1:" + std::to_string(page_.Port());
  const std::string ok = json{{"chat", "group"}, {"user", "alice"}, {"text", "hi"}}.dump();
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
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body.dump();
  }
}

// What people type reaches the state as the text they typed.
TEST_F(PageAPI, KeepsTelegramConversationsInOrder) {
  ASSERT_EQ(post("/api/telegram/send",
                 {{"chat", "private"}, {"user", "bob"}, {"text", "<b>hi</b> & bye"}})
                .status,
            200);
  ASSERT_EQ(
      post("/api/telegram/send", {{"chat", "group"}, {"user", "alice"}, {"text", "two"}}).status,
      200);
  json st = world_.State("");
  const json& msgs = st["telegram"]["messages"];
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

// A setting left out sends the bot to the real service: every endpoint must name this machine.
TEST(WorldSettings, PointEveryEndpointHere) {
  World world;
  std::map<std::string, std::string> got;
  for (const auto& line : world.BotSettings("http://127.0.0.1:1")) {
    got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  for (const char* key : {"DISCORD_API_URL", "DISCORD_GATEWAY_URL", "DISCORD_WEB_URL", "TG_API_URL",
                          "CODA_API_URL", "GIT_BASE_URL", "CLOUD_BASE_URL", "TG_INVITE_LINK"}) {
    ASSERT_TRUE(got.contains(key)) << key;
    EXPECT_TRUE(got[key].starts_with("http://127.0.0.1:") ||
                got[key].starts_with("ws://127.0.0.1:"))
        << key << "=" << got[key];
  }
  for (const char* key : {"DISCORD_TOKEN", "TG_API", "GIT_TOKEN", "CLOUD_PASS", "CODA_TOKEN2",
                          "PROJECTS_CHANNEL_GROUP", "TASKS_CHANNEL", "TG_ADMIN_ID", "ROOTDIR"}) {
    EXPECT_FALSE(got[key].empty()) << key;
  }
  // Tokens are made for each run.
  World other;
  EXPECT_NE(other.BotSettings("x")[0], world.BotSettings("x")[0]);
}

}  // namespace
}  // namespace teambridge::sandbox
