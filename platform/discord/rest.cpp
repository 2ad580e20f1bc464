/*
 * Turns each Discord REST operation into one HTTP call and its JSON reply into typed values or an
 * error. The public methods check their ids, build a JSON body and pass a Call to Impl::send,
 * which asks the rate limiter for a ticket, sends the request, reports the reply back to the
 * limiter and resends after a short enough 429. The body of a success then goes through a decoder,
 * and channels that were created or edited are also put into the shared state if there is one.
 * Errors that come from the HTTP exchange have the bot token and the interaction token redacted
 * before they leave.
 */
#include "platform/discord/rest.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/core/endpoint.hpp"
#include "platform/core/fence.hpp"
#include "platform/core/text.hpp"
#include "platform/discord/ratelimit.hpp"
#include "platform/discord/state.hpp"
#include "platform/http/client.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::discord {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxBodyInError = 1000;

// Interaction tokens go into paths: only the characters Discord uses may pass.
bool isToken(std::string_view s) {
  // An empty token would shift the path: RouteOf skips empty segments, so in
  // "/webhooks/1//messages/@original" it would take "messages" for the token and count the call in
  // the wrong bucket. A slash or a question mark inside the token would shift it in the same way.
  if (s.empty() || s.size() > 500) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string dumpJson(const json& j) {
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character. The
  // default handler would throw out of the send or out of the building of an error text.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Printable text of an unreadable body, cut short.
std::string bodyExcerpt(std::string_view body) {
  std::string out;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, pass
  // as less than 0x20 and be blanked. A body of 1200 bytes gives 1000 bytes and "...".
  for (char c : body.substr(0, std::min(body.size(), kMaxBodyInError))) {
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  if (body.size() > kMaxBodyInError) out += "...";
  return out;
}

// One request as the public methods describe it, filled by position, so the order of the fields
// matters. No body means that no Content-Type is sent either.
struct Call {
  std::string method;
  std::string path;
  std::optional<json> body;
  std::string secret;  // an interaction token in the path, kept out of errors
};

// Names the kind of argument but not its value, so a malformed token is not echoed into the error.
// Callers return this before send, so no rate-limit slot is spent on it.
Error badArgument(std::string_view what) {
  return Error(fmt::format("discord: invalid {}", what), ErrorKind::kOther);
}

// Parentheses convert the vector itself to a JSON array; braces could wrap that array in another
// one.
json componentsJson(const std::vector<ActionRow>& rows) { return json(rows); }

// allowed_mentions goes out with every message, because Discord falls back to parsing all mentions
// in the content when the field is absent. An empty component list is left out, which is right for
// a new message that has none to remove.
json messageBody(const MessageSend& m) {
  json j{{"content", m.content}, {"allowed_mentions", m.allowed_mentions}};
  if (!m.components.empty()) j["components"] = componentsJson(m.components);
  return j;
}

// T follows from the decoder passed in. Parsing runs without exceptions, so a broken body comes
// back as a discarded value and turns into a kDecode error.
template <class T>
Result<T> decodeBody(const std::string& body, Result<T> (*decode)(const json&)) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Error("discord: reply is not JSON", ErrorKind::kDecode));
  return decode(j);
}

// A discarded parse result is not an array either, so one check covers both unreadable JSON and a
// reply of another shape.
template <class T>
Result<std::vector<T>> decodeList(const std::string& body, Result<T> (*decode)(const json&)) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_array()) return Fail(Error("discord: reply is not a JSON array", ErrorKind::kDecode));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = decode(e);
    // One bad element fails the whole list, so a caller does not mistake a partial list for a
    // complete one.
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// Only url is required. Absent fields keep the defaults of GatewayBotInfo, which lets Gateway()
// use the same decoder for its smaller reply.
Result<GatewayBotInfo> DecodeGatewayBot(const json& j) {
  auto bad = [](const std::string& what) {
    return Fail(Error(fmt::format("discord: gateway {}", what), ErrorKind::kDecode));
  };
  // Read in their own type first, so that an unsigned value beyond int64 cannot wrap.
  auto toInt = [](const json& v) -> std::optional<int> {
    // The parser stores non-negative integers as unsigned. Read as int64, 18446744073709551615
    // would become -1 and pass the range check below.
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(n);
    }
    // Negative values arrive here, as do signed ones from JSON built in code, so both ends of the
    // int range are checked.
    auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(n);
  };
  if (!j.is_object()) return bad("reply is not an object");
  GatewayBotInfo g;
  auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return bad("url is missing");
  g.url = url->get<std::string>();
  if (auto s = j.find("shards"); s != j.end()) {
    if (!s->is_number_integer()) return bad("shards is not an integer");
    auto n = toInt(*s);
    if (!n) return bad("shards is out of range");
    g.shards = *n;
  }
  // More lenient than shards: a limit that is not an object, or a field that is missing or not an
  // integer, is skipped. An integer that does not fit an int still fails the decode. The pointers
  // lead straight into g, so each field is written in place.
  if (auto l = j.find("session_start_limit"); l != j.end() && l->is_object()) {
    for (auto [k, out] : {std::pair<const char*, int*>{"total", &g.session_start_limit.total},
                          {"remaining", &g.session_start_limit.remaining},
                          {"reset_after", &g.session_start_limit.reset_after},
                          {"max_concurrency", &g.session_start_limit.max_concurrency}}) {
      auto v = l->find(k);
      if (v == l->end() || !v->is_number_integer()) continue;
      auto n = toInt(*v);
      if (!n) return bad(fmt::format("session_start_limit.{} is out of range", k));
      *out = *n;
    }
  }
  return g;
}

