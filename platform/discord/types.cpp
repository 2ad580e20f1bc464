/*
 * Maps Discord JSON to plain records and back. Each Decode function gives a private decoder a root
 * name, and a Reader goes through the fields, with the path passed down to nested records for
 * error texts. List elements go through callbacks that fill an optional, leave it empty to skip
 * the element, or return an error. On the way out, nlohmann::json finds the to_json overloads
 * through their namespace, so nested records and vectors need no explicit calls.
 */
#include "platform/discord/types.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

#include "platform/core/json_reader.hpp"

namespace teambridge::platform::discord {

using nlohmann::json;

namespace {

// Larger texts than Discord itself allows anywhere in these records mean a broken or hostile peer.
constexpr std::size_t kMaxText = 64 * 1024;
constexpr std::size_t kMaxItems = 1000;
// Interaction options count from 1: levels 1 to 4 are decoded, and an option on level 4 that
// itself carries options is an error. This bounds the recursion on input from outside.
constexpr int kMaxDepth = 4;

constexpr std::string_view kPrefix = "discord: ";
constexpr JsonLimits kLimits{kMaxText, kMaxItems};

template <class T, class F>
MaybeError readArray(const json& v, const std::string& where, F&& decode, std::vector<T>& out) {
  return ReadJsonArray(v, where, kPrefix, kMaxItems, std::forward<F>(decode), out);
}

// The shared field reader with Discord's ids.
class Reader : public JsonReader {
 public:
  Reader(const json& j, std::string path) : JsonReader(j, std::move(path), kPrefix, kLimits) {}

  void snowflake(const char* key, Snowflake& out, bool required) {
    const json* v = field(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "is not a snowflake string");
    // get_ref throws on another JSON type, hence the is_string test above; the reference lets the
    // text be checked before it is copied.
    const auto& s = v->get_ref<const std::string&>();
    if (!IsSnowflake(s)) return fail(key, "is not a snowflake");
    out = s;
  }

