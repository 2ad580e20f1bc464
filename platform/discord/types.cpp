#include "platform/discord/types.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace teambridge::platform::discord {

using nlohmann::json;

namespace {

// Larger texts than Discord itself allows anywhere in these records mean a broken or hostile peer.
constexpr std::size_t kMaxText = 64 * 1024;
constexpr std::size_t kMaxItems = 1000;
constexpr int kMaxDepth = 4;

bool isSnowflake(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads fields of one JSON object and keeps the first problem, named by its path.
class Reader {
 public:
  Reader(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail("", "is not an object");
  }

  bool ok() const { return !err_.has_value(); }
  const std::string& path() const { return path_; }
  Error error() const { return *err_; }

  // A present, non-null field, or nullptr (then `required` records the problem).
  const json* field(const char* key, bool required) {
    if (!ok()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      if (required) fail(key, "is missing");
      return nullptr;
    }
    return &*it;
  }

  void text(const char* key, std::string& out, bool required) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "is not a string");
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > kMaxText) return fail(key, "is too long");
    out = s;
  }

  void snowflake(const char* key, Snowflake& out, bool required) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "is not a snowflake string");
    const auto& s = v->get_ref<const std::string&>();
    if (!isSnowflake(s)) return fail(key, "is not a snowflake");
    out = s;
  }

  void integer(const char* key, int& out, bool required) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return fail(key, "is not an integer");
    // An unsigned value beyond int64 would wrap to a negative one if read as signed.
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT32_MAX) {
      return fail(key, "is out of range");
    }
    auto n = v->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return fail(key, "is out of range");
    out = static_cast<int>(n);
  }

  void optInteger(const char* key, std::optional<int>& out) {
    int n = 0;
    if (field(key, false) == nullptr) return;
    integer(key, n, true);
    if (ok()) out = n;
  }

  void boolean(const char* key, bool& out, bool required) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(key, "is not a boolean");
    out = v->get<bool>();
  }

  // A nested record through its decoder.
  template <class T, class F>
  void record(const char* key, std::optional<T>& out, bool required, F&& decode) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    Result<T> r = decode(*v, path_ + "." + key);
    if (!r) return setError(r.error());
    out = std::move(*r);
  }

  // An array of records; `keep` may skip an element by returning false.
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, bool required, F&& decode) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "is not an array");
    if (v->size() > kMaxItems) return fail(key, "has too many items");
    std::vector<T> items;
    for (std::size_t i = 0; i < v->size(); ++i) {
      std::optional<T> item;
      MaybeError e = decode((*v)[i], fmt::format("{}.{}[{}]", path_, key, i), item);
      if (e) return setError(*e);
      if (item) items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  void snowflakes(const char* key, std::vector<Snowflake>& out, bool required) {
    list(key, out, required, [](const json& e, const std::string& p, std::optional<Snowflake>& o) {
      if (!e.is_string() || !isSnowflake(e.get_ref<const std::string&>())) {
        return MaybeError(Error(p + " is not a snowflake", ErrorKind::kDecode));
      }
      o = e.get<std::string>();
      return MaybeError();
    });
  }

  void fail(std::string_view key, std::string_view what) {
    if (!ok()) return;
    std::string where = key.empty() ? path_ : fmt::format("{}.{}", path_, key);
    err_ = Error(fmt::format("discord: {} {}", where, what), ErrorKind::kDecode);
  }
  void setError(Error e) {
    if (ok()) err_ = std::move(e);
  }

 private:
  const json& j_;
  std::string path_;
  std::optional<Error> err_;
};

Result<User> decodeUser(const json& j, const std::string& path) {
  Reader r(j, path);
  User u;
  r.snowflake("id", u.id, true);
  r.text("username", u.username, true);
  r.boolean("bot", u.bot, false);
  if (!r.ok()) return Fail(r.error());
  return u;
}