// Discord expects bots to identify themselves in the form "DiscordBot (url, version)"; further
// text may follow.
std::string DiscordUserAgent() {
  return fmt::format("DiscordBot (https://github.com/teambridge, {}) teambridge",
                     TEAMBRIDGE_VERSION);
}

// Holds what the calls share: the credentials, the options, the HTTP client and the limiter. Every
// request of a Rest object passes through this one limiter, so its budgets hold across all the
// public methods.
struct Rest::Impl {
  std::string token;
  RestOptions opts;
  http::Client client;
  // Must stay declared after opts: members are initialised in declaration order, and the limiter
  // is built from opts.globalPerSecond and opts.stop.
  RateLimiter limiter;

  Impl(std::string t, RestOptions o)
      : token(std::move(t)), opts(std::move(o)), limiter(opts.globalPerSecond, opts.stop) {
    if (opts.baseURL.empty()) opts.baseURL = kDiscordAPIURL;
    client.SetBaseURL(opts.baseURL);
    client.SetTimeout(opts.timeout);
    client.SetHeader("Authorization", "Bot " + token);
    client.SetHeader("User-Agent", DiscordUserAgent());
  }

  // The channel a reply showed, for the state, when it decodes.
  Result<discord::Channel> learnt(Result<discord::Channel> ch) const {
    // A reply that did not decode leaves the state as it was, and the error passes through
    // unchanged.
    if (ch && opts.state) opts.state->Put(*ch);
    return ch;
  }

  // HTTP errors may quote the request path, which holds the interaction token for interaction
  // calls. Everything built from such an error, the reply body included, has to come through here.
  Error clean(Error e, const Call& c) const {
    e.message = Redact(Redact(std::move(e.message), token), c.secret);
    return e;
  }

