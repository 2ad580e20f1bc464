// What a refused or failed call looks like: Discord's code and message, never a token.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/discord/rest.hpp"
#include "sandbox/fakes/http/http_server.hpp"
#include "tests/support/env.hpp"

namespace teambridge::platform::discord {
namespace {

using fakes::HttpServer;
using fakes::Reply;

// Checks what the REST client hands back when a call is refused by the server, fails in transport
// or has bad arguments, and then what it sends when all is well. Two made-up tokens, both
// containing the word SECRET, serve as credentials, and a helper searches error texts for them.
// The servers either script a refusal, echo the request back, or record it so that headers and
// JSON can be compared.
constexpr const char* kToken = "BOT-SECRET-Mz.Ab-9";
constexpr const char* kInteractionToken = "aW50ZXJhY3Rpb24-SECRET_tok";

RestOptions optionsFor(const HttpServer& s) {
  RestOptions o;
  o.baseURL = s.BaseURL() + "/api/v10";
  o.timeout = std::chrono::milliseconds(2000);
  return o;
}

// The search for the bare word SECRET also catches a token that was removed only in part.
void expectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kInteractionToken), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The text is the status line, then the body. A JSON error is written with message first, then
// code, then errors, whatever order the peer used; other bodies follow as they came. An empty body
// leaves the status line alone, with no comma after it.
TEST(RestErrors, RefusalsCarryStatusCodeAndMessage) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    ErrorKind kind = ErrorKind::kClientError;
  } cases[] = {
      {404, R"({"message": "Unknown Channel", "code": 10003})",
       R"(HTTP 404 Not Found, {"message": "Unknown Channel", "code": 10003})"},
      {400,
       R"({"code": 50035, "errors": {"applied_tags": {"_errors": [{"code": "X", "message": "bad"}]}},)"
       R"( "message": "Invalid Form Body"})",
       R"(HTTP 400 Bad Request, {"message": "Invalid Form Body", "code": 50035, "errors": )"
       R"({"applied_tags":{"_errors":[{"code":"X","message":"bad"}]}}})"},
      {502, "<html>bad gateway</html>", "HTTP 502 Bad Gateway, <html>bad gateway</html>",
       ErrorKind::kServerError},
      {500, "", "HTTP 500 Internal Server Error", ErrorKind::kServerError},
      // A peer that echoes what it got must not make the token visible.
      {401, std::string(R"({"message": "401: Unauthorized Bot )") + kToken + R"(", "code": 0})",
       R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized Bot [redacted]", "code": 0})"},
  };
  for (const auto& c : cases) {
    HttpServer s;
    s.Enqueue(Reply::Json(c.status, c.body));
    Rest rest(kToken, optionsFor(s));
    auto r = rest.Channel("1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(RestErrors, InteractionTokenStaysOutOfErrors) {
  HttpServer s;
  // Echo the request path, where the interaction token travels.
  s.SetHandler([](const fakes::RecordedRequest& req) {
    // The path holds the interaction token, so the token comes back inside the message that the
    // client puts in its error.
    return Reply::Json(404, R"({"message": "no webhook at )" + req.path + R"(", "code": 10015})");
  });
  Rest rest(kToken, optionsFor(s));
  auto f = rest.FollowupMessageCreate("5", kInteractionToken, {"hi", 0, std::nullopt});
  ASSERT_FALSE(f.has_value());
  // Redaction must leave the useful part: the error code is still there.
  EXPECT_NE(f.error().message.find("10015"), std::string::npos);
  expectNoSecret(f.error().message);
  auto cb = rest.InteractionRespond("6", kInteractionToken, {});
  // This call returns an optional error, so here a value means that it failed.
  ASSERT_TRUE(cb.has_value());
  expectNoSecret(cb->message);
}

TEST(RestErrors, TransportFailureAndBadArgumentsNameNoSecret) {
  uint16_t port;
  {
    // Destroyed at the end of this block, which leaves a port where nothing is expected to listen,
    // so the connection fails.
    HttpServer gone;
    port = gone.Port();
  }
  RestOptions o;
  o.baseURL = fmt::format("http://127.0.0.1:{}/api/v10", port);
  o.timeout = std::chrono::milliseconds(500);
  Rest rest(kToken, o);
  auto r = rest.InteractionResponseEdit("5", kInteractionToken, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  expectNoSecret(r.error().message);

  // Ids and tokens become parts of paths: anything but their own characters is refused unsent.
  HttpServer s;
  // A live server this time: a request that slipped past the argument check would show up in its
  // record.
  Rest local(kToken, optionsFor(s));
  EXPECT_FALSE(local.Channel("1/../../users/@me").has_value());
  EXPECT_FALSE(local.ChannelMessage("1", "2?x=1").has_value());
  // True means refused here, unlike the two lines above, because the return value is the error
  // itself.
  EXPECT_TRUE(local.InteractionRespond("1", "tok/../../x", {}).has_value());
  EXPECT_TRUE(s.Requests().empty());
}

// Besides the fields given, the body gains an allowed_mentions with an empty parse list, which
// tells Discord to ping nobody named in the text. The emoji's empty id is sent as null.
TEST(Rest, SendsDiscordsHeadersAndTheBodyAsJson) {
  HttpServer s;
  s.Enqueue(Reply::Json(200, R"({"id": "9", "channel_id": "1", "content": "hi",)"
                             R"( "author": {"id": "2", "username": "bot", "bot": true}})"));
  Rest rest(kToken, optionsFor(s));
  auto m = rest.ChannelMessageSendComplex(
      "1", {"hi", {ActionRow{{Button{kButtonSuccess, "Start", Emoji{"🚀", ""}, "task_start"}}}}});
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->id, "9");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v10/channels/1/messages");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bot ") + kToken);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the agent string open.
  EXPECT_EQ(req.Header("User-Agent").rfind("DiscordBot (https://github.com/teambridge, ", 0), 0u);
  EXPECT_NE(req.Header("Content-Type").find("application/json"), std::string::npos);
  // Compared as parsed JSON, so key order and spacing do not matter.
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"content": "hi", "components": [{"type": 1,
      "components": [{"type": 2, "style": 3, "label": "Start", "emoji": {"name": "🚀", "id": null},
      "custom_id": "task_start", "disabled": false}]}],
      "allowed_mentions": {"parse": []}})"));
}

