// A stateful fake Discord: REST under /api/v10 and a gateway, both on 127.0.0.1, holding one guild
// with members, channels, a forum with tags, threads, messages with components, global commands
// and interactions. It speaks Discord's own paths and payload shapes, checks what Discord checks
// for these calls (empty messages, unknown objects, double or late interaction callbacks, tags of
// the wrong forum) and answers with Discord's codes and texts. Tests inject what people do (slash
// commands, button presses, forum posts), script faults, and read the state a user would see.
// The gateway sees the guild as Discord shows it: GUILD_CREATE with its channels and active threads
// after READY, then CHANNEL_CREATE/UPDATE/DELETE and THREAD_CREATE/UPDATE/DELETE for every change,
// whether made through REST or by the set-up calls below.
//
// Thread safety: every method may be called from any thread while requests are served; state reads
// return copies. Failure: a request it cannot read gets Discord's error reply, never a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/discord/types.hpp"
#include "sandbox/fakes/discord/fake_gateway.hpp"
#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::fakes::discord {

namespace dc = platform::discord;

struct ChannelState : dc::Channel {
  int position = 0;
  dc::Snowflake recipient_id;  // direct messages: the person
  std::chrono::steady_clock::time_point editedAt;  // the last accepted edit, for the load benchmark
};

// Who a message pings, worked out as Discord does from its content and allowed_mentions: by
// default a channel message pings every mention in it, an interaction response, follow-up or
// webhook edit only its user mentions. The bot is taken to hold MENTION_EVERYONE and every role to
// be mentionable, so a test sees every ping the request allows.
struct Pings {
  bool everyone = false;             // @everyone or @here
  std::vector<dc::Snowflake> users;  // members of the server, in order of appearance
  std::vector<dc::Snowflake> roles;  // every well-formed role mention; roles are not modelled
  bool None() const { return !everyone && users.empty() && roles.empty(); }
};

struct MessageState {
  dc::Snowflake id;
  dc::Snowflake channel_id;
  std::string content;
  dc::User author;
  std::vector<dc::ActionRow> components;  // as a client reads them
  nlohmann::json components_json;         // as they were sent
  int flags = 0;                          // 64: ephemeral, seen only by the invoking user
  dc::Snowflake interaction_id;           // set on interaction responses and follow-ups
  bool edited = false;
  nlohmann::json allowed_mentions;  // as the last create or content edit sent it; null for none
  Pings pings;
  std::chrono::steady_clock::time_point createdAt;  // for the load benchmark
};

struct InteractionState {
  dc::Snowflake id;
  int type = 0;
  std::string token;
  dc::Snowflake channel_id;
  dc::Snowflake user_id;
  std::string name;          // type 2
  std::string custom_id;     // type 3
  dc::Snowflake message_id;  // type 3: the message that carries the component
  // The callback, once one was accepted.
  bool acknowledged = false;
  int callback_type = 0;
  nlohmann::json callback_data;  // null when none was sent
  // The original response (types 4 and 5) after any edits; absent when none exists.
  std::optional<MessageState> original;
  std::vector<MessageState> followups;  // in creation order
  // When it happened, for the load benchmark; a default value: not yet.
  std::chrono::steady_clock::time_point injectedAt;  // the person acted
  std::chrono::steady_clock::time_point writtenAt;   // the gateway frame was on the bot's socket
  std::chrono::steady_clock::time_point callbackAt;  // the first callback request was read
  std::chrono::steady_clock::time_point editedAt;    // the last accepted edit of the original
  std::chrono::steady_clock::time_point followupAt;  // the first accepted follow-up
};

// Discord's rate limits, enforced the way Discord does when `enabled`. A global budget of
// `globalPerSecond` requests in any one-second window covers every route but the interaction
// routes; each route has a bucket per major parameter (channel, guild, webhook id + token), and
// interaction callbacks and interaction webhooks have a bucket per interaction. A bucket is a fixed
// window: the first request opens it for `window`, `limit` requests pass in it. Every reply of a
// bucketed route carries X-RateLimit-Limit, -Remaining, -Reset, -Reset-After and -Bucket; a request
// over a limit gets 429 with Retry-After and Discord's body (global flag included) and does
// nothing.
struct RouteLimit {
  std::string route;  // method and path with ids as ":id" and tokens as ":token":
                      // "GET /channels/:id", "POST /webhooks/:id/:token"
  int limit = 5;
  std::chrono::milliseconds window{5000};
};

struct RateLimitOptions {
  bool enabled = false;
  int globalPerSecond = 50;
  // Every route without an entry in `routes`.
  int routeLimit = 5;
  std::chrono::milliseconds routeWindow{5000};
  // Interaction callbacks and interaction webhooks, per interaction.
  int interactionLimit = 5;
  std::chrono::milliseconds interactionWindow{2000};
  std::vector<RouteLimit> routes;
};

// The 429 replies sent so far. Discord blocks a bot after 10 000 of them in 10 minutes.
struct RefusedCounts {
  int64_t total = 0;   // every 429, scripted ones included
  int64_t global = 0;  // by the global budget
  int64_t route = 0;   // by a route or interaction bucket
};