  // The HTTP client's refusal with Discord's code and message from the body added.
  Error refusal(const Error& e, const http::Response& r, const Call& c) const {
    std::string text = e.message;
    json body = json::parse(r.body, nullptr, false);
    // Discord's own error shape. A body with message "Unknown Channel" and code 10003 adds: ,
    // {"message": "Unknown Channel", "code": 10003}. The opening brace written here is closed only
    // after the optional errors part.
    if (body.is_object() && body.contains("message") && body.contains("code")) {
      const json& code = body["code"];
      std::string err =
          fmt::format("{{\"message\": {}, \"code\": {}", dumpJson(body["message"]), dumpJson(code));
      if (auto it = body.find("errors"); it != body.end()) {
        std::string detail = dumpJson(*it);
        // The nested errors object grows with the request, so it is cut like a raw body. The
        // result is meant for reading and may no longer parse as JSON.
        if (detail.size() > kMaxBodyInError) detail = detail.substr(0, kMaxBodyInError) + "...";
        err += ", \"errors\": " + detail;
      }
      text += ", " + err + "}";
    } else if (!r.body.empty()) {
      // Bodies of another shape, such as an HTML page from a proxy, are shown as plain text.
      text += ", " + bodyExcerpt(r.body);
    }
    return clean(Reworded(e, std::move(text)), c);
  }

  // Sends one call with the rate limits; the reply body of a success.
  Result<std::string> send(const Call& c) {
    // Computed once, since resends keep the same route. The key has the ids and tokens replaced,
    // as in "POST/interactions/:major/:id/callback", so it can go into errors and metrics without
    // redaction.
    Route route = RouteOf(c.method, c.path);
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.stop = opts.stop;
    if (c.body) {
      req.body = dumpJson(*c.body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    for (int attempt = 0;; ++attempt) {
      // Checked on each attempt before queueing, so that a process whose fence is closed does not
      // wait for a slot it may not use.
      if (!Fence::Process().Open()) return Fail(NotActive("discord " + route.key));
      auto ticket = limiter.Acquire(route);
      if (!ticket) return Fail(ticket.error());
      // Again after a rate-limit wait, last thing before the request leaves.
      if (!Fence::Process().Open()) {
        // The ticket has to go back even though nothing was sent. Otherwise the bucket would count
        // a request in flight forever, and a bucket of unknown limit would let no other request
        // through.
        limiter.Done(*ticket, nullptr);
        return Fail(NotActive("discord " + route.key));
      }
      http::Outcome res = client.Do(req);
      const http::Response& r = res.response;
      // Counts attempts, not calls: a call resent twice after 429s is counted three times. The
      // status is 0 when no reply arrived.
      metrics::RestRequest(route.key, r.status);
      // Transport failures are not resent here, since Discord may already have carried out the
      // request and a second POST could create a second message.
      if (res.error && !res.error->Refused()) {
        // No whole reply; what headers arrived still tell the limiter about the bucket.
        limiter.Done(*ticket, r.status != 0 ? &r : nullptr);
        return Fail(clean(Reworded(*res.error, "discord: " + res.error->message), c));
      }
      // Done comes before the success check because successful replies carry the bucket headers as
      // well, and each ticket must be returned exactly once.
      auto retry = limiter.Done(*ticket, &r);
      if (!res.error) return r.body;
      Error e = refusal(*res.error, r, c);
      // The limiter returns a wait for a 429 only, so other refusals, such as a 404 or a 500, end
      // the call at once.
      if (!retry) return Fail(std::move(e));
      // The limiter read Discord's own wait (body, bucket or global) for this 429.
      e.retryAfter = retry->wait;
      // With max429Retries at 2, attempts 0 and 1 may sleep and resend, and a 429 on attempt 2 is
      // returned. A wait above maxRetryAfter is returned at once, with retryAfter set so that the
      // caller can decide.
      if (attempt >= opts.max429Retries || retry->wait > opts.maxRetryAfter) return Fail(e);
      // Acquire alone would not delay every resend: interaction routes skip the global pause
      // there, so after a global 429 this sleep is what holds them back. No ticket is held while
      // sleeping.
      if (auto err = limiter.Sleep(retry->wait)) return Fail(*err);
    }
  }
};

Rest::Rest(std::string token, RestOptions opts)
    : impl_(std::make_unique<Impl>(std::move(token), std::move(opts))) {}

// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
Rest::~Rest() = default;

const std::string& Rest::BaseURL() const { return impl_->client.BaseURL(); }

RateLimiter::Stats Rest::LimiterStats() const { return impl_->limiter.Snapshot(); }

MaybeError Rest::InteractionRespond(const Snowflake& interactionID, const std::string& token,
                                    const InteractionResponse& resp) {
  if (!IsSnowflake(interactionID)) return badArgument("interaction id");
  if (!isToken(token)) return badArgument("interaction token");
  json body{{"type", resp.type}};
  // Without data the field is left out altogether. Within it, content and components are sent
  // whenever they are set, even if empty, while flags of 0 are omitted.
  if (resp.data) {
    json d = json::object();
    if (resp.data->content) d["content"] = *resp.data->content;
    if (resp.data->flags != 0) d["flags"] = resp.data->flags;
    if (resp.data->components) d["components"] = componentsJson(*resp.data->components);
    d["allowed_mentions"] = resp.data->allowed_mentions;
    body["data"] = std::move(d);
  }
  // The token is passed twice, in the path and as the secret, so that an error quoting the path
  // can be redacted. The other interaction calls do the same.
  auto r = impl_->send(
      {"POST", fmt::format("/interactions/{}/{}/callback", interactionID, token), body, token});
  if (!r) return r.error();
  // Reached only after Discord accepted the response, so failed answers are not counted.
  metrics::InteractionAnswered();
  return std::nullopt;
}

Result<Message> Rest::InteractionResponseEdit(const Snowflake& appID, const std::string& token,
                                              const WebhookEdit& edit) {
  if (!IsSnowflake(appID)) return Fail(badArgument("application id"));
  if (!isToken(token)) return Fail(badArgument("interaction token"));
  json body = json::object();
  // An unset field keeps what the message has, while a set but empty one clears it. That is why
  // these are tested for presence and not for emptiness.
  if (edit.content) body["content"] = *edit.content;
  if (edit.components) body["components"] = componentsJson(*edit.components);
  body["allowed_mentions"] = edit.allowed_mentions;
  auto r = impl_->send(
      {"PATCH", fmt::format("/webhooks/{}/{}/messages/@original", appID, token), body, token});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMessage);
}

Result<Message> Rest::FollowupMessageCreate(const Snowflake& appID, const std::string& token,
                                            const WebhookParams& params) {
  if (!IsSnowflake(appID)) return Fail(badArgument("application id"));
  if (!isToken(token)) return Fail(badArgument("interaction token"));
  json body{{"content", params.content}, {"allowed_mentions", params.allowed_mentions}};
  if (params.flags != 0) body["flags"] = params.flags;
  if (params.components) body["components"] = componentsJson(*params.components);
  // wait=true asks Discord to answer with the created message, which the decoder below needs.
  // RouteOf drops the query, so it does not split the bucket.
  auto r =
      impl_->send({"POST", fmt::format("/webhooks/{}/{}?wait=true", appID, token), body, token});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMessage);
}