TEST(Rest, ChannelEditSendsOnlyTheFieldsSet) {
  HttpServer s;
  s.SetHandler(
      [](const fakes::RecordedRequest&) { return Reply::Json(200, R"({"id": "1", "type": 11})"); });
  Rest rest(kToken, optionsFor(s));
  ChannelEdit e;
  e.applied_tags = std::vector<Snowflake>{"7"};
  // Zero is a real position: a field that was set must be sent even when its value is zero.
  e.position = 0;
  ASSERT_TRUE(rest.ChannelEdit("1", e).has_value());
  ChannelEdit tags;
  // The first tag has no id yet, so the key is left out; an empty emoji name or id is left out
  // too. The moderated flag is sent for both tags, false included.
  tags.available_tags =
      std::vector<ForumTag>{{"", "Готово", true, "", "✅"}, {"8", "A", false, "", ""}};
  ASSERT_TRUE(rest.ChannelEdit("1", tags).has_value());
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json::parse(R"({"applied_tags": ["7"], "position": 0})"));
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body), nlohmann::json::parse(R"({"available_tags": [
      {"name": "Готово", "moderated": true, "emoji_name": "✅"},
      {"id": "8", "name": "A", "moderated": false}]})"));
}

TEST(Rest, BaseAddressComesFromTheOptions) {
  RestOptions o;
  o.baseURL = "http://127.0.0.1:9/api/v10/";
  Rest given("t", o);
  Rest byDefault("t");
  // The trailing slash is gone, so joining a path that starts with a slash does not double it.
  EXPECT_EQ(given.BaseURL(), "http://127.0.0.1:9/api/v10");
  EXPECT_EQ(byDefault.BaseURL(), "https://discord.com/api/v10");
}

}  // namespace
}  // namespace teambridge::platform::discord