Result<Member> decodeMember(const json& j, const std::string& path) {
  Reader r(j, path);
  Member m;
  std::optional<User> u;
  r.record("user", u, true, decodeUser);
  r.text("nick", m.nick, false);
  if (!r.ok()) return Fail(r.error());
  m.user = std::move(*u);
  return m;
}

Result<ForumTag> decodeForumTag(const json& j, const std::string& path) {
  Reader r(j, path);
  ForumTag t;
  r.snowflake("id", t.id, true);
  r.text("name", t.name, true);
  r.boolean("moderated", t.moderated, false);
  r.snowflake("emoji_id", t.emoji_id, false);
  r.text("emoji_name", t.emoji_name, false);
  if (!r.ok()) return Fail(r.error());
  return t;
}

// Adapts a record decoder to a list element.
template <class T>
auto item(Result<T> (*decode)(const json&, const std::string&)) {
  return [decode](const json& e, const std::string& p, std::optional<T>& out) -> MaybeError {
    auto v = decode(e, p);
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
}

Result<Channel> decodeChannel(const json& j, const std::string& path) {
  Reader r(j, path);
  Channel c;
  r.snowflake("id", c.id, true);
  r.integer("type", c.type, true);
  r.snowflake("guild_id", c.guild_id, false);
  r.text("name", c.name, false);
  r.snowflake("parent_id", c.parent_id, false);
  r.snowflake("owner_id", c.owner_id, false);
  r.list("available_tags", c.available_tags, false, item(decodeForumTag));
  r.snowflakes("applied_tags", c.applied_tags, false);
  if (!r.ok()) return Fail(r.error());
  return c;
}

Result<Emoji> decodeEmoji(const json& j, const std::string& path) {
  Reader r(j, path);
  Emoji e;
  r.text("name", e.name, false);
  r.snowflake("id", e.id, false);
  if (!r.ok()) return Fail(r.error());
  return e;
}

Result<Button> decodeButton(const json& j, const std::string& path) {
  Reader r(j, path);
  Button b;
  r.integer("style", b.style, true);
  r.text("label", b.label, false);
  r.record("emoji", b.emoji, false, decodeEmoji);
  r.text("custom_id", b.custom_id, false);
  r.boolean("disabled", b.disabled, false);
  if (!r.ok()) return Fail(r.error());
  return b;
}

int componentType(Reader& r) {
  int type = 0;
  r.integer("type", type, true);
  return type;
}

// Action rows of buttons; other component kinds (selects, layout components) are skipped.
MaybeError decodeRow(const json& j, const std::string& path, std::optional<ActionRow>& out) {
  Reader r(j, path);
  int type = componentType(r);
  if (!r.ok()) return r.error();
  if (type != kComponentActionRow) return std::nullopt;
  ActionRow row;
  r.list("components", row.components, true,
         [](const json& e, const std::string& p, std::optional<Button>& o) -> MaybeError {
           Reader c(e, p);
           int t = componentType(c);
           if (!c.ok()) return c.error();
           if (t != kComponentButton) return std::nullopt;
           auto b = decodeButton(e, p);
           if (!b) return b.error();
           o = std::move(*b);
           return std::nullopt;
         });
  if (!r.ok()) return r.error();
  out = std::move(row);
  return std::nullopt;
}

Result<std::vector<ActionRow>> decodeComponents(const json& j, const std::string& path) {
  if (!j.is_array())
    return Fail(Error("discord: " + path + " is not an array", ErrorKind::kDecode));
  if (j.size() > kMaxItems) {
    return Fail(Error("discord: " + path + " has too many items", ErrorKind::kDecode));
  }
  std::vector<ActionRow> rows;
  for (std::size_t i = 0; i < j.size(); ++i) {
    std::optional<ActionRow> row;
    if (auto e = decodeRow(j[i], fmt::format("{}[{}]", path, i), row)) return Fail(*e);
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<Message> decodeMessage(const json& j, const std::string& path) {
  Reader r(j, path);
  Message m;
  std::optional<User> author;
  r.snowflake("id", m.id, true);
  r.snowflake("channel_id", m.channel_id, true);
  r.text("content", m.content, false);
  r.record("author", author, true, decodeUser);
  r.integer("flags", m.flags, false);
  if (const json* c = r.field("components", false)) {
    auto rows = decodeComponents(*c, path + ".components");
    if (!rows)
      r.setError(rows.error());
    else
      m.components = std::move(*rows);
  }
  if (!r.ok()) return Fail(r.error());
  m.author = std::move(*author);
  return m;
}

Result<CommandOptionChoice> decodeChoice(const json& j, const std::string& path) {
  Reader r(j, path);
  CommandOptionChoice c;
  r.text("name", c.name, true);
  if (const json* v = r.field("value", true)) {
    if (!v->is_string() && !v->is_number())
      r.fail("value", "is not a string or number");
    else if (v->is_string() && v->get_ref<const std::string&>().size() > kMaxText) {
      r.fail("value", "is too long");
    } else {
      c.value = *v;
    }
  }
  if (!r.ok()) return Fail(r.error());
  return c;
}

Result<ApplicationCommandOption> decodeCommandOption(const json& j, const std::string& path) {
  Reader r(j, path);
  ApplicationCommandOption o;
  r.integer("type", o.type, true);
  r.text("name", o.name, true);
  r.text("description", o.description, true);
  r.boolean("required", o.required, false);
  r.optInteger("min_length", o.min_length);
  r.list("choices", o.choices, false, item(decodeChoice));
  if (!r.ok()) return Fail(r.error());
  return o;
}

Result<ApplicationCommand> decodeCommand(const json& j, const std::string& path) {
  Reader r(j, path);
  ApplicationCommand c;
  r.snowflake("id", c.id, true);
  r.snowflake("application_id", c.application_id, true);
  r.text("name", c.name, true);
  r.text("description", c.description, true);
  r.list("options", c.options, false, item(decodeCommandOption));
  if (!r.ok()) return Fail(r.error());
  return c;
}

MaybeError decodeInteractionOption(const json& j, const std::string& path, int depth,
                                   std::optional<InteractionOption>& out) {
  Reader r(j, path);
  InteractionOption o;
  r.text("name", o.name, true);
  r.integer("type", o.type, true);
  if (const json* v = r.field("value", false)) {
    if (!v->is_string() && !v->is_number() && !v->is_boolean()) {
      r.fail("value", "is not a string, number or boolean");
    } else if (v->is_string() && v->get_ref<const std::string&>().size() > kMaxText) {
      r.fail("value", "is too long");
    } else {
      o.value = *v;
    }
  }
  if (r.field("options", false) != nullptr) {
    if (depth >= kMaxDepth) {
      r.fail("options", "are nested too deeply");
    } else {
      r.list("options", o.options, false,
             [depth](const json& e, const std::string& p, std::optional<InteractionOption>& sub) {
               return decodeInteractionOption(e, p, depth + 1, sub);
             });
    }
  }
  if (!r.ok()) return r.error();
  out = std::move(o);
  return std::nullopt;
}

Result<InteractionData> decodeInteractionData(const json& j, const std::string& path, int type) {
  Reader r(j, path);
  InteractionData d;
  bool command = type == kInteractionApplicationCommand || type == kInteractionAutocomplete;
  bool component = type == kInteractionMessageComponent;
  r.snowflake("id", d.id, command);
  r.text("name", d.name, command);
  r.list("options", d.options, false,
         [](const json& e, const std::string& p, std::optional<InteractionOption>& o) {
           return decodeInteractionOption(e, p, 1, o);
         });
  r.text("custom_id", d.custom_id, component || type == kInteractionModalSubmit);
  r.integer("component_type", d.component_type, component);
  if (!r.ok()) return Fail(r.error());
  return d;
}

}  // namespace

std::string InteractionOption::StringValue() const {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const User* Interaction::Author() const {
  if (member) return &member->user;
  if (user) return &*user;
  return nullptr;
}

std::string Mention(const User& u) { return "<@" + u.id + ">"; }

AllowedMentions MentionUsers(std::vector<Snowflake> users) {
  AllowedMentions a;
  a.users = std::move(users);
  return a;
}

// Encoding.

void to_json(json& j, const ForumTag& t) {
  j = json::object();
  if (!t.id.empty()) j["id"] = t.id;
  j["name"] = t.name;
  j["moderated"] = t.moderated;
  if (!t.emoji_id.empty()) j["emoji_id"] = t.emoji_id;
  if (!t.emoji_name.empty()) j["emoji_name"] = t.emoji_name;
}

void to_json(json& j, const Emoji& e) {
  j = json{{"name", e.name}, {"id", e.id.empty() ? json(nullptr) : json(e.id)}};
}

void to_json(json& j, const Button& b) {
  j = json{{"type", kComponentButton}, {"style", b.style}, {"label", b.label}};
  if (b.emoji) j["emoji"] = *b.emoji;
  if (!b.custom_id.empty()) j["custom_id"] = b.custom_id;
  j["disabled"] = b.disabled;
}

void to_json(json& j, const ActionRow& r) {
  j = json{{"type", kComponentActionRow}, {"components", r.components}};
}

void to_json(json& j, const CommandOptionChoice& c) {
  j = json{{"name", c.name}, {"value", c.value}};
}

void to_json(json& j, const ApplicationCommandOption& o) {
  j = json{
      {"type", o.type}, {"name", o.name}, {"description", o.description}, {"required", o.required}};
  if (o.min_length) j["min_length"] = *o.min_length;
  if (!o.choices.empty()) j["choices"] = o.choices;
}

void to_json(json& j, const ApplicationCommand& c) {
  j = json::object();
  if (!c.id.empty()) j["id"] = c.id;
  if (!c.application_id.empty()) j["application_id"] = c.application_id;
  j["name"] = c.name;
  j["description"] = c.description;
  if (!c.options.empty()) j["options"] = c.options;
}

void to_json(json& j, const AllowedMentions& a) {
  j = json{{"parse", a.parse}};
  if (!a.users.empty()) j["users"] = a.users;
  if (!a.roles.empty()) j["roles"] = a.roles;
}

// Decoding.

Result<User> DecodeUser(const json& j) { return decodeUser(j, "user"); }
Result<Member> DecodeMember(const json& j) { return decodeMember(j, "member"); }
Result<ForumTag> DecodeForumTag(const json& j) { return decodeForumTag(j, "tag"); }
Result<Channel> DecodeChannel(const json& j) { return decodeChannel(j, "channel"); }
Result<Message> DecodeMessage(const json& j) { return decodeMessage(j, "message"); }
Result<std::vector<ActionRow>> DecodeComponents(const json& j) {
  return decodeComponents(j, "components");
}
Result<ApplicationCommand> DecodeApplicationCommand(const json& j) {
  return decodeCommand(j, "command");
}

Result<Interaction> DecodeInteraction(const json& j) {
  Reader r(j, "interaction");
  Interaction i;
  r.snowflake("id", i.id, true);
  r.snowflake("application_id", i.application_id, false);
  r.integer("type", i.type, true);
  r.text("token", i.token, true);
  r.snowflake("guild_id", i.guild_id, false);
  r.snowflake("channel_id", i.channel_id, false);
  r.record("member", i.member, false, decodeMember);
  r.record("user", i.user, false, decodeUser);
  bool needsData = i.type == kInteractionApplicationCommand ||
                   i.type == kInteractionMessageComponent || i.type == kInteractionAutocomplete ||
                   i.type == kInteractionModalSubmit;
  std::optional<InteractionData> data;
  int type = i.type;
  r.record("data", data, needsData, [type](const json& d, const std::string& p) {
    return decodeInteractionData(d, p, type);
  });
  r.record("message", i.message, false, decodeMessage);
  if (!r.ok()) return Fail(r.error());
  if (data) i.data = std::move(*data);
  return i;
}

}  // namespace teambridge::platform::discord