// A plain read: unlike the edit and create calls, it does not put the channel into the state.
Result<discord::Channel> Rest::Channel(const Snowflake& channelID) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  auto r = impl_->send({"GET", "/channels/" + channelID, std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeChannel);
}

Result<discord::Channel> Rest::ChannelEdit(const Snowflake& channelID,
                                           const discord::ChannelEdit& e) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  json body = json::object();
  if (e.name) body["name"] = *e.name;
  if (e.parent_id) body["parent_id"] = *e.parent_id;
  if (e.position) body["position"] = *e.position;
  if (e.available_tags) body["available_tags"] = *e.available_tags;
  if (e.applied_tags) body["applied_tags"] = *e.applied_tags;
  auto r = impl_->send({"PATCH", "/channels/" + channelID, body, {}});
  if (!r) return Fail(r.error());
  // The state takes the channel from Discord's reply and not from the requested edit, so it holds
  // what was really applied.
  return impl_->learnt(decodeBody(*r, DecodeChannel));
}

Result<discord::Channel> Rest::ChannelDelete(const Snowflake& channelID) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  auto r = impl_->send({"DELETE", "/channels/" + channelID, std::nullopt, {}});
  if (!r) return Fail(r.error());
  // Removed before the reply is decoded: the channel is gone once Discord accepts the request,
  // even if the body turns out unreadable.
  if (impl_->opts.state) impl_->opts.state->Remove(channelID);
  return decodeBody(*r, DecodeChannel);
}

