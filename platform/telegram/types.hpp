// The Bot API records this bot reads: the updates of getUpdates and the users, chats and messages
// in them. Only the fields the bot uses are kept; anything else in a reply is ignored.
//
// Thread safety: plain values. Failure: the decoders never throw; a missing field, a wrong type or
// an oversize text gives an Error of kind kDecode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/core/error.hpp"

namespace teambridge::platform::telegram {

// Telegram caps a text at 4096 characters (a caption at 1024); this bounds what we accept in
// bytes, with room for four-byte characters.
inline constexpr std::size_t kMaxTextBytes = 4 * 4096;

struct User {
  int64_t id = 0;
  bool isBot = false;
  std::string firstName;
  std::string userName;  // empty for a user without one
};

struct Chat {
  int64_t id = 0;  // negative for groups and supergroups
  std::string type;
};

struct Message {
  int64_t messageId = 0;
  std::optional<User> from;  // absent for some channel and service messages
  Chat chat;
  std::string text;     // empty for media
  std::string caption;  // empty for a text message or media without a caption
};

struct Update {
  int64_t updateId = 0;
  // Only a new message is carried; an edit, a channel post or any other kind leaves it empty.
  std::optional<Message> message;
};

Result<User> ParseUser(const nlohmann::json& j);
Result<Message> ParseMessage(const nlohmann::json& j);
Result<Update> ParseUpdate(const nlohmann::json& j);

}  // namespace teambridge::platform::telegram