class FakeDiscord {
 public:
  struct Options {
    std::string token = "fake-bot-token.abc.123";
    std::string botName = "teambridge";
    std::chrono::milliseconds interactionDeadline{3000};
    std::chrono::milliseconds heartbeatInterval{41250};
    // The Developer Portal switch; without it REST gives others' messages without content.
    bool messageContentIntent = true;
    // Refuse injected commands that were never registered.
    bool requireRegisteredCommands = false;
    // Off by default: tests that do not look at limits see none.
    RateLimitOptions rateLimits;
  };

  FakeDiscord();
  explicit FakeDiscord(Options opts);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // "http://127.0.0.1:PORT/api/v10", what DISCORD_API_URL should name.
  std::string APIURL() const;
  std::string GatewayURL() const;
  const std::string& Token() const;
  dc::Snowflake GuildID() const;
  dc::User BotUser() const;
  dc::Snowflake ApplicationID() const;  // equals the bot user's id, as for every bot
  FakeGateway& Gateway();
  HttpServer& Http();

  // Set-up. An empty id asks for a generated one; each returns the id used.
  dc::Snowflake AddMember(dc::Snowflake userID, const std::string& username);
  void RemoveMember(const dc::Snowflake& userID);  // the user stays known (leaves the server)
  dc::Snowflake AddCategory(const std::string& name);
  dc::Snowflake AddTextChannel(const std::string& name, const dc::Snowflake& parent = "");
  // Tags without an id get one.
  dc::Snowflake AddForum(const std::string& name, std::vector<dc::ForumTag> tags = {},
                         const dc::Snowflake& parent = "");
  dc::Snowflake AddDM(const dc::Snowflake& userID);
  // Any guild channel type (a media channel, an announcement channel, ...).
  dc::Snowflake AddChannelOfType(int type, const std::string& name, const dc::Snowflake& parent,
                                 std::vector<dc::ForumTag> tags);

  // What people do. Each dispatches its gateway event and returns the new object's id, or an empty
  // text when a person could not do it (unknown channel or user, a disabled or missing button, a
  // command whose registered options are not met).
  dc::Snowflake InjectCommand(const dc::Snowflake& channelID, const dc::Snowflake& userID,
                              const std::string& name,
                              const nlohmann::json& options = nlohmann::json::array());
  dc::Snowflake InjectComponent(const dc::Snowflake& channelID, const dc::Snowflake& messageID,
                                const dc::Snowflake& userID, const std::string& customID);
  // A post in a forum: a thread owned by the author whose starter message (same id) they wrote.
  dc::Snowflake UserPost(const dc::Snowflake& forumID, const dc::Snowflake& authorID,
                         const std::string& title, const std::string& content,
                         const std::vector<dc::Snowflake>& appliedTags = {});
  dc::Snowflake UserMessage(const dc::Snowflake& channelID, const dc::Snowflake& authorID,
                            const std::string& content);

  // Faults, matched against the path below /api/v10 ("/channels/1/messages"); an empty method
  // matches any. Each fires for `count` matching requests, oldest fault first.
  void FailNext(const std::string& method, const std::string& pathPrefix, int status,
                std::string body, int count = 1);
  void RateLimitNext(const std::string& pathPrefix, double retryAfterSeconds, int count = 1);
  void GlobalRateLimitNext(double retryAfterSeconds, int count = 1);

  // Switches the rate limits (on, off, other values); the buckets start afresh.
  void SetRateLimits(RateLimitOptions limits);
  // Also served as JSON at GET /fake/refused (outside /api/v10, no authorisation), for programs
  // that run the fake in another process: {"total": n, "global": n, "route": n}.
  RefusedCounts Refused() const;
  // The next `count` requests matching `method` and `pathPrefix` are held until ReleaseHeld (or
  // the fake goes away). With `applied` each takes effect first and only its reply waits, as when
  // a client dies waiting; without, each is dropped unanswered after the hold, as if it never
  // arrived.
  void HoldNext(const std::string& method, const std::string& pathPrefix, bool applied,
                int count = 1);
  // Until `n` requests are being held.
  bool WaitHeld(std::chrono::milliseconds timeout, int n = 1) const;
  void ReleaseHeld();

  // State as a user sees it.
  std::optional<ChannelState> Channel(const dc::Snowflake& id) const;
  std::vector<ChannelState> ChannelsByName(const std::string& name) const;
  std::vector<ChannelState> Channels() const;
  // Oldest first, ephemeral responses included (see `flags`).
  std::vector<MessageState> Messages(const dc::Snowflake& channelID) const;
  std::optional<MessageState> Message(const dc::Snowflake& channelID,
                                      const dc::Snowflake& messageID) const;
  std::optional<InteractionState> Interaction(const dc::Snowflake& id) const;
  std::vector<dc::ApplicationCommand> Commands() const;         // global, in creation order
  std::vector<dc::ApplicationCommand> DeletedCommands() const;  // in deletion order
  std::vector<RecordedRequest> Requests() const;

  // The REST logic without the socket: one request in, Discord's reply out.
  Reply Handle(const RecordedRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::fakes::discord