Result<discord::Channel> Rest::GuildChannelCreate(const Snowflake& guildID, const std::string& name,
                                                  int type) {
  if (!IsSnowflake(guildID)) return Fail(badArgument("guild id"));
  json body{{"name", name}, {"type", type}};
  auto r = impl_->send({"POST", fmt::format("/guilds/{}/channels", guildID), body, {}});
  if (!r) return Fail(r.error());
  return impl_->learnt(decodeBody(*r, DecodeChannel));
}

Result<discord::Channel> Rest::ForumThreadStart(const Snowflake& forumID, const std::string& name,
                                                const std::vector<Snowflake>& appliedTags,
                                                const MessageSend& starter) {
  if (!IsSnowflake(forumID)) return Fail(badArgument("channel id"));
  json body{{"name", name}, {"message", messageBody(starter)}};
  if (!appliedTags.empty()) body["applied_tags"] = appliedTags;
  auto r = impl_->send({"POST", fmt::format("/channels/{}/threads", forumID), body, {}});
  if (!r) return Fail(r.error());
  // A forum thread is itself a channel in Discord's API, so the reply decodes as one and enters
  // the state like any other.
  return impl_->learnt(decodeBody(*r, DecodeChannel));
}

Result<std::vector<Message>> Rest::ChannelMessages(const Snowflake& channelID, int limit) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  std::string path = fmt::format("/channels/{}/messages", channelID);
  // A limit of 0 or less leaves the parameter out, and Discord applies its own default. Larger
  // values are passed on without an upper check.
  if (limit > 0) path += fmt::format("?limit={}", limit);
  auto r = impl_->send({"GET", path, std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeList(*r, DecodeMessage);
}

// Shares the bucket of ChannelMessages for the same channel: the two differ only in the query, and
// both have the key "GET/channels/:major/messages".
Result<std::vector<Message>> Rest::ChannelMessagesAfter(const Snowflake& channelID,
                                                        const Snowflake& afterID, int limit) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  if (!IsSnowflake(afterID)) return Fail(badArgument("message id"));
  std::string path = fmt::format("/channels/{}/messages?after={}", channelID, afterID);
  if (limit > 0) path += fmt::format("&limit={}", limit);
  auto r = impl_->send({"GET", path, std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeList(*r, DecodeMessage);
}

Result<std::vector<discord::Channel>> Rest::GuildActiveThreads(const Snowflake& guildID) {
  if (!IsSnowflake(guildID)) return Fail(badArgument("guild id"));
  auto r =
      impl_->send({"GET", fmt::format("/guilds/{}/threads/active", guildID), std::nullopt, {}});
  if (!r) return Fail(r.error());
  json j = json::parse(*r, nullptr, false);
  // The list sits inside an object here, so decodeList does not fit. The iterator points into j,
  // which must stay alive until the loop is done.
  auto threads = j.is_object() ? j.find("threads") : j.end();
  if (!j.is_object() || threads == j.end() || !threads->is_array()) {
    return Fail(Error("discord: active threads reply has no thread list", ErrorKind::kDecode));
  }
  std::vector<discord::Channel> out;
  out.reserve(threads->size());
  for (const auto& e : *threads) {
    auto c = DecodeChannel(e);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Message> Rest::ChannelMessage(const Snowflake& channelID, const Snowflake& messageID) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  if (!IsSnowflake(messageID)) return Fail(badArgument("message id"));
  auto r = impl_->send(
      {"GET", fmt::format("/channels/{}/messages/{}", channelID, messageID), std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMessage);
}

Result<Message> Rest::ChannelMessageSend(const Snowflake& channelID, const std::string& content) {
  return ChannelMessageSendComplex(channelID, MessageSend{content, {}});
}

Result<Message> Rest::ChannelMessageSendComplex(const Snowflake& channelID, const MessageSend& m) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  auto r =
      impl_->send({"POST", fmt::format("/channels/{}/messages", channelID), messageBody(m), {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMessage);
}

Result<Message> Rest::ChannelMessageEditComponents(const Snowflake& channelID,
                                                   const Snowflake& messageID,
                                                   const std::vector<ActionRow>& components) {
  if (!IsSnowflake(channelID)) return Fail(badArgument("channel id"));
  if (!IsSnowflake(messageID)) return Fail(badArgument("message id"));
  // The content stays, so nothing is parsed again; the field is sent all the same.
  json body{{"components", componentsJson(components)}, {"allowed_mentions", AllowedMentions{}}};
  auto r = impl_->send(
      {"PATCH", fmt::format("/channels/{}/messages/{}", channelID, messageID), body, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMessage);
}

// The guild is the major parameter and the user id becomes ":id", so lookups of different members
// of one guild share a bucket.
Result<Member> Rest::GuildMember(const Snowflake& guildID, const Snowflake& userID) {
  if (!IsSnowflake(guildID)) return Fail(badArgument("guild id"));
  if (!IsSnowflake(userID)) return Fail(badArgument("user id"));
  auto r =
      impl_->send({"GET", fmt::format("/guilds/{}/members/{}", guildID, userID), std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeMember);
}

namespace {
Result<std::string> commandsPath(const Snowflake& appID, const Snowflake& guildID) {
  if (!IsSnowflake(appID)) return Fail(badArgument("application id"));
  // An empty guild id is a valid choice and selects the application's global commands, so it is
  // tested before the snowflake check, which guards only ids that go into the path.
  if (guildID.empty()) return fmt::format("/applications/{}/commands", appID);
  if (!IsSnowflake(guildID)) return Fail(badArgument("guild id"));
  return fmt::format("/applications/{}/guilds/{}/commands", appID, guildID);
}
}  // namespace

Result<ApplicationCommand> Rest::ApplicationCommandCreate(const Snowflake& appID,
                                                          const Snowflake& guildID,
                                                          const ApplicationCommand& cmd) {
  auto path = commandsPath(appID, guildID);
  if (!path) return Fail(path.error());
  json body = cmd;
  // Discord assigns both ids, so a command read from one reply can be passed in again as a
  // template. Erasing a key that is absent does nothing.
  body.erase("id");
  body.erase("application_id");
  auto r = impl_->send({"POST", *path, body, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeApplicationCommand);
}

MaybeError Rest::ApplicationCommandDelete(const Snowflake& appID, const Snowflake& guildID,
                                          const Snowflake& cmdID) {
  auto path = commandsPath(appID, guildID);
  if (!path) return path.error();
  if (!IsSnowflake(cmdID)) return badArgument("command id");
  // Discord answers a deletion without content, so success alone is the result and no body is
  // decoded.
  auto r = impl_->send({"DELETE", *path + "/" + cmdID, std::nullopt, {}});
  if (!r) return r.error();
  return std::nullopt;
}

Result<std::vector<ApplicationCommand>> Rest::ApplicationCommands(const Snowflake& appID,
                                                                  const Snowflake& guildID) {
  auto path = commandsPath(appID, guildID);
  if (!path) return Fail(path.error());
  auto r = impl_->send({"GET", *path, std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeList(*r, DecodeApplicationCommand);
}

Result<GatewayBotInfo> Rest::GatewayBot() {
  auto r = impl_->send({"GET", "/gateway/bot", std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeGatewayBot);
}

Result<std::string> Rest::Gateway() {
  auto r = impl_->send({"GET", "/gateway", std::nullopt, {}});
  if (!r) return Fail(r.error());
  // This reply carries just the url, so the other fields of g hold defaults and only the url is
  // handed on.
  auto g = decodeBody(*r, DecodeGatewayBot);
  if (!g) return Fail(g.error());
  return g->url;
}

Result<User> Rest::CurrentUser() {
  auto r = impl_->send({"GET", "/users/@me", std::nullopt, {}});
  if (!r) return Fail(r.error());
  return decodeBody(*r, DecodeUser);
}

}  // namespace teambridge::platform::discord
