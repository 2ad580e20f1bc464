#include "platform/discord/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/discord/gateway.hpp"
#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/fake_gateway.hpp"
#include "sandbox/fakes/http/http_server.hpp"
#include "tests/platform/discord/gateway/proxy_server.hpp"
#include "tests/support/env.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using fakes::discord::FakeGateway;
using teambridge::testing::ProxyServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProxyToken = "sekret-token.abc";

FakeGateway::Options proxyFakeOptions() {
  FakeGateway::Options o;
  o.token = kProxyToken;
  o.user = nlohmann::json{{"id", "4242"}, {"username", "teambridge"}, {"bot", true}};
  o.applicationId = "777";
  return o;
}

GatewayOptions throughProxy(const std::string& url, const std::string& proxy) {
  GatewayOptions o;
  o.token = kProxyToken;
  o.url = url;
  o.jitter = [] { return 0.5; };
  o.identifyInterval = 0ms;
  o.connectTimeout = 2s;
  o.closeTimeout = 500ms;
  o.proxy.httpProxy = proxy;  // the fake speaks ws://, for which curl reads http_proxy
  return o;
}

TEST(ProxyChoiceTest, ReadsTheVariablesAsCurlDoes) {
  ProxySettings s;
  s.httpsProxy = "http://user:p%40ss@proxy.lan:3128";
  s.allProxy = "socks5h://socks.lan";
  s.noProxy = "internal.example, .corp.example";

  auto wss = ChooseProxy(s, true, "gateway.discord.gg");
  ASSERT_TRUE(wss.has_value() && wss->has_value());
  EXPECT_EQ((*wss)->kind, Proxy::Kind::kHttp);
  EXPECT_EQ((*wss)->Where(), "proxy.lan:3128");
  EXPECT_EQ((*wss)->user, "user");
  EXPECT_EQ((*wss)->password, "p@ss");
  EXPECT_EQ(BasicProxyAuthorization(**wss), "Basic dXNlcjpwQHNz");

  auto ws = ChooseProxy(s, false, "gateway.discord.gg");  // no http_proxy: all_proxy
  ASSERT_TRUE(ws.has_value() && ws->has_value());
  EXPECT_EQ((*ws)->kind, Proxy::Kind::kSocks5h);
  EXPECT_EQ((*ws)->port, "1080");

  for (const char* exempt : {"internal.example", "a.corp.example", "corp.example", "CORP.example."})
    EXPECT_FALSE(ChooseProxy(s, true, exempt)->has_value()) << exempt;
  for (const char* through : {"xinternal.example", "example", "corp.example.net"})
    EXPECT_TRUE(ChooseProxy(s, true, through)->has_value()) << through;
  s.noProxy = "*";
  EXPECT_FALSE(ChooseProxy(s, true, "gateway.discord.gg")->has_value());
  EXPECT_FALSE(ChooseProxy(ProxySettings{}, true, "gateway.discord.gg")->has_value());
}

TEST(ProxyChoiceTest, AnUnusableAddressIsAnErrorWithoutTheSecret) {
  struct Case {
    const char* url;
    const char* says;
  };
  for (const Case& c :
       {Case{"socks4://u:hunter2@h:1", "not supported"},
        Case{"https://u:hunter2@h:1", "not supported"},
        Case{"http://u:hunter2@:8080", "names no host"},
        Case{"http://u:hunter2@h:99999", "bad port"}, Case{"http://u:hunter2@h:80x", "bad port"},
        Case{"http://u%zz:hunter2@h:1", "percent escape"},
        Case{"http://u:hunter2@[::1:1", "IPv6"}}) {
    auto p = ParseProxy(c.url);
    ASSERT_FALSE(p.has_value()) << c.url;
    EXPECT_THAT(p.error().message, HasSubstr(c.says)) << c.url;
    EXPECT_THAT(p.error().message, Not(HasSubstr("hunter2"))) << c.url;
  }
  auto v6 = ParseProxy("socks5://[::1]:9050");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->Where(), "[::1]:9050");
}

TEST(GatewayProxyTest, ConnectsThroughEachKindOfProxy) {
  struct Case {
    ProxyServer::Kind kind;
    std::string scheme;
    bool byName;             // the gateway is dialled as "localhost"
    std::string target;      // what the proxy is asked for before the port
    std::string credential;  // as the proxy records it
  };
  for (const Case& c : {
           Case{ProxyServer::Kind::kHttp, "http", true, "localhost", "Basic YWxpY2U6czNjcmV0"},
           Case{ProxyServer::Kind::kSocks5, "socks5", false, "127.0.0.1", "alice:s3cret"},
           Case{ProxyServer::Kind::kSocks5, "socks5h", true, "name localhost", "alice:s3cret"},
           Case{ProxyServer::Kind::kSocks5, "socks5h", false, "127.0.0.1", "alice:s3cret"},
       }) {
    FakeGateway fake(proxyFakeOptions());
    ProxyServer proxy({c.kind, "alice", "s3cret", 0});
    std::string port = fake.Url().substr(fake.Url().rfind(':') + 1);
    std::string url = c.byName ? "ws://localhost:" + port : fake.Url();
    Gateway gw(throughProxy(url, proxy.Url(c.scheme, "alice:s3cret")));
    ASSERT_EQ(gw.Open(5s), std::nullopt) << c.scheme;
    EXPECT_EQ(gw.Ready().sessionID, "fake-session-1");
    EXPECT_THAT(proxy.Targets(), ElementsAre(c.target + ":" + port)) << c.scheme;
    EXPECT_THAT(proxy.Credentials(), ElementsAre(c.credential)) << c.scheme;
    gw.Close();
  }
}

