// Discord records as the REST API and the gateway carry them, with their JSON mapping.
//
// Snowflakes are kept as decimal text. `to_json` writes what the bot sends; the `Decode*` functions
// read what Discord sends and never throw: a missing field or a wrong type is an Error value (kind
// kDecode) naming the field. Optional and nullable fields read as their empty value.
// Thread safety: plain values; the functions hold no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::platform::discord {

using Snowflake = std::string;

// Decimal digits only, at most 20 of them (a 64-bit id): what may stand in a path or a record.
bool IsSnowflake(std::string_view s);

// Channel types.
inline constexpr int kChannelGuildText = 0;
inline constexpr int kChannelDM = 1;
inline constexpr int kChannelGroupDM = 3;
inline constexpr int kChannelGuildCategory = 4;
inline constexpr int kChannelGuildAnnouncement = 5;
inline constexpr int kChannelAnnouncementThread = 10;
inline constexpr int kChannelPublicThread = 11;
inline constexpr int kChannelPrivateThread = 12;
inline constexpr int kChannelGuildForum = 15;
inline constexpr int kChannelGuildMedia = 16;

// Interaction types.
inline constexpr int kInteractionPing = 1;
inline constexpr int kInteractionApplicationCommand = 2;
inline constexpr int kInteractionMessageComponent = 3;
inline constexpr int kInteractionAutocomplete = 4;
inline constexpr int kInteractionModalSubmit = 5;

// Interaction callback types.
inline constexpr int kCallbackPong = 1;
inline constexpr int kCallbackChannelMessageWithSource = 4;
inline constexpr int kCallbackDeferredChannelMessageWithSource = 5;
inline constexpr int kCallbackDeferredUpdateMessage = 6;
inline constexpr int kCallbackUpdateMessage = 7;

// Component types.
inline constexpr int kComponentActionRow = 1;
inline constexpr int kComponentButton = 2;

// Button styles.
inline constexpr int kButtonPrimary = 1;
inline constexpr int kButtonSecondary = 2;
inline constexpr int kButtonSuccess = 3;
inline constexpr int kButtonDanger = 4;
inline constexpr int kButtonLink = 5;

// Application command option types.
inline constexpr int kOptionSubCommand = 1;
inline constexpr int kOptionSubCommandGroup = 2;
inline constexpr int kOptionString = 3;
inline constexpr int kOptionInteger = 4;
inline constexpr int kOptionBoolean = 5;

// Message flags.
inline constexpr int kMessageFlagEphemeral = 1 << 6;

struct User {
  Snowflake id;
  std::string username;
  bool bot = false;
};

struct Member {
  User user;
  std::string nick;  // empty when the member has none
};

struct ForumTag {
  Snowflake id;  // empty for a tag to create
  std::string name;
  bool moderated = false;
  Snowflake emoji_id;      // empty when none
  std::string emoji_name;  // empty when none
};

struct Channel {
  Snowflake id;
  int type = 0;
  Snowflake guild_id;
  std::string name;
  Snowflake parent_id;
  Snowflake owner_id;  // threads: the user who started it
  std::vector<ForumTag> available_tags;
  std::vector<Snowflake> applied_tags;
};

struct Emoji {
  std::string name;
  Snowflake id;  // empty for a standard Unicode emoji
};

struct Button {
  int style = kButtonPrimary;
  std::string label;
  std::optional<Emoji> emoji;
  std::string custom_id;
  bool disabled = false;
};

struct ActionRow {
  std::vector<Button> components;
};

struct Message {
  Snowflake id;
  Snowflake channel_id;
  std::string content;
  User author;
  std::vector<ActionRow> components;  // components other than action rows of buttons are skipped
  int flags = 0;
};

struct CommandOptionChoice {
  std::string name;
  nlohmann::json value;  // a string for string options
};

struct ApplicationCommandOption {
  int type = kOptionString;
  std::string name;
  std::string description;
  bool required = false;
  std::optional<int> min_length;
  std::vector<CommandOptionChoice> choices;
};

struct ApplicationCommand {
  Snowflake id;  // empty for a command to create
  Snowflake application_id;
  std::string name;
  std::string description;
  std::vector<ApplicationCommandOption> options;
};

struct InteractionOption {
  std::string name;
  int type = 0;
  nlohmann::json value;                    // null for sub-commands
  std::vector<InteractionOption> options;  // sub-command options

  // The value when it is a string, else empty.
  std::string StringValue() const;
};

struct InteractionData {
  // type 2: the invoked command
  Snowflake id;
  std::string name;
  std::vector<InteractionOption> options;
  // type 3: the pressed component
  std::string custom_id;
  int component_type = 0;
};

struct Interaction {
  Snowflake id;
  Snowflake application_id;
  int type = 0;
  std::string token;   // a secret: never logged
  Snowflake guild_id;  // empty in direct messages
  Snowflake channel_id;
  std::optional<Member> member;  // in server channels
  std::optional<User> user;      // in direct messages
  InteractionData data;
  std::optional<Message> message;  // type 3: the message that carries the component
  // Not Discord's: the session sent (or tried) the first answer before the handlers ran.
  bool answered = false;

  // The invoking user: the member's user in a server, else the user; nullptr when neither came.
  const User* Author() const;
};

// "<@id>"
std::string Mention(const User& u);

// Who a message may ping: Discord's allowed_mentions. The default pings nobody, so an @everyone,
// @here, role or user mention in text that people wrote stays plain text; the mentions the bot
// writes itself are named in `users`.
struct AllowedMentions {
  std::vector<std::string> parse;  // "users", "roles", "everyone": every mention of that kind
  std::vector<Snowflake> users;    // these users only (never together with "users" in parse)
  std::vector<Snowflake> roles;    // these roles only (never together with "roles" in parse)
};

// Only the mentions of `users` ping.
AllowedMentions MentionUsers(std::vector<Snowflake> users);

void to_json(nlohmann::json& j, const ForumTag& t);  // id only when set; emoji fields where set
void to_json(nlohmann::json& j, const Emoji& e);
void to_json(nlohmann::json& j, const Button& b);
void to_json(nlohmann::json& j, const ActionRow& r);
void to_json(nlohmann::json& j, const CommandOptionChoice& c);
void to_json(nlohmann::json& j, const ApplicationCommandOption& o);
void to_json(nlohmann::json& j, const ApplicationCommand& c);  // id and application_id when set
void to_json(nlohmann::json& j, const AllowedMentions& a);     // "parse" always; lists when set

Result<User> DecodeUser(const nlohmann::json& j);
Result<Member> DecodeMember(const nlohmann::json& j);
Result<ForumTag> DecodeForumTag(const nlohmann::json& j);
Result<Channel> DecodeChannel(const nlohmann::json& j);
Result<Message> DecodeMessage(const nlohmann::json& j);
Result<std::vector<ActionRow>> DecodeComponents(const nlohmann::json& j);
Result<ApplicationCommand> DecodeApplicationCommand(const nlohmann::json& j);
Result<Interaction> DecodeInteraction(const nlohmann::json& j);

}  // namespace teambridge::platform::discord