  void snowflakes(const char* key, std::vector<Snowflake>& out, bool required) {
    list(key, out, required, [](const json& e, const std::string& p, std::optional<Snowflake>& o) {
      if (!e.is_string() || !IsSnowflake(e.get_ref<const std::string&>())) {
        return MaybeError(Error(std::string(kPrefix) + p + " is not a snowflake", ErrorKind::kDecode));
      }
      o = e.get<std::string>();
      return MaybeError();
    });
  }
};

// One record: `fields` reads it from the reader; the first problem is the result.
template <class T, class F>
Result<T> decodeRecord(const json& j, const std::string& path, F&& fields) {
  return DecodeJsonRecord<T>(Reader(j, path), std::forward<F>(fields));
}

Result<User> decodeUser(const json& j, const std::string& path) {
  return decodeRecord<User>(j, path, [](Reader& r, User& u) {
    r.snowflake("id", u.id, true);
    r.text("username", u.username, true);
    r.boolean("bot", u.bot, false);
  });
}

Result<Member> decodeMember(const json& j, const std::string& path) {
  return decodeRecord<Member>(j, path, [](Reader& r, Member& m) {
    std::optional<User> u;
    r.record("user", u, true, decodeUser);
    r.text("nick", m.nick, false);
    // `u` can be empty after a failed read, and dereferencing an empty optional is undefined, so
    // ok() comes first.
    if (r.ok()) m.user = std::move(*u);
  });
}

Result<ForumTag> decodeForumTag(const json& j, const std::string& path) {
  return decodeRecord<ForumTag>(j, path, [](Reader& r, ForumTag& t) {
    r.snowflake("id", t.id, true);
    r.text("name", t.name, true);
    r.boolean("moderated", t.moderated, false);
    r.snowflake("emoji_id", t.emoji_id, false);
    r.text("emoji_name", t.emoji_name, false);
  });
}

// Adapts a record decoder to a list element.
template <class T>
auto item(Result<T> (*decode)(const json&, const std::string&)) {
  // `out` is set on every success, so unlike decodeRow this adapter skips nothing; a bad element
  // returns its error.
  return [decode](const json& e, const std::string& p, std::optional<T>& out) -> MaybeError {
    auto v = decode(e, p);
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
}

// Just id and type are required: GUILD_CREATE leaves out guild_id, for one, and State fills it in.
// Thread metadata is not kept in the record; State reads it from the raw JSON.
Result<Channel> decodeChannel(const json& j, const std::string& path) {
  return decodeRecord<Channel>(j, path, [](Reader& r, Channel& c) {
    r.snowflake("id", c.id, true);
    r.integer("type", c.type, true);
    r.snowflake("guild_id", c.guild_id, false);
    r.text("name", c.name, false);
    r.snowflake("parent_id", c.parent_id, false);
    r.snowflake("owner_id", c.owner_id, false);
    r.list("available_tags", c.available_tags, false, item(decodeForumTag));
    r.snowflakes("applied_tags", c.applied_tags, false);
  });
}

Result<Emoji> decodeEmoji(const json& j, const std::string& path) {
  return decodeRecord<Emoji>(j, path, [](Reader& r, Emoji& e) {
    r.text("name", e.name, false);
    r.snowflake("id", e.id, false);
  });
}

// Does not look at "type"; decodeRow has already checked it.
Result<Button> decodeButton(const json& j, const std::string& path) {
  return decodeRecord<Button>(j, path, [](Reader& r, Button& b) {
    r.integer("style", b.style, true);
    r.text("label", b.label, false);
    r.record("emoji", b.emoji, false, decodeEmoji);
    r.text("custom_id", b.custom_id, false);
    r.boolean("disabled", b.disabled, false);
  });
}

// Gives 0 when the field cannot be read, so callers must test ok() before comparing. 0 matches
// neither component type, and a broken component would pass for one to skip.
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
           // The type is read with a separate reader before decodeButton reads the element again,
           // so other kinds are not held to a button's required fields. Component types 2, 3, 2
           // give a row of two buttons.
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
  // Set even when no button was found, so a row holding only other components becomes an empty
  // ActionRow.
  out = std::move(row);
  return std::nullopt;
}

Result<std::vector<ActionRow>> decodeComponents(const json& j, const std::string& path) {
  std::vector<ActionRow> rows;
  if (MaybeError e = readArray(j, path, decodeRow, rows)) return Fail(*e);
  return rows;
}

Result<Message> decodeMessage(const json& j, const std::string& path) {
  return decodeRecord<Message>(j, path, [](Reader& r, Message& m) {
    std::optional<User> author;
    r.snowflake("id", m.id, true);
    r.snowflake("channel_id", m.channel_id, true);
    r.text("content", m.content, false);
    r.record("author", author, true, decodeUser);
    r.integer("flags", m.flags, false);
    if (const json* c = r.field("components", false)) {
      // The error that comes back already carries its path, such as message.components, so
      // setError takes it as it is.
      auto rows = decodeComponents(*c, r.path() + ".components");
      if (!rows)
        r.setError(rows.error());
      else
        m.components = std::move(*rows);
    }
    // As in decodeMember, the optional may be dereferenced only once ok() holds.
    if (r.ok()) m.author = std::move(*author);
  });
}

Result<CommandOptionChoice> decodeChoice(const json& j, const std::string& path) {
  return decodeRecord<CommandOptionChoice>(j, path, [](Reader& r, CommandOptionChoice& c) {
    r.text("name", c.name, true);
    r.scalar("value", c.value, true, false);
  });
}

Result<ApplicationCommandOption> decodeCommandOption(const json& j, const std::string& path) {
  return decodeRecord<ApplicationCommandOption>(
      j, path, [](Reader& r, ApplicationCommandOption& o) {
        r.integer("type", o.type, true);
        r.text("name", o.name, true);
        r.text("description", o.description, true);
        r.boolean("required", o.required, false);
        // Absent stays nullopt, distinct from 0, so to_json can leave the field out again.
        r.optInteger("min_length", o.min_length);
        r.list("choices", o.choices, false, item(decodeChoice));
      });
}

Result<ApplicationCommand> decodeCommand(const json& j, const std::string& path) {
  return decodeRecord<ApplicationCommand>(j, path, [](Reader& r, ApplicationCommand& c) {
    r.snowflake("id", c.id, true);
    r.snowflake("application_id", c.application_id, true);
    r.text("name", c.name, true);
    r.text("description", c.description, true);
    r.list("options", c.options, false, item(decodeCommandOption));
  });
}

// Calls itself with depth + 1 for nested options. The nesting test applies only when "options" is
// present, so a level 4 option without any still decodes.
MaybeError decodeInteractionOption(const json& j, const std::string& path, int depth,
                                   std::optional<InteractionOption>& out) {
  Reader r(j, path);
  InteractionOption o;
  r.text("name", o.name, true);
  r.integer("type", o.type, true);
  r.scalar("value", o.value, false, true);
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

// What is required follows the interaction type: 2 and 4 need id and name, 3 needs custom_id and
// component_type, 5 needs custom_id alone.
Result<InteractionData> decodeInteractionData(const json& j, const std::string& path, int type) {
  return decodeRecord<InteractionData>(j, path, [type](Reader& r, InteractionData& d) {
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
  });
}

}  // namespace

bool IsSnowflake(std::string_view s) {
  // 20 is the digit count of the largest 64-bit value, 18446744073709551615. The text is not
  // converted, so leading zeros stay.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Other types are not converted: the number 5 gives an empty string, as does null.
std::string InteractionOption::StringValue() const {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The pointer leads into this Interaction and holds only while that lives and its member and user
// are not replaced. The member wins if both are set.
const User* Interaction::Author() const {
  if (member) return &member->user;
  if (user) return &*user;
  return nullptr;
}

std::string Mention(const User& u) { return "<@" + u.id + ">"; }

// `parse` stays empty, so user "5" gives {"parse":[],"users":["5"]}, and an empty list gives
// {"parse":[]}, which pings nobody.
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
  // A missing id is written as null, not left out. Both arms are wrapped in json because the
  // conditional needs one common type.
  j = json{{"name", e.name}, {"id", e.id.empty() ? json(nullptr) : json(e.id)}};
}

void to_json(json& j, const Button& b) {
  j = json{{"type", kComponentButton}, {"style", b.style}, {"label", b.label}};
  if (b.emoji) j["emoji"] = *b.emoji;
  // Left out when empty, since link buttons carry no custom_id.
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
  // Tests presence, not value, so a min_length of 0 is still sent.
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
  // Written even when empty: Discord reads an empty list as no mentions by kind, while a message
  // without allowed_mentions may ping whatever its text names.
  j = json{{"parse", a.parse}};
  if (!a.users.empty()) j["users"] = a.users;
  if (!a.roles.empty()) j["roles"] = a.roles;
}

// Decoding.

Result<User> DecodeUser(const json& j) { return decodeUser(j, "user"); }
// The name given here is the root of the path in error texts, so it tells which kind of record
// failed.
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
  // Must be read before "data": the type decides whether data is required and which of its fields
  // are.
  r.integer("type", i.type, true);
  r.text("token", i.token, true);
  r.snowflake("guild_id", i.guild_id, false);
  r.snowflake("channel_id", i.channel_id, false);
  r.record("member", i.member, false, decodeMember);
  r.record("user", i.user, false, decodeUser);
  // A ping (type 1) may come without data; types 2 to 5 may not.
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
