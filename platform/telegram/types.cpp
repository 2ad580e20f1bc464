/*
 * Decodes Bot API JSON into plain records, one decoder per type, with decodeMessage calling
 * decodeChat and decodeUser for its nested parts. A decoder reads its fields through a Reader,
 * whose ok() tells afterwards whether they were sound. ParseUpdate must read the id before the
 * message, because the message's error text quotes it.
 */
#include "platform/telegram/types.hpp"

#include <fmt/format.h>

#include "platform/core/json_reader.hpp"

namespace teambridge::platform::telegram {
namespace {

using nlohmann::json;

constexpr JsonLimits kLimits{.maxText = kMaxTextBytes};

// Binds kLimits, so every record decoded here has the same text bound of 4 * 4096 = 16384 bytes.
class Reader : public JsonReader {
 public:
  Reader(const json& j, std::string path) : JsonReader(j, std::move(path), "", kLimits) {}
};

Result<User> decodeUser(const json& j, const std::string& path) {
  return DecodeJsonRecord<User>(Reader(j, path), [](Reader& r, User& u) {
    r.integer("id", u.id, true);
    r.boolean("is_bot", u.isBot, false);
    r.text("first_name", u.firstName, false);
    r.text("username", u.userName, false);
  });
}

Result<Chat> decodeChat(const json& j, const std::string& path) {
  return DecodeJsonRecord<Chat>(Reader(j, path), [](Reader& r, Chat& c) {
    r.integer("id", c.id, true);
    r.text("type", c.type, false);
  });
}

Result<Message> decodeMessage(const json& j, const std::string& path) {
  return DecodeJsonRecord<Message>(Reader(j, path), [](Reader& r, Message& m) {
    std::optional<Chat> chat;
    r.integer("message_id", m.messageId, true);
    r.record("chat", chat, true, decodeChat);
    r.record("from", m.from, false, decodeUser);
    r.text("text", m.text, false);
    r.text("caption", m.caption, false);
    // Message::chat is not optional, so the chat is read into a local one. It is required, so only
    // ok() makes the dereference valid.
    if (r.ok()) m.chat = std::move(*chat);
  });
}

}  // namespace

Result<User> ParseUser(const json& j) { return decodeUser(j, "user"); }

Result<Message> ParseMessage(const json& j) { return decodeMessage(j, "message"); }

Result<Update> ParseUpdate(const json& j) {
  Reader r(j, "update");
  Update u;
  r.integer("update_id", u.updateId, true);
  if (!r.ok()) return Fail(r.error());
  // Named by its id, so that a skipped update can be found in the log.
  r.record("message", u.message, false, [&u](const json& m, const std::string&) {
    auto msg = decodeMessage(m, "message");
    if (!msg) {
      const Error& e = msg.error();
      // A bad message fails the whole update; GetUpdates then reads the id from the JSON again to
      // move its offset on.
      return Result<Message>(Fail(Reworded(e, fmt::format("update {}: {}", u.updateId, e.message))));
    }
    return msg;
  });
  if (!r.ok()) return Fail(r.error());
  return u;
}

}  // namespace teambridge::platform::telegram
