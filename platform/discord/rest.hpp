// The Discord REST client (API v10): typed operations for the calls the bot makes, with Discord's
// rate limits (per-route buckets, the global limit, 429 answered by waiting and sending again).
// Given a State, it keeps it in step with every channel the bot creates, edits or deletes.
//
// Thread safety: safe for concurrent use; every call blocks its caller, waits included.
// Failure: calls return Result<T> or MaybeError and never throw; a refusal carries the HTTP status
// and Discord's code and message, and never the bot token or an interaction token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/discord/ratelimit.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::platform::discord {

class State;

struct RestOptions {
  // Empty: the public address.
  std::string baseURL;
  std::chrono::milliseconds timeout{10000};
  // How often one call is sent again after a 429 before the 429 is returned.
  int max429Retries = 5;
  // A 429 that asks for a longer wait is returned at once instead of blocking the caller.
  std::chrono::milliseconds maxRetryAfter{60000};
  // Requests a second outside the interaction routes; 0 turns the local limiter off.
  int globalPerSecond = 50;
  // Aborts transfers and waits (the call returns kCancelled).
  std::stop_token stop;
  // When set, learns every channel the bot creates, edits or deletes from the reply.
  std::shared_ptr<State> state;
};

// Every message body below always carries its allowed_mentions; the default pings nobody.

struct InteractionResponseData {
  std::optional<std::string> content;
  int flags = 0;  // sent when not 0
  std::optional<std::vector<ActionRow>> components;
  AllowedMentions allowed_mentions{};
};

struct InteractionResponse {
  int type = kCallbackChannelMessageWithSource;
  // Absent: no "data" key; present but empty: "data": {}.
  std::optional<InteractionResponseData> data;
};

// Edit of a webhook message (the original interaction response); only the fields set are sent.
struct WebhookEdit {
  std::optional<std::string> content;
  std::optional<std::vector<ActionRow>> components;
  AllowedMentions allowed_mentions{};
};

struct WebhookParams {
  std::string content;  // always sent
  int flags = 0;        // sent when not 0
  std::optional<std::vector<ActionRow>> components;
  AllowedMentions allowed_mentions{};
};

// Only the fields set are sent.
struct ChannelEdit {
  std::optional<std::string> name;
  std::optional<Snowflake> parent_id;
  std::optional<int> position;
  std::optional<std::vector<ForumTag>> available_tags;
  std::optional<std::vector<Snowflake>> applied_tags;
};

struct MessageSend {
  std::string content;
  std::vector<ActionRow> components;  // sent when not empty
  AllowedMentions allowed_mentions{};
};

struct SessionStartLimit {
  int total = 0;
  int remaining = 0;
  int reset_after = 0;  // milliseconds
  int max_concurrency = 1;
};

struct GatewayBotInfo {
  std::string url;
  int shards = 1;
  SessionStartLimit session_start_limit;
};

class Rest {
 public:
  explicit Rest(std::string token, RestOptions opts = {});
  ~Rest();
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  const std::string& BaseURL() const;
  // The rate limiter's callers waiting now and its wake-ups so far.
  RateLimiter::Stats LimiterStats() const;

  // Interactions (not bound to the global limit).
  MaybeError InteractionRespond(const Snowflake& interactionID, const std::string& token,
                                const InteractionResponse& resp);
  Result<Message> InteractionResponseEdit(const Snowflake& appID, const std::string& token,
                                          const WebhookEdit& edit);
  // Waits for and returns the created message.
  Result<Message> FollowupMessageCreate(const Snowflake& appID, const std::string& token,
                                        const WebhookParams& params);

  // Channels.
  Result<discord::Channel> Channel(const Snowflake& channelID);
  Result<discord::Channel> ChannelEdit(const Snowflake& channelID, const discord::ChannelEdit& e);
  Result<discord::Channel> ChannelDelete(const Snowflake& channelID);
  Result<discord::Channel> GuildChannelCreate(const Snowflake& guildID, const std::string& name,
                                              int type);
  // The thread's id is also its starter message's id.
  Result<discord::Channel> ForumThreadStart(const Snowflake& forumID, const std::string& name,
                                            const std::vector<Snowflake>& appliedTags,
                                            const MessageSend& starter);

  // Messages; the list is newest first, as Discord gives it.
  Result<std::vector<Message>> ChannelMessages(const Snowflake& channelID, int limit);
  // The oldest `limit` messages after `afterID`, still newest first.
  Result<std::vector<Message>> ChannelMessagesAfter(const Snowflake& channelID,
                                                    const Snowflake& afterID, int limit);
  Result<Message> ChannelMessage(const Snowflake& channelID, const Snowflake& messageID);
  // Pings nobody; ChannelMessageSendComplex names who may be pinged.
  Result<Message> ChannelMessageSend(const Snowflake& channelID, const std::string& content);
  Result<Message> ChannelMessageSendComplex(const Snowflake& channelID, const MessageSend& m);
  Result<Message> ChannelMessageEditComponents(const Snowflake& channelID,
                                               const Snowflake& messageID,
                                               const std::vector<ActionRow>& components);

  Result<Member> GuildMember(const Snowflake& guildID, const Snowflake& userID);
  // The guild's threads that are not archived, forum posts included.
  Result<std::vector<discord::Channel>> GuildActiveThreads(const Snowflake& guildID);

  // Application commands; an empty guild id names the global commands.
  Result<ApplicationCommand> ApplicationCommandCreate(const Snowflake& appID,
                                                      const Snowflake& guildID,
                                                      const ApplicationCommand& cmd);
  MaybeError ApplicationCommandDelete(const Snowflake& appID, const Snowflake& guildID,
                                      const Snowflake& cmdID);
  Result<std::vector<ApplicationCommand>> ApplicationCommands(const Snowflake& appID,
                                                              const Snowflake& guildID);

  Result<GatewayBotInfo> GatewayBot();
  Result<std::string> Gateway();  // the gateway URL, no authentication needed
  Result<User> CurrentUser();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reply of GET /gateway/bot (and of GET /gateway, which carries only the url). A number
// that does not fit an int is an Error (kind kDecode), as is a missing url.
Result<GatewayBotInfo> DecodeGatewayBot(const nlohmann::json& j);

// "DiscordBot (https://github.com/teambridge, <version>) teambridge"
std::string DiscordUserAgent();

}  // namespace teambridge::platform::discord
