// Gateway frames and interaction payloads shaped as Discord sends them, shared by the benchmarks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace teambridge::bench {

// Holds only what both payload kinds share. It has no type, data or message key, so it is not a
// complete interaction until SlashCommand or ButtonPress adds them. It must stay valid JSON, since
// both parse it with the throwing form of json::parse.
inline constexpr const char* kBase = R"({
  "id": "1319016253950525440", "application_id": "1318999611025653760",
  "token": "aW50ZXJhY3Rpb246MTMxOTAxNjI1Mzk1MDUyNTQ0MDoxMzE5MDE2MjUzOTUwNTI1NDQx",
  "version": 1, "guild_id": "1318999610828521472", "channel_id": "1318999610971127808",
  "channel": {"id": "1318999610971127808", "type": 0, "name": "game", "guild_id":
    "1318999610828521472", "parent_id": "1318999610904018944", "position": 0, "flags": 0,
    "nsfw": false, "topic": null, "last_message_id": null, "rate_limit_per_user": 0,
    "permissions": "2248473465835073"},
  "app_permissions": "2248473465835073", "locale": "en-US", "guild_locale": "en-US",
  "guild": {"id": "1318999610828521472", "locale": "en-US", "features": []},
  "entitlements": [], "attachment_size_limit": 10485760, "context": 0,
  "authorizing_integration_owners": {"0": "1318999610828521472"},
  "member": {"user": {"id": "1318999610858881024", "username": "alice", "global_name": "Alice",
    "discriminator": "0", "avatar": null, "public_flags": 0, "avatar_decoration_data": null},
    "roles": [], "joined_at": "2026-12-21T15:00:00.000000+00:00", "deaf": false, "mute": false,
    "flags": 0, "pending": false, "nick": null, "avatar": null, "premium_since": null,
    "communication_disabled_until": null, "permissions": "2248473465835073"}
})";

// The d of an INTERACTION_CREATE for the slash command `name` in a server text channel.
inline nlohmann::json SlashCommand(const std::string& name) {
  // A fresh parse per call gives each caller its own object, so a benchmark can add data.options
  // or erase the token without changing another's payload.
  auto j = nlohmann::json::parse(kBase);
  j["type"] = 2;
  // Each inner pair starts with a string, so nlohmann builds an object, not an array: "ping" gives
  // a data whose name is "ping" and which has no options key.
  j["data"] = {{"id", "1319000000000000000"}, {"name", name}, {"type", 1}};
  return j;
}

// The d of an INTERACTION_CREATE for a press on the button `customID` of a task message.
inline nlohmann::json ButtonPress(const std::string& customID) {
  auto j = nlohmann::json::parse(kBase);
  j["type"] = 3;
  j["data"] = {{"custom_id", customID}, {"component_type", 2}};
  // The ids agree with kBase: same channel, the application as author, and the member's user in
  // the content. The two buttons are fixed and do not follow customID.
  j["message"] = nlohmann::json::parse(R"({
    "id": "1319000000000000001", "channel_id": "1318999610971127808", "type": 0,
    "content": "Task 12 created by <@1318999610858881024>", "flags": 0, "tts": false,
    "mention_everyone": false, "mentions": [], "mention_roles": [], "attachments": [],
    "embeds": [], "pinned": false, "timestamp": "2026-12-21T15:00:00.000000+00:00",
    "edited_timestamp": null,
    "author": {"id": "1318999611025653760", "username": "teambridge", "bot": true,
      "discriminator": "0", "avatar": null, "public_flags": 0, "global_name": null},
    "components": [{"type": 1, "components": [
      {"type": 2, "style": 1, "label": "Start", "custom_id": "task_start",
       "emoji": {"name": "🚀"}},
      {"type": 2, "style": 4, "label": "Close", "custom_id": "task_close", "disabled": true,
       "emoji": {"name": "🍀"}}]}]
  })");
  return j;
}

// A whole DISPATCH frame as the gateway writes it.
inline std::string DispatchFrame(const std::string& type, const nlohmann::json& d, int64_t seq) {
  // nlohmann::json keeps keys sorted, so the text runs d, op, s, t whatever the order here, and a
  // reader meets the payload before the op. dump() throws on a string that is not valid UTF-8.
  return nlohmann::json{{"op", 0}, {"t", type}, {"s", seq}, {"d", d}}.dump();
}

}  // namespace teambridge::bench
