#include "platform/telegram/types.hpp"

#include <limits>

namespace teambridge::platform::telegram {
namespace {

using nlohmann::json;

Error decodeError(std::string what) { return Error(std::move(what), ErrorKind::kDecode); }

MaybeError readInt(const json& obj, const char* key, int64_t& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return decodeError(fmt::format("{} is missing", key));
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return decodeError(fmt::format("{} is out of range", key));
    }
    out = static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (!it->is_number_integer()) return decodeError(fmt::format("{} is not an integer", key));
  out = it->get<int64_t>();
  return std::nullopt;
}

MaybeError readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return decodeError(fmt::format("{} is not a string", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > kMaxTextBytes) return decodeError(fmt::format("{} is too long", key));
  out = s;
  return std::nullopt;
}

MaybeError readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return decodeError(fmt::format("{} is not a boolean", key));
  out = it->get<bool>();
  return std::nullopt;
}

Result<Chat> parseChat(const json& j) {
  if (!j.is_object()) return Fail(decodeError("chat is not an object"));
  Chat c;
  if (auto e = readInt(j, "id", c.id, true)) return Fail(Wrapf(*e, "chat: {}"));
  if (auto e = readText(j, "type", c.type)) return Fail(Wrapf(*e, "chat: {}"));
  return c;
}

}  // namespace

Result<User> ParseUser(const json& j) {
  if (!j.is_object()) return Fail(decodeError("user is not an object"));
  User u;
  if (auto e = readInt(j, "id", u.id, true)) return Fail(Wrapf(*e, "user: {}"));
  if (auto e = readBool(j, "is_bot", u.isBot)) return Fail(Wrapf(*e, "user: {}"));
  if (auto e = readText(j, "first_name", u.firstName)) return Fail(Wrapf(*e, "user: {}"));
  if (auto e = readText(j, "username", u.userName)) return Fail(Wrapf(*e, "user: {}"));
  return u;
}

Result<Message> ParseMessage(const json& j) {
  if (!j.is_object()) return Fail(decodeError("message is not an object"));
  Message m;
  if (auto e = readInt(j, "message_id", m.messageId, true)) return Fail(Wrapf(*e, "message: {}"));
  auto chat = j.find("chat");
  if (chat == j.end()) return Fail(decodeError("message: chat is missing"));
  auto c = parseChat(*chat);
  if (!c) return Fail(Wrapf(c.error(), "message: {}"));
  m.chat = std::move(*c);
  if (auto from = j.find("from"); from != j.end() && !from->is_null()) {
    auto u = ParseUser(*from);
    if (!u) return Fail(Wrapf(u.error(), "message: from: {}"));
    m.from = std::move(*u);
  }
  if (auto e = readText(j, "text", m.text)) return Fail(Wrapf(*e, "message: {}"));
  if (auto e = readText(j, "caption", m.caption)) return Fail(Wrapf(*e, "message: {}"));
  return m;
}

Result<Update> ParseUpdate(const json& j) {
  if (!j.is_object()) return Fail(decodeError("update is not an object"));
  Update u;
  if (auto e = readInt(j, "update_id", u.updateId, true)) return Fail(Wrapf(*e, "update: {}"));
  if (auto m = j.find("message"); m != j.end() && !m->is_null()) {
    auto msg = ParseMessage(*m);
    if (!msg) {
      return Fail(decodeError(fmt::format("update {}: {}", u.updateId, msg.error().message)));
    }
    u.message = std::move(*msg);
  }
  return u;
}

}  // namespace teambridge::platform::telegram