TEST(GatewayProxyTest, ARefusingProxyFailsOpenWithAClearError) {
  struct Case {
    ProxyServer::Options server;
    std::string url;
    const char* says;
  };
  FakeGateway fake(proxyFakeOptions());
  ProxyServer needsAuth({ProxyServer::Kind::kHttp, "alice", "s3cret", 0});
  ProxyServer forbids({ProxyServer::Kind::kHttp, "", "", 403});
  ProxyServer socksRefuses({ProxyServer::Kind::kSocks5, "", "", 5});
  ProxyServer socksAuth({ProxyServer::Kind::kSocks5, "alice", "s3cret", 0});
  for (const auto& [url, says] : std::vector<std::pair<std::string, std::string>>{
           {needsAuth.Url("http", "alice:wrong-hunter2"), "CONNECT refused with HTTP 407"},
           {forbids.Url("http"), "CONNECT refused with HTTP 403"},
           {socksRefuses.Url("socks5"), "SOCKS5 connect refused: connection refused (5)"},
           {socksAuth.Url("socks5", "alice:wrong-hunter2"), "refused the user and password"},
           {socksAuth.Url("socks5"), "none of the offered authentication methods"},
       }) {
    Gateway gw(throughProxy(fake.Url(), url));
    MaybeError err = gw.Open(5s);
    ASSERT_TRUE(err.has_value()) << url;
    EXPECT_THAT(err->message, HasSubstr(says)) << url;
    EXPECT_THAT(err->message, HasSubstr("proxy 127.0.0.1:")) << url;
    EXPECT_THAT(err->message, Not(HasSubstr("hunter2"))) << url;
  }
  EXPECT_EQ(fake.SessionCount(), 0);
}

// Replies read strictly: a refusal with a page is still the refusal; a status that is not three
// digits and a SOCKS5 verdict of another version are not the protocol.
TEST(GatewayProxyTest, RepliesAreReadStrictly) {
  FakeGateway fake(proxyFakeOptions());
  auto http = [](std::string reply) {
    return ProxyServer::Options{ProxyServer::Kind::kHttp, "", "", 0, std::move(reply)};
  };
  const std::string page = "<html>sign in first</html>";
  struct Case {
    ProxyServer::Options server;
    std::string scheme;
    const char* says;
  };
  const Case cases[] = {
      {http("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
            "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page),
       "http", "CONNECT refused with HTTP 407 (proxy authentication required)"},
      {http("HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\n\r\n" + page),
       "http", "CONNECT refused with HTTP 403"},
      {http("HTTP/1.1 2000 OK\r\n\r\n"), "http", "not its protocol"},
      {http("HTTP/1.1 20 OK\r\n\r\n"), "http", "not its protocol"},
      {http("HTTP/1.1 -20 OK\r\n\r\n"), "http", "not its protocol"},
      {http("HTTP/1.1 2x0 OK\r\n\r\n"), "http", "not its protocol"},
      {http("HTTP/1.1 200 OK\r\n\r\nearly bytes"), "http", "not its protocol"},
      {{ProxyServer::Kind::kSocks5, "alice", "s3cret-hunter2", 0, "", 5}, "socks5", "not its protocol"},
  };
  for (const Case& c : cases) {
    ProxyServer proxy(c.server);
    Gateway gw(throughProxy(fake.Url(), proxy.Url(c.scheme, "alice:s3cret-hunter2")));
    MaybeError err = gw.Open(5s);
    ASSERT_TRUE(err.has_value()) << c.server.httpReply;
    EXPECT_THAT(err->message, HasSubstr(c.says)) << c.server.httpReply;
    EXPECT_THAT(err->message, HasSubstr("proxy 127.0.0.1:" + std::to_string(proxy.Port())));
    EXPECT_THAT(err->message, Not(HasSubstr("hunter2")));
  }
  EXPECT_EQ(fake.SessionCount(), 0);
}

// libcurl reads the same variables for the REST calls as the configuration reads for the gateway
// (tests/internal/domain holds that reading); the test holds both routes to one proxy.
TEST(RestProxyTest, RestTakesTheSameProxyVariables) {
  for (const auto& [kind, scheme] : std::vector<std::pair<ProxyServer::Kind, std::string>>{
           {ProxyServer::Kind::kHttp, "http"}, {ProxyServer::Kind::kSocks5, "socks5h"}}) {
    fakes::HttpServer server;
    server.SetHandler([](const fakes::RecordedRequest&) { return fakes::Reply::Json(200, "{}"); });
    ProxyServer proxy({kind, "alice", "s3cret", 0});
    std::string proxyURL = proxy.Url(scheme, "alice:s3cret");
    testsupport::ScopedEnv env(scheme == "http" ? "http_proxy" : "all_proxy", proxyURL);
    ProxySettings s;
    (scheme == "http" ? s.httpProxy : s.allProxy) = proxyURL;
    auto chosen = ChooseProxy(s, false, "127.0.0.1");
    ASSERT_TRUE(chosen.has_value() && chosen->has_value());
    EXPECT_EQ((*chosen)->Where(), proxy.Url("x").substr(4));

    http::Client c;
    c.SetBaseURL(server.BaseURL());
    c.SetTimeout(5s);
    http::Request req;
    req.path = "/api/v10/users/@me";
    auto r = c.Do(req);
    ASSERT_EQ(r.error, std::nullopt) << scheme;
    EXPECT_EQ(r.response.status, 200) << scheme;
    ASSERT_EQ(server.Requests().size(), 1u) << scheme;
    EXPECT_EQ(server.Requests()[0].path, "/api/v10/users/@me") << scheme;
    std::string target = server.BaseURL().substr(std::string("http://").size());
    EXPECT_THAT(proxy.Targets(), ElementsAre(target)) << scheme;
  }
}

}  // namespace
}  // namespace teambridge::platform::discord
