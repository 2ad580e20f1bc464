/*
 * Keeps one Discord guild in memory and plays both sides of it: the REST and gateway side that a
 * bot talks to, and the people who post, press buttons and run commands. A REST call enters
 * through Handle, which under one mutex goes through holds, injected faults, the authorization
 * check and the rate limits before Impl::route picks a handler. Handlers change the shared maps
 * and queue gateway events, which go out only once the mutex is released, since gateway callbacks
 * lock it themselves. The methods that play people check what a client would, store the result
 * under the same mutex and then dispatch. State getters hand out copies, so a caller never holds a
 * reference into the maps.
 */
#include "sandbox/fakes/discord/fake_discord.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/http/client.hpp"
#include "sandbox/fakes/discord/wire.hpp"

namespace teambridge::fakes::discord {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Set on the placeholder message that a deferred callback creates; editMessage clears it, which is
// how a reader tells that the real answer has arrived.
constexpr int kLoadingFlag = 1 << 7;
constexpr int kSuppressEmbeds = 1 << 2;
constexpr int kSuppressNotifications = 1 << 12;
// Snowflakes carry the milliseconds since this moment in their upper bits; the constructor of Impl
// subtracts it to give its first id a realistic size.
constexpr uint64_t kDiscordEpochMs = 1420070400000ULL;
// Counted from the injection of the interaction, not from its acknowledgement. See expired(),
// which also applies the much shorter deadline for the first answer.
constexpr std::chrono::minutes kTokenLifetime{15};

// The replace handler matters: names and contents come from tests and requests, and with the
// default handler dump() throws on a string that is not valid UTF-8. Here a bad byte comes out as
// the replacement character.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply jsonReply(int status, const json& j) { return Reply::Json(status, dump(j)); }

Reply noContent() { return Reply{204, {}, "", std::chrono::milliseconds(0), false}; }

// `status` is the HTTP status and `code` is Discord's own number in the body. They vary
// independently: a missing channel and a missing message are both 404, with codes 10003 and 10008.
Reply discordError(int status, int code, std::string_view message) {
  return jsonReply(status, json{{"message", message}, {"code", code}});
}

Reply unknownChannel() { return discordError(404, 10003, "Unknown Channel"); }
Reply unknownMessage() { return discordError(404, 10008, "Unknown Message"); }
Reply unknownWebhook() { return discordError(404, 10015, "Unknown Webhook"); }
Reply unknownInteraction() { return discordError(404, 10062, "Unknown interaction"); }
Reply emptyMessage() { return discordError(400, 50006, "Cannot send an empty message"); }
Reply notFound() { return discordError(404, 0, "404: Not Found"); }
Reply methodNotAllowed() { return discordError(405, 0, "405: Method Not Allowed"); }

// A form error at `path` ("components.0.custom_id"), in Discord's nested shape.
Reply formError(std::string_view path, std::string_view code, std::string_view message) {
  // Built from the inside out. The leaf holding `_errors` comes first, then the path is cut into
  // keys and wrapped around it last key first, so "components.0.custom_id" gives {"components":
  // {"0": {"custom_id": {"_errors": [...]}}}}.
  json errors = json{{"_errors", json::array({json{{"code", code}, {"message", message}}})}};
  std::vector<std::string> keys;
  std::size_t i = 0;
  // An empty path yields no keys, which leaves `_errors` at the top of `errors`: the shape for a
  // body that is wrong as a whole. For other paths, i ends at size + 1 after the last key and
  // stops the loop.
  while (i <= path.size() && !path.empty()) {
    std::size_t j = path.find('.', i);
    if (j == std::string_view::npos) j = path.size();
    keys.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) errors = json{{*it, errors}};
  return jsonReply(400,
                   json{{"message", "Invalid Form Body"}, {"code", 50035}, {"errors", errors}});
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once. The length limits below are in characters, and a byte count would refuse long non-Latin
// texts that should pass.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Twenty digits are enough for the largest 64-bit number. Only the form is checked, not the value,
// so a caller still has to look the id up.
bool isSnowflake(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Snowflakes grow with time, so ordering by id is ordering by creation.
bool idLess(const std::string& a, const std::string& b) {
  // Ids are decimal strings, and plain text order would put "100" before "99". Comparing lengths
  // first gives numeric order as long as there are no leading zeros, which ids from next() never
  // have.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  // The remainder within the current second; the format below prints whole seconds, and this is
  // appended as six digits, so 42 microseconds read ".000042".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
            std::chrono::seconds(1);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00",
                     std::chrono::time_point_cast<std::chrono::seconds>(now), us.count());
}

// "limit=5&after=7" gives {limit: "5", after: "7"}. A key without "=" maps to an empty value, the
// last of several equal keys wins, and values stay as written, without percent decoding.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      out[std::string(kv)] = "";
    else
      out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    i = j + 1;
  }
  return out;
}

// Runs of slashes and a trailing slash produce no empty parts: "/channels//5/" gives {"channels",
// "5"}. Decoding happens after the split, so an escaped slash stays inside its segment instead of
// making a new one.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Percent-escapes decoded, as Discord reads them ("%40original" is "@original").
    parts.push_back(*platform::PercentDecode(path.substr(i, j - i), platform::BadEscape::kKeep));
    i = j;
  }
  return parts;
}

// Interaction tokens look like Discord's: base64url of "interaction:<id>:<secret>".
// Without padding, as Discord writes them.
std::string base64url(std::string_view in) {
  // The standard alphabet contains "/", and the token travels as one path segment of the callback
  // and webhook routes. Left in place, a slash would split it and the lookup by token would fail.
  std::string out = platform::http::Base64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The kinds that hold messages directly. Forums are missing on purpose: their posts are threads,
// and the messages live in those.
bool textLike(int type) {
  return type == wire::kChannelGuildText || type == wire::kChannelGuildAnnouncement ||
         type == wire::kChannelDM || type == wire::kChannelGroupDM ||
         type == wire::kChannelAnnouncementThread || type == wire::kChannelPublicThread ||
         type == wire::kChannelPrivateThread;
}

bool isThread(int type) {
  return type == wire::kChannelAnnouncementThread || type == wire::kChannelPublicThread ||
         type == wire::kChannelPrivateThread;
}

// Media channels follow the same rules as forums here: posts instead of messages, and tags of
// their own.
bool isForum(int type) {
  return type == wire::kChannelGuildForum || type == wire::kChannelGuildMedia;
}

// Checks components as Discord does for messages with action rows of buttons.
std::optional<Reply> checkComponents(const json& c, const std::string& at) {
  // Returns the first violation, with the path of the offending field, or nothing when the list is
  // acceptable. An empty list passes, which is what lets an edit remove the buttons of a message.
  if (!c.is_array()) return formError(at, "BASE_TYPE_LIST", "Must be a list.");
  if (c.size() > 5) return formError(at, "BASE_TYPE_MAX_LENGTH", "Must be 5 or fewer in length.");
  // Declared outside the row loop because a custom_id must be unique in the whole message: the
  // same id in rows 0 and 1 is refused just as twice in one row.
  std::set<std::string> ids;
  for (std::size_t r = 0; r < c.size(); ++r) {
    std::string rowAt = fmt::format("{}.{}", at, r);
    const json& row = c[r];
    if (!row.is_object() || !row.contains("type") || !row["type"].is_number_integer()) {
      return formError(rowAt + ".type", "BASE_TYPE_REQUIRED", "This field is required");
    }
    if (row["type"].get<int>() != wire::kComponentActionRow) {
      return formError(rowAt + ".type", "UNION_TYPE_CHOICES",
                       "Value of field \"type\" must be one of (1,).");
    }
    auto it = row.find("components");
    if (it == row.end() || !it->is_array() || it->empty()) {
      return formError(rowAt + ".components", "BASE_TYPE_MIN_LENGTH",
                       "Must be 1 or more in length.");
    }
    if (it->size() > 5) {
      return formError(rowAt + ".components", "BASE_TYPE_MAX_LENGTH",
                       "Must be 5 or fewer in length.");
    }
    for (std::size_t b = 0; b < it->size(); ++b) {
      std::string at2 = fmt::format("{}.components.{}", rowAt, b);
      const json& btn = (*it)[b];
      if (!btn.is_object() || !btn.contains("type") || !btn["type"].is_number_integer() ||
          btn["type"].get<int>() != wire::kComponentButton) {
        return formError(at2 + ".type", "UNION_TYPE_CHOICES",
                         "Value of field \"type\" must be one of (2,).");
      }
      auto style = btn.find("style");
      if (style == btn.end() || !style->is_number_integer() || style->get<int>() < 1 ||
          style->get<int>() > 6) {
        return formError(at2 + ".style", "BASE_TYPE_CHOICES",
                         "Value must be one of (1, 2, 3, 4, 5, 6).");
      }
      int st = style->get<int>();
      auto label = btn.find("label");
      // A null label or emoji is treated like a missing one, so it passes here and is caught by
      // the label-or-emoji rule further down if neither is given.
      if (label != btn.end() && !label->is_null()) {
        if (!label->is_string())
          return formError(at2 + ".label", "BASE_TYPE_STRING", "Must be a string.");
        if (codePoints(label->get_ref<const std::string&>()) > 80) {
          return formError(at2 + ".label", "BASE_TYPE_MAX_LENGTH",
                           "Must be 80 or fewer in length.");
        }
      }
      auto emoji = btn.find("emoji");
      if (emoji != btn.end() && !emoji->is_null()) {
        if (!emoji->is_object())
          return formError(at2 + ".emoji", "MODEL_TYPE_CONVERT",
                           "Only dictionaries may be used in a ModelType");
        auto name = emoji->find("name");
        auto id = emoji->find("id");
        // An emoji needs a non-empty name or an id of the right form; either is enough. Whether
        // the id belongs to an existing emoji is not checked.
        bool hasName = name != emoji->end() && name->is_string() &&
                       !name->get_ref<const std::string&>().empty();
        bool hasID =
            id != emoji->end() && id->is_string() && isSnowflake(id->get_ref<const std::string&>());
        if (!hasName && !hasID) {
          return formError(at2 + ".emoji", "BUTTON_COMPONENT_INVALID_EMOJI", "Invalid emoji");
        }
      }
      bool hasLabel =
          label != btn.end() && label->is_string() && !label->get_ref<const std::string&>().empty();
      // An object is enough at this point, because one without a usable name or id has already
      // been refused above.
      bool hasEmoji = emoji != btn.end() && emoji->is_object();
      if (st <= 4 && !hasLabel && !hasEmoji) {
        return formError(at2, "BUTTON_COMPONENT_LABEL_OR_EMOJI_REQUIRED",
                         "A label or an emoji is required.");
      }
      auto cid = btn.find("custom_id");
      // Styles 1 to 4 are the ones that send an interaction, so they need a custom_id of 1 to 100
      // characters. The link style needs a url instead, and style 6 goes through without either
      // requirement.
      if (st <= 4) {
        if (cid == btn.end() || !cid->is_string() || cid->get_ref<const std::string&>().empty()) {
          return formError(at2 + ".custom_id", "BASE_TYPE_REQUIRED", "This field is required");
        }
        const auto& s = cid->get_ref<const std::string&>();
        if (codePoints(s) > 100) {
          return formError(at2 + ".custom_id", "BASE_TYPE_MAX_LENGTH",
                           "Must be 100 or fewer in length.");
        }
        if (!ids.insert(s).second) {
          return formError(at2 + ".custom_id", "COMPONENT_CUSTOM_ID_DUPLICATED",
                           "Component custom id cannot be duplicated");
        }
      } else if (st == wire::kButtonLink) {
        auto url = btn.find("url");
        if (url == btn.end() || !url->is_string()) {
          return formError(at2 + ".url", "BASE_TYPE_REQUIRED", "This field is required");
        }
      }
      auto dis = btn.find("disabled");
      if (dis != btn.end() && !dis->is_null() && !dis->is_boolean()) {
        return formError(at2 + ".disabled", "BASE_TYPE_BOOLEAN", "Must be either true or false.");
      }
    }
  }
  return std::nullopt;
}

// What a message may ping: whole kinds by "parse", or the listed ids.
struct MentionRules {
  // The flags and the id sets are alternatives per kind: a mention pings when its kind is allowed
  // whole or its id is listed. @everyone has no list, only the flag.
  bool users = false, roles = false, everyone = false;
  std::set<std::string> userIDs, roleIDs;
};

// Discord's defaults when a body carries no allowed_mentions.
MentionRules defaultMentions(bool webhook) {
  // User mentions ping in both cases; roles and @everyone ping by default only for ordinary
  // channel messages, not for interaction responses, follow-ups and webhook edits.
  MentionRules r;
  r.users = true;
  r.roles = r.everyone = !webhook;
  return r;
}

// A missing or null list is fine and leaves `out` untouched. The limit of 100 applies to the list
// as sent, before the set folds repeated ids into one.
std::optional<Reply> readIDList(const json& am, const char* key, std::set<std::string>& out) {
  auto it = am.find(key);
  if (it == am.end() || it->is_null()) return std::nullopt;
  std::string at = fmt::format("allowed_mentions.{}", key);
  if (!it->is_array()) return formError(at, "BASE_TYPE_LIST", "Must be a list.");
  if (it->size() > 100)
    return formError(at, "BASE_TYPE_MAX_LENGTH", "Must be 100 or fewer in length.");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& id = (*it)[i];
    if (!id.is_string() || !isSnowflake(id.get_ref<const std::string&>())) {
      return formError(fmt::format("{}.{}", at, i), "NUMBER_TYPE_COERCE",
                       "Value is not snowflake.");
    }
    out.insert(id.get<std::string>());
  }
  return std::nullopt;
}

// allowed_mentions as Discord checks it: known kinds only, and a kind either parsed whole or
// listed.
std::optional<Reply> readAllowedMentions(const json& am, MentionRules& r) {
  if (!am.is_object()) {
    return formError("allowed_mentions", "DICT_TYPE_CONVERT",
                     "Only dictionaries may be used in a DictType");
  }
  // An allowed_mentions object replaces the defaults completely rather than adding to them. An
  // empty object {} therefore pings nobody, while a body without the key keeps defaultMentions().
  r = MentionRules{};
  if (auto p = am.find("parse"); p != am.end() && !p->is_null()) {
    if (!p->is_array())
      return formError("allowed_mentions.parse", "BASE_TYPE_LIST", "Must be a list.");
    for (std::size_t i = 0; i < p->size(); ++i) {
      const json& kind = (*p)[i];
      // A kind that is not a string becomes empty text, matches none of the three names and ends
      // in the same error as an unknown name.
      std::string k = kind.is_string() ? kind.get<std::string>() : "";
      if (k == "users") {
        r.users = true;
      } else if (k == "roles") {
        r.roles = true;
      } else if (k == "everyone") {
        r.everyone = true;
      } else {
        return formError(fmt::format("allowed_mentions.parse.{}", i), "BASE_TYPE_CHOICES",
                         "Value must be one of ('roles', 'users', 'everyone').");
      }
    }
  }
  if (auto bad = readIDList(am, "users", r.userIDs)) return bad;
  if (auto bad = readIDList(am, "roles", r.roleIDs)) return bad;
  // The rule holds per kind: parse ["users"] together with users ["1"] is refused, but parse
  // ["roles"] together with users ["1"] is fine and pings the roles and that one user.
  if ((r.users && !r.userIDs.empty()) || (r.roles && !r.roleIDs.empty())) {
    return formError("allowed_mentions", "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE",
                     "parse:[\"users\"] and users: [ids...] are mutually exclusive.");
  }
  // Only the type is checked; the value has no part in the pings worked out here.
  if (auto ru = am.find("replied_user"); ru != am.end() && !ru->is_null() && !ru->is_boolean()) {
    return formError("allowed_mentions.replied_user", "BASE_TYPE_BOOLEAN",
                     "Must be either true or false.");
  }
  return std::nullopt;
}

// The mentions written in `content`: users (<@id>, <@!id>), roles (<@&id>), @everyone and @here.
struct ContentMentions {
  bool everyone = false;
  std::vector<std::string> users, roles;
};

// Collects what is written, without asking whether it may ping or exists; pingsOf() decides that.
// "<@!42> <@&7> <@42>" gives users {"42"} and roles {"7"}.
ContentMentions mentionsIn(std::string_view content) {
  ContentMentions m;
  m.everyone = content.find("@everyone") != std::string_view::npos ||
               content.find("@here") != std::string_view::npos;
  // The search resumes just behind the last "<@", not behind its ">". In "<@x <@5>" the first
  // attempt reads "x <@5" and is rejected, and the second still finds user 5.
  for (std::size_t at = content.find("<@"); at != std::string_view::npos;
       at = content.find("<@", at + 2)) {
    std::size_t i = at + 2;
    bool role = i < content.size() && content[i] == '&';
    if (role || (i < content.size() && content[i] == '!')) ++i;
    std::size_t end = content.find('>', i);
    // Without a closing ">" from here on, a later "<@" could not be closed either, so the scan is
    // over.
    if (end == std::string_view::npos) break;
    std::string_view id = content.substr(i, end - i);
    if (!isSnowflake(id)) continue;
    auto& list = role ? m.roles : m.users;
    // Each id is kept once, at its first place, so a person named twice appears once in the
    // message's `mentions`.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.emplace_back(id);
  }
  return m;
}

// The parts of a message body Discord reads here; `present` tells which keys came.
struct MessageInput {
  // Unset and empty differ: unset means the key was missing, so an edit keeps the old text, while
  // empty text means it was sent empty or as null and the edit clears it. `components` follows the
  // same scheme.
  std::optional<std::string> content;
  std::optional<json> components;
  // Embeds are not stored; the only thing that counts is that some came, because a message with
  // nothing but embeds is not empty.
  bool hasEmbeds = false;
  int flags = 0;
  json allowedMentions;  // null when the body carried none
  MentionRules mentions;
};

// `webhook`: an interaction response, follow-up or webhook edit, whose defaults differ.
std::optional<Reply> readMessageInput(const json& body, MessageInput& in, int allowedFlags,
                                      bool webhook) {
  // Shared by new messages, callbacks, follow-ups and edits. It fills `in` and returns nothing on
  // success; after a refusal `in` may be half filled and must not be used. Emptiness is left to
  // the caller, since an edit has to combine the input with the stored message first.
  if (!body.is_object())
    return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
  in.mentions = defaultMentions(webhook);
  if (auto it = body.find("allowed_mentions"); it != body.end() && !it->is_null()) {
    if (auto bad = readAllowedMentions(*it, in.mentions)) return bad;
    in.allowedMentions = *it;
  }
  if (auto it = body.find("content"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return formError("content", "BASE_TYPE_STRING", "Must be a string.");
    if (codePoints(it->get_ref<const std::string&>()) > 2000) {
      return formError("content", "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length.");
    }
    in.content = it->get<std::string>();
  } else if (it != body.end()) {
    in.content = "";
  }
  if (auto it = body.find("components"); it != body.end()) {
    // Null stands for an empty list, so it passes the check and removes the existing components on
    // an edit.
    json c = it->is_null() ? json::array() : *it;
    if (auto bad = checkComponents(c, "components")) return bad;
    in.components = c;
  }
  if (auto it = body.find("embeds"); it != body.end() && it->is_array() && !it->empty()) {
    in.hasEmbeds = true;
  }
  if (auto it = body.find("flags"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return formError("flags", "NUMBER_TYPE_COERCE", "Value is not int.");
    int f = it->get<int>();
    // Refuses when some bit outside the caller's mask is set. The ephemeral flag, for example, is
    // in the mask of callbacks and follow-ups but not in that of a plain channel message, so it is
    // an error there.
    if ((f & ~allowedFlags) != 0) {
      return formError("flags", "MESSAGE_FLAGS_INVALID", "Invalid message flags");
    }
    in.flags = f;
  }
  return std::nullopt;
}

// Null components and an empty list both count as nothing. Content made of spaces is not empty
// here; only its length is looked at.
bool isEmpty(const std::string& content, const json& components, bool embeds) {
  return content.empty() && (components.is_null() || components.empty()) && !embeds;
}

// Command and option names as Discord allows them: 1 to 32 lower-case letters, digits, - or _.
bool validCommandName(const std::string& n) {
  // The length is in characters, the check below goes byte by byte. ASCII upper-case letters,
  // spaces and other punctuation are refused, while bytes of multi-byte letters pass without a
  // look at their case. An apostrophe is accepted as well.
  if (n.empty() || codePoints(n) > 32) return false;
  for (unsigned char c : n) {
    if (c >= 0x80) continue;  // letters of other scripts
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

// Stops at the first violation, in the order name, type, description, options. Because
// createCommand() runs this first, commandOptions() can later rely on the shape of a stored
// command, such as each option having a valid name and type.
std::optional<Reply> checkCommand(const json& b) {
  if (!b.is_object())
    return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
  auto name = b.find("name");
  if (name == b.end() || !name->is_string())
    return formError("name", "BASE_TYPE_REQUIRED", "This field is required");
  if (!validCommandName(name->get<std::string>())) {
    return formError("name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid");
  }
  // A missing or null type means 1. Only that type needs a description, of 1 to 100 characters;
  // for types 2 to 4 the field is not examined.
  int type = 1;
  if (auto t = b.find("type"); t != b.end() && !t->is_null()) {
    if (!t->is_number_integer() || t->get<int>() < 1 || t->get<int>() > 4) {
      return formError("type", "BASE_TYPE_CHOICES", "Value must be one of (1, 2, 3, 4).");
    }
    type = t->get<int>();
  }
  auto desc = b.find("description");
  if (type == 1) {
    if (desc == b.end() || !desc->is_string() || desc->get_ref<const std::string&>().empty()) {
      return formError("description", "BASE_TYPE_REQUIRED", "This field is required");
    }
    if (codePoints(desc->get_ref<const std::string&>()) > 100) {
      return formError("description", "BASE_TYPE_BAD_LENGTH",
                       "Must be between 1 and 100 in length.");
    }
  }
  auto opts = b.find("options");
  if (opts == b.end() || opts->is_null()) return std::nullopt;
  if (!opts->is_array()) return formError("options", "BASE_TYPE_LIST", "Must be a list.");
  if (opts->size() > 25)
    return formError("options", "BASE_TYPE_MAX_LENGTH", "Must be 25 or fewer in length.");
  // Turns true at the first option that is not required. A required one after it is refused: with
  // [a optional, b required] the error is at options.1.required, while the reverse order passes.
  bool optionalSeen = false;
  std::set<std::string> names;
  for (std::size_t i = 0; i < opts->size(); ++i) {
    std::string at = fmt::format("options.{}", i);
    const json& o = (*opts)[i];
    if (!o.is_object())
      return formError(at, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    auto ot = o.find("type");
    if (ot == o.end() || !ot->is_number_integer() || ot->get<int>() < 1 || ot->get<int>() > 11) {
      return formError(at + ".type", "BASE_TYPE_CHOICES",
                       "Value must be one of (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11).");
    }
    auto on = o.find("name");
    if (on == o.end() || !on->is_string() || !validCommandName(on->get<std::string>())) {
      return formError(at + ".name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid");
    }
    // Names are unique within one command. commandOptions() depends on it, since it finds an
    // option's definition by its name alone.
    if (!names.insert(on->get<std::string>()).second) {
      return formError(at + ".name", "APPLICATION_COMMAND_OPTION_NAME_NOT_UNIQUE",
                       "Option names must be unique");
    }
    auto od = o.find("description");
    if (od == o.end() || !od->is_string() || od->get_ref<const std::string&>().empty() ||
        codePoints(od->get_ref<const std::string&>()) > 100) {
      return formError(at + ".description", "BASE_TYPE_BAD_LENGTH",
                       "Must be between 1 and 100 in length.");
    }
    bool required = false;
    if (auto r = o.find("required"); r != o.end() && !r->is_null()) {
      if (!r->is_boolean())
        return formError(at + ".required", "BASE_TYPE_BOOLEAN", "Must be either true or false.");
      required = r->get<bool>();
    }
    if (required && optionalSeen) {
      return formError(at + ".required", "APPLICATION_COMMAND_OPTIONS_REQUIRED_INVALID",
                       "Required options must be placed before non-required options");
    }
    if (!required) optionalSeen = true;
    // Each bound is checked on its own to lie within 0 to 6000; they are applied to a given value
    // when a command is injected.
    for (const char* k : {"min_length", "max_length"}) {
      if (auto m = o.find(k); m != o.end() && !m->is_null()) {
        if (!m->is_number_integer() || m->get<int>() < 0 || m->get<int>() > 6000) {
          return formError(at + "." + k, "NUMBER_TYPE_MAX",
                           "int value should be between 0 and 6000.");
        }
      }
    }
    // At most 25 choices, each with a name of 1 to 100 characters and a text or number as its
    // value. An empty list is allowed and later means that the value is free.
    if (auto ch = o.find("choices"); ch != o.end() && !ch->is_null()) {
      if (!ch->is_array() || ch->size() > 25) {
        return formError(at + ".choices", "BASE_TYPE_MAX_LENGTH", "Must be 25 or fewer in length.");
      }
      for (std::size_t c = 0; c < ch->size(); ++c) {
        const json& e = (*ch)[c];
        std::string cat = fmt::format("{}.choices.{}", at, c);
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() ||
            e["name"].get_ref<const std::string&>().empty() ||
            codePoints(e["name"].get_ref<const std::string&>()) > 100) {
          return formError(cat + ".name", "BASE_TYPE_BAD_LENGTH",
                           "Must be between 1 and 100 in length.");
        }
        if (!e.contains("value") || (!e["value"].is_string() && !e["value"].is_number())) {
          return formError(cat + ".value", "BASE_TYPE_REQUIRED", "This field is required");
        }
      }
    }
  }
  return std::nullopt;
}

// A prepared reply for the next `count` matching requests. An empty method matches each method,
// and the prefix is compared with the path behind "/api/v10", so "/channels/5" is a usable prefix
// and the full path is not.
struct Fault {
  std::string method;
  std::string prefix;
  Reply reply;
  int count = 1;
};

// A person who leaves stays in the map with `member` false. Old messages and a read of the user by
// id still need the record, while member lookups, pings and actions in the guild ask for the flag.
struct UserRec {
  dc::User user;
  bool member = false;
  std::string joined;
};

struct ChannelRec {
  ChannelState st;
  // Holds ids only; the records are in Impl::messages. The two must change together, as
  // addMessage() and removeMessage() do, because listMessages() looks each id up with at(), which
  // throws on a stale one.
  std::vector<std::string> messages;  // ids, oldest first
  std::string created;
  // Grows with each message and is not lowered by deletions, so a thread with three messages sent
  // and one deleted shows total_message_sent 3 and message_count 2.
  int totalSent = 0;
};

struct MessageRec {
  MessageState st;
  std::string timestamp;
  std::string editedTimestamp;
  // Empty for ordinary messages. The fields from here on are filled by addResponse(), and
  // messageJson() uses this one to decide whether to show the interaction metadata.
  std::string applicationID;  // interaction responses and follow-ups
  std::string interactionUser;
  int interactionType = 0;
  std::string interactionName;
  std::string interactedMessageID;  // a component interaction's message
};

// `originalID` names the message that the callback created. It stays empty after callback types 6
// and 7, which create none; "@original" then means the message whose button was pressed.
struct InteractionRec {
  InteractionState st;
  Clock::time_point created;
  std::string originalID;  // types 4 and 5
  std::vector<std::string> followupIDs;
};

struct CommandRec {
  // The complete object as the API returns it, so reads need no conversion; wire::ReadCommand
  // turns it into the typed form for the test-side getters.
  json j;
  std::string guild;  // empty: global
};

}  // namespace

// The state and the code that works on it. Handlers and helpers expect the caller to hold `mu`,
// which is not recursive, so they must not call the public methods of FakeDiscord. The two
// dispatch functions are the opposite case: they have to be called without it.
struct FakeDiscord::Impl {
  Options opts;
  mutable std::mutex mu;
  // The last id given out, shared by the kinds of objects created here, so an id is never used for
  // two different things except a forum post and its starter message, which share one
  // deliberately.
  uint64_t seq = 0;
  dc::Snowflake guildID;
  dc::User bot;
  std::string guildCreated;
  std::map<std::string, UserRec> users;
  std::map<std::string, ChannelRec> channels;
  // The map is sorted by id text, so this list keeps the order of creation for listings. It must
  // hold exactly the keys of `channels`: readers use at(), and a channel added to or erased from
  // one has to be added to or erased from the other.
  std::vector<std::string> channelOrder;
  std::map<std::string, MessageRec> messages;
  std::map<std::string, InteractionRec> interactions;
  // The webhook routes carry only the token, the callback route carries both id and token.
  // addInteraction() keeps this index in step with `interactions`.
  std::unordered_map<std::string, std::string> interactionByToken;  // token -> id
  std::vector<CommandRec> commands;
  std::vector<dc::ApplicationCommand> deleted;
  // Searched from the front, so faults are used in the order they were queued, but one that does
  // not match the request is skipped and waits for a later one.
  std::deque<Fault> faults;
  RefusedCounts refused;
  // Rate limits: requests within the last second that the global budget admitted, and one fixed
  // window per bucket (route and major parameter).
  std::deque<Clock::time_point> globalSeen;
  // A default-made window has its reset at the clock's zero point, which lies in the past; admit()
  // therefore opens it on first use without a special case. The limit is copied in when the window
  // opens.
  struct Window {
    Clock::time_point reset;
    int limit = 0;
    int remaining = 0;
  };
  std::map<std::string, Window> windows;
  // There is one hold at a time. `armed` counts down and `held` counts up as matching requests
  // arrive, and `released` lets the waiting ones go on.
  struct Hold {
    std::string method, prefix;
    bool applied = false;
    int armed = 0;  // requests still to hold
    int held = 0;   // requests held so far
    bool released = false;
  } hold;
  // Serves two kinds of waiters: held requests wait for `released`, and WaitHeld() waits for
  // `held` to grow. That is why it is signalled with notify_all; notify_one could wake the wrong
  // kind and leave the other asleep.
  mutable std::condition_variable holdCv;
  // Created by the FakeDiscord constructor after this object, because its options need the bot
  // user and the guild id made here.
  std::unique_ptr<FakeGateway> gateway;
  // Meaningful only while `mu` stays held from the moment Handle sets it until the handler
  // returns; the next request overwrites it. Timings taken from it leave out the time spent in the
  // handler.
  Clock::time_point requestAt;  // when the request being routed was read
  HttpServer http;

  using Events = std::vector<std::pair<std::string, json>>;

  // Notes when the frame reached the bot, for the timings of InteractionState.
  void dispatchInteraction(const std::string& id, const json& payload) {
    // The written callback locks `mu`, so the caller must have released it. The interaction must
    // already be stored, as the callback finds it by id; if it is not there, the time is simply
    // not noted. A failed dispatch leaves the interaction in place without a write time.
    try {
      gateway->Dispatch("INTERACTION_CREATE", payload, [this, id] {
        // Taken before the lock, so that waiting for a busy request handler does not make the
        // frame look later than it was.
        auto now = Clock::now();
        std::lock_guard lk(mu);
        if (auto it = interactions.find(id); it != interactions.end())
          it->second.st.writtenAt = now;
      });
    } catch (const std::exception&) {
    }
  }

  // Sends events without the state lock; a frame the gateway cannot write is dropped.
  void dispatch(const Events& events) {
    // The try block is inside the loop, so one event that cannot be sent does not keep back the
    // ones after it.
    for (const auto& [type, d] : events) {
      try {
        gateway->Dispatch(type, d);
      } catch (const std::exception&) {
      }
    }
  }

  explicit Impl(Options o) : opts(std::move(o)) {
    auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // The lower 22 bits are left for counting. An instance started one millisecond later begins
    // 4194304 ids higher, so ids have a realistic length and those of a later run normally sort
    // behind those of an earlier one.
    seq = (ms - kDiscordEpochMs) << 22;
    guildID = next();
    guildCreated = isoNow();
    bot = dc::User{next(), opts.botName, true};
    // The bot is an ordinary entry of `users` as well, which lets "@me", member reads and mentions
    // of the bot go through the same lookups as for people.
    users[bot.id] = UserRec{bot, true, isoNow()};
  }

  // Ids rise strictly, which the message paging and the order of active threads rely on. Needs
  // `mu`, since the counter is a plain integer.
  std::string next() { return std::to_string(++seq); }

  // Rate limits; `mu` is held.

  struct LimitKey {
    // The path with its variable parts replaced, so that requests of one kind share a name; it is
    // also the text a RouteLimit has to match exactly.
    std::string route;  // "GET /channels/:id"
    std::string major;
    // True for callbacks and for the webhook calls that use the bot's own id. These skip the
    // global budget and have a limit and window of their own.
    bool interaction = false;
  };

  // Splits a request into what names its bucket and what separates one bucket from the next. "GET"
  // with channels/5/messages/9 gives the route "GET /channels/:id/messages/:id" and the major part
  // "5": reads in channel 5 do not use up those in channel 6, but two messages of channel 5 share
  // a window.
  LimitKey limitKeyOf(const std::string& method, const std::vector<std::string>& seg) const {
    LimitKey k;
    k.route = method + " ";
    const std::string top = seg.empty() ? std::string() : seg[0];
    bool tokenRoute = top == "interactions" || top == "webhooks";
    for (std::size_t i = 0; i < seg.size(); ++i) {
      k.route += '/';
      // In interactions/<id>/<token>/callback and webhooks/<id>/<token> the token is the third
      // segment. It has to be masked, or each interaction would make a route name of its own that
      // no configured limit could match.
      if (tokenRoute && i == 2) {
        k.route += ":token";
      } else if (isSnowflake(seg[i]) || (tokenRoute && i == 1)) {
        k.route += ":id";
      } else {
        k.route += seg[i];
      }
    }
    if (seg.size() >= 2 && (top == "channels" || top == "guilds" || top == "interactions")) {
      k.major = seg[1];
    } else if (seg.size() >= 2 && top == "webhooks") {
      // The token belongs to the major part, so each interaction has its own window: follow-ups to
      // one do not slow down another.
      k.major = seg.size() >= 3 ? seg[1] + "/" + seg[2] : seg[1];
    }
    k.interaction =
        top == "interactions" || (top == "webhooks" && seg.size() >= 3 && seg[1] == bot.id);
    return k;
  }

  static std::string secondsText(Clock::duration d) {
    // Rounded up to the millisecond, because a client that waits exactly this long must find the
    // window open. 1.2341 seconds become "1.235", and a negative duration becomes "0.000".
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    if (ms < 0) ms = 0;
    return fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  }

  // Admits a request under the rate limits or gives Discord's 429; `headers` gets the bucket's
  // headers for the reply.
  std::optional<Reply> admit(const std::string& method, const std::vector<std::string>& seg,
                             platform::http::Headers& headers) {
    // Checks the global budget first, then the bucket of the route, and changes a counter only as
    // far as the request gets. One that the global budget lets through but its bucket refuses has
    // still used a place in the global budget.
    const RateLimitOptions& lim = opts.rateLimits;
    if (!lim.enabled) return std::nullopt;
    auto now = Clock::now();
    LimitKey k = limitKeyOf(method, seg);
    if (!k.interaction && lim.globalPerSecond > 0) {
      // A sliding second: entries older than that fall out, and the rest are the admitted requests
      // that still count. Requests refused by this budget are not recorded, so hammering it does
      // not prolong the wait.
      while (!globalSeen.empty() && globalSeen.front() <= now - std::chrono::seconds(1)) {
        globalSeen.pop_front();
      }
      if (static_cast<int>(globalSeen.size()) >= lim.globalPerSecond) {
        // The next place opens when the oldest counted request turns one second old. If that one
        // came 300 ms ago, the wait is 700 ms.
        auto wait = globalSeen.front() + std::chrono::seconds(1) - now;
        ++refused.total;
        ++refused.global;
        return limitedReply(secondsText(wait), wait, true, {});
      }
      globalSeen.push_back(now);
    }
    int limit = k.interaction ? lim.interactionLimit : lim.routeLimit;
    auto window = k.interaction ? lim.interactionWindow : lim.routeWindow;
    // A limit set for this very route replaces the default; with several entries for the same
    // route the last one counts.
    for (const RouteLimit& r : lim.routes) {
      if (r.route == k.route) {
        limit = r.limit;
        window = r.window;
      }
    }
    // Keeps the map from growing with each interaction token. This runs before the reference below
    // is taken, as erasing that entry afterwards would leave the reference dangling.
    if (windows.size() > 10000)
      std::erase_if(windows, [&](auto& w) { return w.second.reset <= now; });
    Window& w = windows[k.route + "|" + k.major];
    // A fixed window that starts with its first request rather than at regular times. Until the
    // reset it keeps the limit it was opened with.
    if (now >= w.reset) {
      w.reset = now + window;
      w.limit = limit;
      w.remaining = limit;
    }
    auto resetAfter = w.reset - now;
    // Windows run on the steady clock, whose values mean nothing to a client, so the reset moment
    // is carried over to the wall clock for the X-RateLimit-Reset header.
    auto resetAt = std::chrono::system_clock::now() + resetAfter;
    double resetEpoch = std::chrono::duration<double>(resetAt.time_since_epoch()).count();
    // The current request is not subtracted yet, hence the minus one: with a limit of 5 the first
    // reply shows 4 remaining and the fifth shows 0. The bucket name is a hash of the route
    // without the major part, so it is the same for two channels.
    headers = {{"X-RateLimit-Limit", std::to_string(w.limit)},
               {"X-RateLimit-Remaining", std::to_string(std::max(w.remaining - 1, 0))},
               {"X-RateLimit-Reset", fmt::format("{:.3f}", std::ceil(resetEpoch * 1000) / 1000)},
               {"X-RateLimit-Reset-After", secondsText(resetAfter)},
               {"X-RateLimit-Bucket", fmt::format("{:016x}", std::hash<std::string>{}(k.route))}};
    if (w.remaining <= 0) {
      ++refused.total;
      ++refused.route;
      headers.emplace_back("X-RateLimit-Scope", "user");
      Reply r = limitedReply(secondsText(resetAfter), resetAfter, false, headers);
      // The refusal already carries these headers; clearing them keeps a caller from adding the
      // same set a second time.
      headers.clear();
      return r;
    }
    --w.remaining;
    return std::nullopt;
  }

  static Reply limitedReply(const std::string& retryAfter, Clock::duration wait, bool global,
                            const platform::http::Headers& bucket) {
    // `retryAfter` is put in as text so that it appears as a number with exactly three decimals,
    // such as 0.700. The doubled braces are fmt's way to write a single one.
    Reply r = Reply::Json(429, fmt::format(R"({{"message": "You are being rate limited.", )"
                                           R"("retry_after": {}, "global": {}}})",
                                           retryAfter, global ? "true" : "false"));
    auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    // This header has whole seconds only, so it is rounded up and is at least 1: a wait of 700 ms
    // gives "1" here and 0.700 in the body.
    r.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(secs, 1)));
    if (global) {
      r.headers.emplace_back("X-RateLimit-Global", "true");
      r.headers.emplace_back("X-RateLimit-Scope", "global");
    }
    for (const auto& h : bucket) r.headers.push_back(h);
    return r;
  }

  // JSON as Discord shows it.

  json userJson(const dc::User& u) const {
    json j{{"id", u.id},           {"username", u.username},
           {"discriminator", "0"}, {"global_name", nullptr},
           {"avatar", nullptr},    {"public_flags", 0}};
    // The key is left out for people instead of being false, so a reader has to treat a missing
    // `bot` as not a bot.
    if (u.bot) j["bot"] = true;
    return j;
  }

  json memberJson(const UserRec& u, bool withPermissions) const {
    json j{{"user", userJson(u.user)},
           {"nick", nullptr},
           {"roles", json::array()},
           {"joined_at", u.joined},
           {"deaf", false},
           {"mute", false},
           {"flags", 0},
           {"pending", false},
           {"premium_since", nullptr},
           {"avatar", nullptr}};
    // Sent only with the member inside an interaction; the member read over REST goes without it.
    if (withPermissions) j["permissions"] = "2248473465835073";
    return j;
  }

  json tagJson(const dc::ForumTag& t) const {
    return json{{"id", t.id},
                {"name", t.name},
                {"moderated", t.moderated},
                {"emoji_id", t.emoji_id.empty() ? json(nullptr) : json(t.emoji_id)},
                {"emoji_name", t.emoji_name.empty() ? json(nullptr) : json(t.emoji_name)}};
  }

  json channelJson(const ChannelRec& rec) const {
    const ChannelState& c = rec.st;
    // Three shapes grow from this base. A DM has recipients and no guild fields, a thread has an
    // owner and metadata, and other guild channels have a position plus what their kind adds. The
    // first two return early, so a field added further down does not reach them.
    json j{{"id", c.id}, {"type", c.type}, {"flags", 0}};
    // The newest message that still exists, since removeMessage() takes ids out of the list. For a
    // forum it is always null here, as its messages belong to the threads.
    std::string last = rec.messages.empty() ? std::string() : rec.messages.back();
    if (c.type == wire::kChannelDM) {
      auto u = users.find(c.recipient_id);
      j["recipients"] = json::array();
      if (u != users.end()) j["recipients"].push_back(userJson(u->second.user));
      j["last_message_id"] = last.empty() ? json(nullptr) : json(last);
      return j;
    }
    j["guild_id"] = c.guild_id;
    j["name"] = c.name;
    j["parent_id"] = c.parent_id.empty() ? json(nullptr) : json(c.parent_id);
    j["nsfw"] = false;
    if (isThread(c.type)) {
      j["owner_id"] = c.owner_id;
      j["applied_tags"] = c.applied_tags;
      j["last_message_id"] = last.empty() ? json(nullptr) : json(last);
      j["rate_limit_per_user"] = 0;
      j["message_count"] = static_cast<int>(rec.messages.size());
      j["member_count"] = 1;
      j["total_message_sent"] = rec.totalSent;
      j["thread_metadata"] = json{{"archived", false},
                                  {"auto_archive_duration", 4320},
                                  {"archive_timestamp", rec.created},
                                  {"locked", false},
                                  {"create_timestamp", rec.created}};
      return j;
    }
    j["position"] = c.position;
    j["permission_overwrites"] = json::array();
    if (c.type == wire::kChannelGuildText || c.type == wire::kChannelGuildAnnouncement) {
      j["topic"] = nullptr;
      j["last_message_id"] = last.empty() ? json(nullptr) : json(last);
      j["rate_limit_per_user"] = 0;
    }
    if (isForum(c.type)) {
      json tags = json::array();
      for (const auto& t : c.available_tags) tags.push_back(tagJson(t));
      j["available_tags"] = tags;
      j["topic"] = nullptr;
      j["last_message_id"] = last.empty() ? json(nullptr) : json(last);
      j["rate_limit_per_user"] = 0;
      j["default_reaction_emoji"] = nullptr;
      j["default_sort_order"] = nullptr;
      j["default_forum_layout"] = 0;
      j["default_thread_rate_limit_per_user"] = 0;
    }
    return j;
  }

  // `forBot`: a REST read by the bot, which sees others' content only with the intent.
  json messageJson(const MessageRec& rec, bool forBot) const {
    const MessageState& m = rec.st;
    // Without the message content intent the bot sees the text of its own messages and of those
    // that mention it as <@id>. Other messages still arrive with author, time and mentions, but
    // with empty content and no components.
    bool hidden = forBot && !opts.messageContentIntent && m.author.id != bot.id &&
                  m.content.find("<@" + bot.id + ">") == std::string::npos;
    auto ch = channels.find(m.channel_id);
    // Direct messages are exempt from the intent, so their content is shown in full.
    if (hidden && ch != channels.end() && ch->second.st.type == wire::kChannelDM) hidden = false;
    // The type is 0 for an ordinary message, 20 for an answer to a command (interaction type 2)
    // and 19 for an answer to another interaction, here a pressed button.
    json j{
        {"id", m.id},
        {"channel_id", m.channel_id},
        {"type", m.interaction_id.empty() ? 0 : (rec.interactionType == 2 ? 20 : 19)},
        {"content", hidden ? "" : m.content},
        {"author", userJson(m.author)},
        {"timestamp", rec.timestamp},
        {"edited_timestamp",
         rec.editedTimestamp.empty() ? json(nullptr) : json(rec.editedTimestamp)},
        {"tts", false},
        {"mention_everyone", m.pings.everyone},
        {"mentions", json::array()},
        {"mention_roles", m.pings.roles},
        {"attachments", json::array()},
        {"embeds", json::array()},
        {"pinned", false},
        {"flags", m.flags},
        {"components", hidden || m.components_json.is_null() ? json::array() : m.components_json}};
    // Lists those who were actually pinged, not everybody named in the text: a mention that the
    // rules suppressed is still in `content` but absent here.
    for (const auto& id : m.pings.users) {
      if (auto u = users.find(id); u != users.end())
        j["mentions"].push_back(userJson(u->second.user));
    }
    if (!rec.applicationID.empty()) {
      j["application_id"] = rec.applicationID;
      j["webhook_id"] = rec.applicationID;
      auto u = users.find(rec.interactionUser);
      // The bot is installed to the guild: its id is the owner that authorized the interaction.
      j["interaction_metadata"] = json{{"id", m.interaction_id},
                                       {"type", rec.interactionType},
                                       {"authorizing_integration_owners", json{{"0", guildID}}}};
      if (u != users.end()) j["interaction_metadata"]["user"] = userJson(u->second.user);
      if (rec.interactionType == wire::kInteractionMessageComponent)
        j["interaction_metadata"]["interacted_message_id"] = rec.interactedMessageID;
    }
    return j;
  }

  // Messages.

  MessageRec& addMessage(const std::string& id, const std::string& channelID,
                         const dc::User& author, const std::string& content, const json& components,
                         int flags) {
    // The channel must exist, since at() below throws before anything is stored. Mentions are not
    // worked out here; callers set them on the returned record. That reference stays valid while
    // other messages come and go, because std::map does not move its elements.
    MessageRec rec;
    rec.st.id = id;
    rec.st.channel_id = channelID;
    rec.st.content = content;
    rec.st.author = author;
    setComponents(rec.st, components);
    rec.st.flags = flags;
    rec.st.createdAt = Clock::now();
    rec.timestamp = isoNow();
    auto& ch = channels.at(channelID);
    ch.messages.push_back(id);
    ch.totalSent++;
    return messages[id] = std::move(rec);
  }

  // Keeps the raw JSON, which goes back to clients, and the parsed form, which InjectComponent
  // searches for buttons, in step. Writing one of them alone would let a button be shown that
  // cannot be pressed, or the reverse. The raw form is never null afterwards.
  static void setComponents(MessageState& m, const json& components) {
    m.components_json = components.is_null() ? json::array() : components;
    m.components = wire::ReadComponents(m.components_json);
  }

  // Who `content` pings under `r`; only members of the server are pinged.
  Pings pingsOf(const std::string& content, const MentionRules& r) const {
    // A mention pings when it is both written and allowed. "<@5> @everyone" with only users
    // allowed pings 5, provided 5 is a member, and not everyone. Roles are taken by id as written,
    // since the guild here keeps no list of them.
    ContentMentions found = mentionsIn(content);
    Pings p;
    p.everyone = found.everyone && r.everyone;
    for (const auto& id : found.users) {
      auto u = users.find(id);
      if (u == users.end() || !u->second.member) continue;
      if (r.users || r.userIDs.count(id)) p.users.push_back(id);
    }
    for (const auto& id : found.roles) {
      if (r.roles || r.roleIDs.count(id)) p.roles.push_back(id);
    }
    return p;
  }

  // Reads the content from the record, not from the input, so it has to run after the new content
  // is stored.
  void setMentions(MessageRec& rec, const MessageInput& in) const {
    rec.st.allowed_mentions = in.allowedMentions;
    rec.st.pings = pingsOf(rec.st.content, in.mentions);
  }

  // An unknown id is ignored. The id is taken from the channel's list before the record goes,
  // because the record is what tells the channel.
  void removeMessage(const std::string& id) {
    auto it = messages.find(id);
    if (it == messages.end()) return;
    auto ch = channels.find(it->second.st.channel_id);
    if (ch != channels.end()) std::erase(ch->second.messages, id);
    messages.erase(it);
  }

  // Applies an edit body to a message; the reply on refusal.
  std::optional<Reply> editMessage(MessageRec& rec, const json& body, bool webhook) {
    // Reads and checks the whole body before touching the record, so a refused edit leaves the
    // message exactly as it was.
    MessageInput in;
    if (auto bad = readMessageInput(
            body, in, kSuppressEmbeds | kSuppressNotifications | wire::kMessageFlagEphemeral,
            webhook)) {
      return bad;
    }
    // A missing key keeps the stored value. The emptiness check then sees the result of the edit,
    // not the body alone: clearing the text is fine as long as buttons remain, and clearing both
    // is refused.
    std::string content = in.content.value_or(rec.st.content);
    json components = in.components.value_or(rec.st.components_json);
    if (isEmpty(content, components, in.hasEmbeds)) return emptyMessage();
    rec.st.content = content;
    setComponents(rec.st, components);
    // Mentions are worked out again only when the content is edited.
    if (in.content) setMentions(rec, in);
    // Finishes a deferred response: the first successful edit turns the loading placeholder into a
    // normal message. For other messages the bit is not set and this changes nothing.
    rec.st.flags &= ~kLoadingFlag;
    rec.st.edited = true;
    rec.editedTimestamp = isoNow();
    return std::nullopt;
  }

  // Request handling; `mu` is held.

  Reply route(const RecordedRequest& req, const std::string& rest, Events& events) {
    // Picks the handler by the first segment and the number of segments. Handlers append to
    // `events` instead of sending, as `mu` is held here.
    auto seg = splitPath(rest);
    const std::string& m = req.method;
    auto query = parseQuery(req.query);
    json body;
    // An empty body leaves `body` null and needs no content type. Handlers that want an object
    // then refuse it themselves, while GET and DELETE do not look at it.
    if (!req.body.empty()) {
      // Only the beginning is compared, so "application/json; charset=utf-8" is accepted too.
      if (req.Header("Content-Type").rfind("application/json", 0) != 0) {
        return jsonReply(
            400, json{{"message", "Invalid Form Body"},
                      {"code", 50035},
                      {"errors",
                       {{"_errors", json::array({json{{"code", "CONTENT_TYPE_INVALID"},
                                                      {"message",
                                                       "Expected \"Content-Type\" header to be "
                                                       "one of {'application/json'}."}}})}}}});
      }
      // Parsing without exceptions: bad JSON gives a discarded value, which becomes a 400 here
      // rather than the 500 that an exception would lead to in Handle.
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        return discordError(400, 50109, "The request body contains invalid JSON.");
      }
    }
    std::size_t n = seg.size();
    if (n == 0) return notFound();
    const std::string& top = seg[0];

    if (top == "gateway") {
      if (n == 1 && m == "GET") return jsonReply(200, json{{"url", gateway->Url()}});
      if (n == 2 && seg[1] == "bot" && m == "GET") {
        return jsonReply(200, json{{"url", gateway->Url()},
                                   {"shards", 1},
                                   {"session_start_limit",
                                    {{"total", 1000},
                                     {"remaining", 999},
                                     {"reset_after", 14400000},
                                     {"max_concurrency", 1}}}});
      }
      return notFound();
    }
    if (top == "users" && n == 2) {
      if (m != "GET") return methodNotAllowed();
      // "@me" is turned into the bot's id for the lookup, and the private fields are added below
      // only when that spelling was used; asking for the bot by its number gives the public form.
      std::string id = seg[1] == "@me" ? bot.id : seg[1];
      auto u = users.find(id);
      if (u == users.end()) return discordError(404, 10013, "Unknown User");
      json j = userJson(u->second.user);
      if (seg[1] == "@me") {
        j["verified"] = true;
        j["mfa_enabled"] = false;
        j["flags"] = 0;
      }
      return jsonReply(200, j);
    }
    if (top == "applications" && n == 2 && seg[1] == "@me" && m == "GET") {
      return jsonReply(200, json{{"id", bot.id},
                                 {"name", bot.username},
                                 {"bot", userJson(bot)},
                                 {"bot_public", true},
                                 {"flags", 0}});
    }
    if (top == "applications" && n >= 3) return commandsRoute(m, seg, body);
    if (top == "channels" && n >= 2) return channelRoute(m, seg, query, body, events);
    if (top == "guilds" && n >= 2) return guildRoute(m, seg, body, events);
    if (top == "interactions" && n == 4 && seg[3] == "callback") {
      if (m != "POST") return methodNotAllowed();
      return callback(seg[1], seg[2], query, body);
    }
    if (top == "webhooks" && n >= 3) return webhookRoute(m, seg, body);
    return notFound();
  }

  // Channels.

  Reply channelRoute(const std::string& m, const std::vector<std::string>& seg,
                     std::map<std::string, std::string>& query, const json& body, Events& events) {
    std::size_t n = seg.size();
    // An unknown channel is reported before the method or the rest of the path is considered, so
    // an unsupported call on a missing channel is still a 404.
    auto it = channels.find(seg[1]);
    if (it == channels.end()) return unknownChannel();
    ChannelRec& ch = it->second;
    if (n == 2) {
      if (m == "GET") return jsonReply(200, channelJson(ch));
      if (m == "PATCH") return editChannel(ch, body, events);
      if (m == "DELETE") return deleteChannel(seg[1], events);
      return methodNotAllowed();
    }
    if (seg[2] == "threads" && n == 3) {
      if (m != "POST") return methodNotAllowed();
      return startThread(ch, body, events);
    }
    if (seg[2] != "messages") return notFound();
    if (n == 3) {
      if (m == "GET") return listMessages(ch, query);
      if (m == "POST") return createMessage(ch, body);
      return methodNotAllowed();
    }
    if (n != 4) return notFound();
    auto msg = messages.find(seg[3]);
    // A message is reachable only through its own channel, and an ephemeral one not at all on this
    // route: the bot has to use the interaction's webhook route for it.
    if (msg == messages.end() || msg->second.st.channel_id != ch.st.id ||
        (msg->second.st.flags & wire::kMessageFlagEphemeral) != 0) {
      return unknownMessage();
    }
    MessageRec& rec = msg->second;
    if (m == "GET") return jsonReply(200, messageJson(rec, true));
    if (m == "PATCH") {
      // Editing is limited to the bot's own messages. Deleting below has no such condition, so the
      // bot can remove what others wrote.
      if (rec.st.author.id != bot.id) {
        return discordError(403, 50005, "Cannot edit a message authored by another user");
      }
      if (auto bad = editMessage(rec, body, false)) return *bad;
      return jsonReply(200, messageJson(rec, true));
    }
    if (m == "DELETE") {
      removeMessage(seg[3]);
      return noContent();
    }
    return methodNotAllowed();
  }

  // `field` is the name used in the error path. Besides the form, each id must be among the tags
  // that `forum` offers now, so a tag removed from the forum can no longer be applied.
  std::optional<Reply> checkTagIDs(const json& tags, const ChannelRec& forum, const char* field) {
    if (!tags.is_array()) return formError(field, "BASE_TYPE_LIST", "Must be a list.");
    if (tags.size() > 5)
      return formError(field, "BASE_TYPE_MAX_LENGTH", "Must be 5 or fewer in length.");
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const json& t = tags[i];
      if (!t.is_string() || !isSnowflake(t.get_ref<const std::string&>())) {
        return formError(fmt::format("{}.{}", field, i), "NUMBER_TYPE_COERCE",
                         fmt::format("Value \"{}\" is not snowflake.",
                                     t.is_string() ? t.get<std::string>() : dump(t)));
      }
      const auto& id = t.get_ref<const std::string&>();
      bool known = std::any_of(forum.st.available_tags.begin(), forum.st.available_tags.end(),
                               [&](const dc::ForumTag& ft) { return ft.id == id; });
      if (!known) {
        return formError(fmt::format("{}.{}", field, i), "CHANNEL_PARENT_INVALID_TAG",
                         "Tag is not available in the parent channel");
      }
    }
    return std::nullopt;
  }

  std::optional<Reply> checkName(const json& body, bool required) {
    auto it = body.find("name");
    // Null counts as missing: fine for an edit, which then keeps the name, and an error where a
    // name is required.
    if (it == body.end() || it->is_null()) {
      if (required) return formError("name", "BASE_TYPE_REQUIRED", "This field is required");
      return std::nullopt;
    }
    if (!it->is_string()) return formError("name", "BASE_TYPE_STRING", "Must be a string.");
    std::size_t len = codePoints(it->get_ref<const std::string&>());
    if (len < 1 || len > 100) {
      return formError("name", "BASE_TYPE_BAD_LENGTH", "Must be between 1 and 100 in length.");
    }
    return std::nullopt;
  }

  Reply editChannel(ChannelRec& ch, const json& body, Events& events) {
    if (!body.is_object())
      return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    if (auto bad = checkName(body, false)) return *bad;
    // The changes go into a copy that replaces the state only after the last check. A body with a
    // valid name and a bad parent_id therefore changes nothing, not even the name.
    ChannelState next = ch.st;
    if (auto it = body.find("name"); it != body.end() && it->is_string()) next.name = *it;
    if (auto it = body.find("position"); it != body.end() && !it->is_null()) {
      if (!it->is_number_integer())
        return formError("position", "NUMBER_TYPE_COERCE", "Value is not int.");
      if (!isThread(ch.st.type)) next.position = it->get<int>();
    }
    // Null takes the channel out of its category. A value must name an existing category, and a
    // category cannot be put into another. For threads and DMs the key is ignored.
    if (auto it = body.find("parent_id");
        it != body.end() && !isThread(ch.st.type) && ch.st.type != wire::kChannelDM) {
      if (it->is_null()) {
        next.parent_id.clear();
      } else {
        if (!it->is_string() || !isSnowflake(it->get_ref<const std::string&>())) {
          return formError("parent_id", "NUMBER_TYPE_COERCE", "Value is not snowflake.");
        }
        auto p = channels.find(*it);
        if (p == channels.end() || p->second.st.type != wire::kChannelGuildCategory ||
            ch.st.type == wire::kChannelGuildCategory) {
          return formError("parent_id", "CHANNEL_PARENT_INVALID", "Invalid parent channel");
        }
        next.parent_id = *it;
      }
    }
    if (auto it = body.find("available_tags"); it != body.end() && isForum(ch.st.type)) {
      if (!it->is_array()) return formError("available_tags", "BASE_TYPE_LIST", "Must be a list.");
      if (it->size() > 20) {
        return formError("available_tags", "BASE_TYPE_MAX_LENGTH",
                         "Must be 20 or fewer in length.");
      }
      // The list sent replaces the old one as a whole: a tag that is not in it is gone, one with
      // an id is an existing tag being kept or changed, and one without an id is new.
      std::vector<dc::ForumTag> tags;
      for (std::size_t i = 0; i < it->size(); ++i) {
        std::string at = fmt::format("available_tags.{}", i);
        const json& t = (*it)[i];
        if (!t.is_object())
          return formError(at, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
        dc::ForumTag tag;
        auto name = t.find("name");
        if (name == t.end() || !name->is_string() || name->get_ref<const std::string&>().empty() ||
            codePoints(name->get_ref<const std::string&>()) > 20) {
          return formError(at + ".name", "BASE_TYPE_BAD_LENGTH",
                           "Must be between 1 and 20 in length.");
        }
        tag.name = *name;
        if (auto mod = t.find("moderated"); mod != t.end() && mod->is_boolean())
          tag.moderated = *mod;
        if (auto e = t.find("emoji_id"); e != t.end() && e->is_string()) tag.emoji_id = *e;
        if (auto e = t.find("emoji_name"); e != t.end() && e->is_string()) tag.emoji_name = *e;
        // An id has to belong to a tag that this forum already has, so a client cannot choose ids
        // for new tags.
        if (auto id = t.find("id"); id != t.end() && !id->is_null()) {
          bool known = id->is_string() &&
                       std::any_of(ch.st.available_tags.begin(), ch.st.available_tags.end(),
                                   [&](const dc::ForumTag& ft) {
                                     return ft.id == id->get_ref<const std::string&>();
                                   });
          if (!known) return formError(at + ".id", "CHANNEL_TAG_INVALID", "Unknown tag");
          tag.id = *id;
        }
        tags.push_back(std::move(tag));
      }
      for (auto& tag : tags) {
        // New ids are drawn only after the whole list has passed. The `this->` is needed because
        // the local copy named `next` hides the method.
        if (tag.id.empty()) tag.id = this->next();
      }
      next.available_tags = std::move(tags);
    }
    if (auto it = body.find("applied_tags"); it != body.end() && isThread(ch.st.type)) {
      // Tags can be set only on threads whose parent is a forum. Null clears them like an empty
      // list.
      auto parent = channels.find(ch.st.parent_id);
      if (parent == channels.end() || !isForum(parent->second.st.type)) {
        return discordError(400, 50024, "Cannot execute action on this channel type");
      }
      json tags = it->is_null() ? json::array() : *it;
      if (auto bad = checkTagIDs(tags, parent->second, "applied_tags")) return *bad;
      next.applied_tags = tags.get<std::vector<std::string>>();
    }
    next.editedAt = Clock::now();
    ch.st = std::move(next);
    // Built after the new state is in place, so the event and the reply show the same, updated
    // channel.
    json j = channelJson(ch);
    events.emplace_back(isThread(ch.st.type) ? "THREAD_UPDATE" : "CHANNEL_UPDATE", j);
    return jsonReply(200, j);
  }

  Reply deleteChannel(const std::string& id, Events& events) {
    // The caller must have checked that the channel exists. Its JSON is made now, because event
    // and reply both describe the channel as it was before the erasure.
    auto it = channels.find(id);
    json j = channelJson(it->second);
    if (isThread(it->second.st.type)) {
      events.emplace_back("THREAD_DELETE", json{{"id", id},
                                                {"guild_id", it->second.st.guild_id},
                                                {"parent_id", it->second.st.parent_id},
                                                {"type", it->second.st.type}});
    } else if (it->second.st.type != wire::kChannelDM) {
      events.emplace_back("CHANNEL_DELETE", j);
    }
    // Threads of a deleted channel go with it, without events of their own.
    std::vector<std::string> gone{id};
    // Threads are only collected here and erased in the loop below; erasing from the map while
    // walking it would invalidate the iterator. The channel itself is already first in the list.
    for (auto& [cid, c] : channels) {
      if (c.st.parent_id != id) continue;
      if (isThread(c.st.type)) {
        gone.push_back(cid);
      } else {
        c.st.parent_id.clear();  // children of a deleted category stay, without a parent
        events.emplace_back("CHANNEL_UPDATE", channelJson(c));
      }
    }
    // Messages go before their channel, since the channel's list is what names them, and the id
    // leaves `channelOrder` too so that listings do not look up a missing channel.
    for (const auto& g : gone) {
      for (const auto& mid : std::vector<std::string>(channels[g].messages)) messages.erase(mid);
      channels.erase(g);
      std::erase(channelOrder, g);
    }
    return jsonReply(200, j);
  }

  Reply startThread(ChannelRec& parent, const json& body, Events& events) {
    if (!body.is_object())
      return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    if (auto bad = checkName(body, true)) return *bad;
    std::string name = body["name"];
    // Filled as a local record and stored only once the body has passed, so a refused request
    // leaves no half-made thread behind.
    ChannelRec th;
    th.st.id = next();
    th.st.guild_id = parent.st.guild_id;
    th.st.name = name;
    th.st.parent_id = parent.st.id;
    th.st.owner_id = bot.id;
    th.created = isoNow();
    // In a forum a thread is a post and needs a starter message in the same body; in text and
    // announcement channels the thread starts empty. Other kinds of parent are refused.
    if (isForum(parent.st.type)) {
      th.st.type = wire::kChannelPublicThread;
      auto msg = body.find("message");
      if (msg == body.end() || !msg->is_object()) {
        return formError("message", "BASE_TYPE_REQUIRED", "This field is required");
      }
      MessageInput in;
      if (auto bad = readMessageInput(*msg, in, kSuppressEmbeds | kSuppressNotifications, false)) {
        return *bad;
      }
      if (isEmpty(in.content.value_or(""), in.components.value_or(json()), in.hasEmbeds)) {
        return emptyMessage();
      }
      if (auto tags = body.find("applied_tags"); tags != body.end() && !tags->is_null()) {
        if (auto bad = checkTagIDs(*tags, parent, "applied_tags")) return *bad;
        th.st.applied_tags = tags->get<std::vector<std::string>>();
      }
      std::string id = th.st.id;
      // The thread has to be in the map before addMessage() runs, which looks its channel up and
      // throws if it is missing. The id was copied first because the record is moved away.
      channels[id] = std::move(th);
      channelOrder.push_back(id);
      // A forum post and its starter message share one id.
      setMentions(addMessage(id, id, bot, in.content.value_or(""),
                             in.components.value_or(json::array()), in.flags),
                  in);
      json j = channelJson(channels[id]);
      // Event and reply part here: the event has `newly_created` and no message, the reply has the
      // starter message and no `newly_created`.
      json ev = j;
      ev["newly_created"] = true;
      events.emplace_back("THREAD_CREATE", ev);
      j["message"] = messageJson(messages[id], true);
      return jsonReply(201, j);
    }
    if (parent.st.type != wire::kChannelGuildText &&
        parent.st.type != wire::kChannelGuildAnnouncement) {
      return discordError(400, 50024, "Cannot execute action on this channel type");
    }
    th.st.type = wire::kChannelPublicThread;
    // A public thread is the default; a number given instead must be one of the thread kinds, so a
    // request cannot make an ordinary channel this way. A value that is not an integer is passed
    // over.
    if (auto t = body.find("type"); t != body.end() && t->is_number_integer()) {
      int type = *t;
      if (!isThread(type))
        return formError("type", "BASE_TYPE_CHOICES", "Value must be one of (10, 11, 12).");
      th.st.type = type;
    }
    std::string id = th.st.id;
    channels[id] = std::move(th);
    channelOrder.push_back(id);
    json ev = channelJson(channels[id]);
    ev["newly_created"] = true;
    events.emplace_back("THREAD_CREATE", ev);
    return jsonReply(201, channelJson(channels[id]));
  }

  Reply listMessages(const ChannelRec& ch, std::map<std::string, std::string>& query) {
    int limit = 50;
    if (auto it = query.find("limit"); it != query.end()) {
      const std::string& v = it->second;
      // The digits are checked and their number capped at four before std::stoi, so it can neither
      // throw on text nor overflow.
      if (v.empty() || v.size() > 4 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return formError("limit", "NUMBER_TYPE_COERCE", fmt::format("Value \"{}\" is not int.", v));
      }
      limit = std::stoi(v);
      if (limit < 1 || limit > 100) {
        return formError("limit", "NUMBER_TYPE_MAX", "int value should be between 1 and 100.");
      }
    }
    std::string before = query.count("before") ? query["before"] : "";
    std::string after = query.count("after") ? query["after"] : "";
    json out = json::array();
    std::vector<std::string> ids;
    // Walks from the newest message to the oldest. `before` and `after` are both exclusive, and
    // ephemeral messages are left out before the limit applies, so they do not take places in a
    // page.
    for (auto it = ch.messages.rbegin(); it != ch.messages.rend(); ++it) {
      const MessageRec& rec = messages.at(*it);
      if ((rec.st.flags & wire::kMessageFlagEphemeral) != 0) continue;
      if (!before.empty() && !idLess(*it, before)) continue;
      if (!after.empty() && !idLess(after, *it)) continue;
      ids.push_back(*it);
    }
    // "after" pages forwards: the oldest messages after the id, still given newest first.
    if (!after.empty() && before.empty() && ids.size() > static_cast<std::size_t>(limit)) {
      // With messages 1 to 5, after=1 and limit=2, `ids` is 5, 4, 3, 2 and only the last two stay:
      // 3 and 2. Cutting from the other end would return 5 and 4 and make a client that pages
      // forwards miss 2 and 3.
      ids.erase(ids.begin(), ids.end() - limit);
    }
    for (std::size_t i = 0; i < ids.size() && i < static_cast<std::size_t>(limit); ++i) {
      out.push_back(messageJson(messages.at(ids[i]), true));
    }
    return jsonReply(200, out);
  }

  Reply createMessage(ChannelRec& ch, const json& body) {
    // Forums get their own error code and so have to be tested before the general text check,
    // which would refuse them as well.
    if (isForum(ch.st.type))
      return discordError(400, 40058, "Cannot send a message in a forum channel");
    if (!textLike(ch.st.type)) {
      return discordError(400, 50008, "Cannot send messages in a non-text channel");
    }
    MessageInput in;
    if (auto bad = readMessageInput(body, in, kSuppressEmbeds | kSuppressNotifications, false))
      return *bad;
    if (isEmpty(in.content.value_or(""), in.components.value_or(json()), in.hasEmbeds)) {
      return emptyMessage();
    }
    // Stored first, then the pings are set on the stored record. No gateway event is queued for
    // the bot's own message; the reply is the only notice of it.
    auto& rec = addMessage(next(), ch.st.id, bot, in.content.value_or(""),
                           in.components.value_or(json::array()), in.flags);
    setMentions(rec, in);
    return jsonReply(200, messageJson(rec, true));
  }

  // Guilds.

  Reply guildRoute(const std::string& m, const std::vector<std::string>& seg, const json& body,
                   Events& events) {
    // There is a single guild, so another id is unknown whatever the rest of the path says.
    if (seg[1] != guildID) return discordError(404, 10004, "Unknown Guild");
    std::size_t n = seg.size();
    if (n == 2 && m == "GET") {
      return jsonReply(200, json{{"id", guildID},
                                 {"name", "fake guild"},
                                 {"owner_id", bot.id},
                                 {"roles", json::array()},
                                 {"emojis", json::array()},
                                 {"features", json::array()}});
    }
    if (n == 3 && seg[2] == "channels") {
      if (m == "GET") {
        json out = json::array();
        for (const auto& id : channelOrder) {
          const auto& c = channels.at(id);
          // Threads are left out, as they have a listing of their own, and DMs fail the comparison
          // because they carry no guild id.
          if (c.st.guild_id == guildID && !isThread(c.st.type)) out.push_back(channelJson(c));
        }
        return jsonReply(200, out);
      }
      if (m == "POST") return createGuildChannel(body, events);
      return methodNotAllowed();
    }
    if (n == 4 && seg[2] == "threads" && seg[3] == "active") {
      if (m != "GET") return methodNotAllowed();
      return activeThreads();
    }
    if (n == 4 && seg[2] == "members") {
      if (m != "GET") return methodNotAllowed();
      auto u = users.find(seg[3]);
      if (u == users.end() || !u->second.member) return discordError(404, 10007, "Unknown Member");
      return jsonReply(200, memberJson(u->second, false));
    }
    return notFound();
  }

  // No thread is ever archived here, so every thread is active. Newest first, as Discord orders
  // them; a member entry for each thread the bot is in (those it started).
  Reply activeThreads() const {
    std::vector<std::string> ids;
    for (const auto& [id, c] : channels) {
      if (c.st.guild_id == guildID && isThread(c.st.type)) ids.push_back(id);
    }
    // The arguments are swapped on purpose, which turns the ascending order of idLess() into
    // newest first.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return idLess(b, a); });
    json threads = json::array();
    json members = json::array();
    for (const auto& id : ids) {
      const ChannelRec& c = channels.at(id);
      threads.push_back(channelJson(c));
      if (c.st.owner_id == bot.id) {
        members.push_back(
            json{{"id", id}, {"user_id", bot.id}, {"join_timestamp", c.created}, {"flags", 1}});
      }
    }
    return jsonReply(200, json{{"threads", threads}, {"members", members}});
  }

  Reply createGuildChannel(const json& body, Events& events) {
    if (!body.is_object())
      return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    if (auto bad = checkName(body, true)) return *bad;
    int type = wire::kChannelGuildText;
    if (auto t = body.find("type"); t != body.end() && !t->is_null()) {
      if (!t->is_number_integer())
        return formError("type", "NUMBER_TYPE_COERCE", "Value is not int.");
      type = *t;
      if (type != wire::kChannelGuildText && type != wire::kChannelGuildCategory &&
          type != wire::kChannelGuildAnnouncement && !isForum(type)) {
        return formError("type", "BASE_TYPE_CHOICES", "Value must be one of (0, 4, 5, 15, 16).");
      }
    }
    std::string parent;
    if (auto p = body.find("parent_id"); p != body.end() && !p->is_null()) {
      // A parent that is not a string is treated like one that does not exist, so both end in the
      // same error. A category never gets a parent.
      auto pc = p->is_string() ? channels.find(*p) : channels.end();
      if (pc == channels.end() || pc->second.st.type != wire::kChannelGuildCategory ||
          type == wire::kChannelGuildCategory) {
        return formError("parent_id", "CHANNEL_PARENT_INVALID", "Invalid parent channel");
      }
      parent = *p;
    }
    std::vector<dc::ForumTag> tags;
    if (auto t = body.find("available_tags"); t != body.end() && t->is_array() && isForum(type)) {
      for (const auto& e : *t) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
          return formError("available_tags", "BASE_TYPE_REQUIRED", "This field is required");
        }
        dc::ForumTag tag;
        tag.id = next();
        tag.name = e["name"];
        if (e.contains("moderated") && e["moderated"].is_boolean()) tag.moderated = e["moderated"];
        if (e.contains("emoji_name") && e["emoji_name"].is_string())
          tag.emoji_name = e["emoji_name"];
        tags.push_back(std::move(tag));
      }
    }
    std::string id = addChannel(type, body["name"], parent, std::move(tags));
    // Overrides the position at the end that addChannel() gave. Other channels are not shifted, so
    // two may share a position.
    if (auto pos = body.find("position"); pos != body.end() && pos->is_number_integer()) {
      channels[id].st.position = *pos;
    }
    json j = channelJson(channels[id]);
    events.emplace_back("CHANNEL_CREATE", j);
    return jsonReply(201, j);
  }

  // Stores without checks and without an event: callers validate before and announce after. Tags
  // that already have an id keep it, which lets a test choose its own.
  std::string addChannel(int type, const std::string& name, const std::string& parent,
                         std::vector<dc::ForumTag> tags = {}) {
    ChannelRec rec;
    rec.st.id = next();
    rec.st.type = type;
    rec.st.guild_id = guildID;
    rec.st.name = name;
    rec.st.parent_id = parent;
    for (auto& t : tags) {
      if (t.id.empty()) t.id = next();
    }
    rec.st.available_tags = std::move(tags);
    rec.created = isoNow();
    // The new channel goes last: its position is the number of channels that have one, so after
    // three channels and some threads it is 3.
    int pos = 0;
    for (const auto& [id, c] : channels) {
      if (!isThread(c.st.type) && c.st.type != wire::kChannelDM) ++pos;
    }
    rec.st.position = pos;
    std::string id = rec.st.id;
    channels[id] = std::move(rec);
    channelOrder.push_back(id);
    return id;
  }

  // Interactions.

  bool expired(const InteractionRec& i) const {
    // Two limits in one: before the first answer the interaction dies at the deadline from the
    // options, and after it the token lives for kTokenLifetime, both measured from the injection.
    auto age = Clock::now() - i.created;
    if (!i.st.acknowledged && age > opts.interactionDeadline) return true;
    return age > kTokenLifetime;
  }

  Reply callback(const std::string& id, const std::string& token,
                 std::map<std::string, std::string>& query, const json& body) {
    auto it = interactions.find(id);
    // A wrong token gets the same answer as an unknown id.
    if (it == interactions.end() || it->second.st.token != token) return unknownInteraction();
    InteractionRec& in = it->second;
    // Notes the first attempt, even one refused further down; later attempts leave the time alone.
    if (in.st.callbackAt == Clock::time_point()) in.st.callbackAt = requestAt;
    // Tested before the deadline, so a second answer that comes late is reported as already
    // acknowledged and not as unknown.
    if (in.st.acknowledged) {
      return discordError(400, 40060, "Interaction has already been acknowledged.");
    }
    if (Clock::now() - in.created > opts.interactionDeadline) return unknownInteraction();
    if (!body.is_object())
      return formError("", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    auto t = body.find("type");
    if (t == body.end() || !t->is_number_integer()) {
      return formError("type", "BASE_TYPE_REQUIRED", "This field is required");
    }
    int type = *t;
    json data = body.contains("data") ? body["data"] : json();
    if (!data.is_null() && !data.is_object()) {
      return formError("data", "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
    }
    // Types 6 and 7 refer to the message with the pressed button, so they make sense only for a
    // component; for a command there is no such message.
    bool component = in.st.type == wire::kInteractionMessageComponent;
    std::string responseID;
    switch (type) {
      case wire::kCallbackChannelMessageWithSource: {
        MessageInput mi;
        if (data.is_null()) return emptyMessage();
        if (auto bad = readMessageInput(
                data, mi, wire::kMessageFlagEphemeral | kSuppressEmbeds | kSuppressNotifications,
                true)) {
          return *bad;
        }
        if (isEmpty(mi.content.value_or(""), mi.components.value_or(json()), mi.hasEmbeds)) {
          return emptyMessage();
        }
        auto& rec = addResponse(in, mi.content.value_or(""), mi.components.value_or(json::array()),
                                mi.flags);
        setMentions(rec, mi);
        in.originalID = rec.st.id;
        responseID = rec.st.id;
        break;
      }
      case wire::kCallbackDeferredChannelMessageWithSource: {
        int flags = 0;
        if (data.is_object() && data.contains("flags") && data["flags"].is_number_integer()) {
          // Only the ephemeral bit of a deferral is kept and the others are dropped quietly,
          // unlike in a full response, where unexpected flags are an error. The placeholder is
          // stored empty, with the loading bit set.
          flags = data["flags"].get<int>() & wire::kMessageFlagEphemeral;
        }
        auto& rec = addResponse(in, "", json::array(), flags | kLoadingFlag);
        in.originalID = rec.st.id;
        responseID = rec.st.id;
        break;
      }
      case wire::kCallbackDeferredUpdateMessage:
      case wire::kCallbackUpdateMessage: {
        if (!component) {
          return formError("type", "INTERACTION_RESPONSE_TYPE_INVALID",
                           "Interaction response type is not valid for this interaction");
        }
        // An update without data, or with an empty object, acknowledges the press and leaves the
        // message untouched. Calling editMessage() for it would mark the message as edited.
        if (type == wire::kCallbackUpdateMessage && data.is_object() && !data.empty()) {
          auto msg = messages.find(in.st.message_id);
          if (msg == messages.end()) return unknownMessage();
          if (auto bad = editMessage(msg->second, data, true)) return *bad;
        }
        // No new message is made, so the response is the pressed message itself and `originalID`
        // stays empty.
        responseID = in.st.message_id;
        break;
      }
      default:
        return formError("type", "BASE_TYPE_CHOICES", "Value must be one of (4, 5, 6, 7).");
    }
    // Reached only when the response was accepted. A refused one leaves the interaction open, so
    // the bot can answer again with a corrected body until the deadline.
    in.st.acknowledged = true;
    in.st.callback_type = type;
    in.st.callback_data = data;
    // The body describing the interaction and its message comes only on request; otherwise the
    // reply is an empty 204.
    if (query.count("with_response") && query["with_response"] == "true") {
      json r{
          {"interaction",
           {{"id", in.st.id},
            {"type", in.st.type},
            {"activity_instance_id", nullptr},
            {"response_message_id", responseID},
            {"response_message_loading", type == wire::kCallbackDeferredChannelMessageWithSource},
            {"response_message_ephemeral", false}}},
          {"resource", {{"type", type}}}};
      if (auto msg = messages.find(responseID); msg != messages.end()) {
        r["resource"]["message"] = messageJson(msg->second, true);
      }
      return jsonReply(200, r);
    }
    return noContent();
  }

  MessageRec& addResponse(const InteractionRec& in, const std::string& content,
                          const json& components, int flags) {
    // Used for responses and follow-ups alike. It ties the message to its interaction, which is
    // what makes messageJson() show the metadata and the special message type. Recording the id in
    // the interaction is up to the caller.
    auto& rec = addMessage(next(), in.st.channel_id, bot, content, components, flags);
    rec.st.interaction_id = in.st.id;
    rec.applicationID = bot.id;
    rec.interactionUser = in.st.user_id;
    rec.interactionType = in.st.type;
    rec.interactionName = in.st.name;
    rec.interactedMessageID = in.st.message_id;
    return rec;
  }

  Reply webhookRoute(const std::string& m, const std::vector<std::string>& seg, const json& body) {
    std::size_t n = seg.size();
    InteractionRec* in = nullptr;
    if (auto t = interactionByToken.find(seg[2]); t != interactionByToken.end())
      in = &interactions.at(t->second);
    // A foreign application id, an unknown token and an expired interaction give the same answer.
    // The token in the path is the only credential here, as Handle asks for no bot token on this
    // route.
    if (seg[1] != bot.id || in == nullptr || expired(*in)) return unknownWebhook();
    if (n == 3) {
      if (m != "POST") return methodNotAllowed();
      // A follow-up needs a first answer, deferred or not; before that the webhook is reported as
      // unknown.
      if (!in->st.acknowledged) return unknownWebhook();
      MessageInput mi;
      if (auto bad = readMessageInput(
              body, mi, wire::kMessageFlagEphemeral | kSuppressEmbeds | kSuppressNotifications,
              true)) {
        return *bad;
      }
      if (isEmpty(mi.content.value_or(""), mi.components.value_or(json()), mi.hasEmbeds)) {
        return emptyMessage();
      }
      auto& rec = addResponse(*in, mi.content.value_or(""), mi.components.value_or(json::array()),
                              mi.flags);
      setMentions(rec, mi);
      in->followupIDs.push_back(rec.st.id);
      // Only the first follow-up sets the time, so it measures how long the person waited for it.
      if (in->st.followupAt == Clock::time_point()) in->st.followupAt = requestAt;
      return jsonReply(200, messageJson(rec, true));
    }
    if (n != 5 || seg[3] != "messages") return notFound();
    std::string target;
    if (seg[4] == "@original") {
      if (!in->st.acknowledged) return unknownMessage();
      // After an update or a deferred update there is no message of the response's own, so
      // "@original" leads to the one whose button was pressed.
      target = in->originalID.empty() ? in->st.message_id : in->originalID;
    } else if (std::find(in->followupIDs.begin(), in->followupIDs.end(), seg[4]) !=
                   in->followupIDs.end() ||
               seg[4] == in->originalID) {
      // By id, only the response and the follow-ups of this very interaction can be reached.
      // Another id leaves `target` empty and ends as an unknown message, even if the message
      // exists.
      target = seg[4];
    }
    auto msg = messages.find(target);
    if (target.empty() || msg == messages.end()) return unknownMessage();
    if (m == "GET") return jsonReply(200, messageJson(msg->second, true));
    if (m == "PATCH") {
      if (auto bad = editMessage(msg->second, body, true)) return *bad;
      // Overwritten by each edit, so it holds the time of the latest one. Edits of follow-ups or
      // of the pressed message are not noted here.
      if (target == in->originalID) in->st.editedAt = requestAt;
      return jsonReply(200, messageJson(msg->second, true));
    }
    if (m == "DELETE") {
      removeMessage(target);
      if (target == in->originalID) in->originalID.clear();
      std::erase(in->followupIDs, target);
      return noContent();
    }
    return methodNotAllowed();
  }

  // Commands.

  Reply commandsRoute(const std::string& m, const std::vector<std::string>& seg, const json& body) {
    if (seg[1] != bot.id) return discordError(403, 50001, "Missing Access");
    std::size_t n = seg.size();
    std::string guild;
    // The index of the "commands" segment: 2 in applications/<id>/commands and 4 in
    // applications/<id>/guilds/<id>/commands. The checks below count from it, so both forms share
    // the same code.
    std::size_t at = 2;
    if (seg[2] == "guilds") {
      if (n < 5 || seg[4] != "commands") return notFound();
      if (seg[3] != guildID) return discordError(404, 10004, "Unknown Guild");
      guild = seg[3];
      at = 4;
    } else if (seg[2] != "commands") {
      return notFound();
    }
    if (n == at + 1) {
      if (m == "GET") {
        json out = json::array();
        for (const auto& c : commands) {
          if (c.guild == guild) out.push_back(c.j);
        }
        return jsonReply(200, out);
      }
      if (m == "POST") return createCommand(guild, body);
      return methodNotAllowed();
    }
    if (n != at + 2) return notFound();
    // The scope must match as well as the id: a guild's command is not found through the global
    // path, nor a global one through the guild's.
    auto it = std::find_if(commands.begin(), commands.end(), [&](const CommandRec& c) {
      return c.guild == guild && c.j["id"] == seg[at + 1];
    });
    if (it == commands.end()) return discordError(404, 10063, "Unknown application command");
    if (m == "GET") return jsonReply(200, it->j);
    if (m == "DELETE") {
      // Recorded before the erasure, which destroys the JSON it is read from; DeletedCommands()
      // reports from this list.
      deleted.push_back(wire::ReadCommand(it->j));
      commands.erase(it);
      return noContent();
    }
    return methodNotAllowed();
  }

  Reply createCommand(const std::string& guild, const json& body) {
    if (auto bad = checkCommand(body)) return *bad;
    int type =
        body.contains("type") && body["type"].is_number_integer() ? body["type"].get<int>() : 1;
    // The version is a fresh id each time, so replacing a command changes its version although its
    // id stays.
    json j{{"application_id", bot.id},
           {"version", next()},
           {"default_member_permissions", nullptr},
           {"type", type},
           {"name", body["name"]},
           {"description", body.value("description", "")},
           {"dm_permission", true},
           {"contexts", nullptr},
           {"integration_types", json::array({0})},
           {"nsfw", false}};
    if (body.contains("options") && body["options"].is_array()) j["options"] = body["options"];
    if (!guild.empty()) j["guild_id"] = guild;
    // Creating a command under a name already taken replaces it, keeping its id.
    for (auto& c : commands) {
      // Name, type and scope together identify a command, so a global and a guild command may
      // share a name. A replacement answers 200, a new command 201.
      if (c.guild == guild && c.j["name"] == j["name"] && c.j["type"] == j["type"]) {
        j["id"] = c.j["id"];
        c.j = j;
        return jsonReply(200, j);
      }
    }
    j["id"] = next();
    commands.push_back(CommandRec{j, guild});
    return jsonReply(201, j);
  }

  // GUILD_CREATE as the gateway sends it after READY: the guild with its channels and active
  // threads, whose channel objects carry no guild_id there.
  json guildCreate() const {
    // Called from the gateway's callback with `mu` held. DMs are skipped because they have no
    // guild id, and threads go into a list of their own and keep theirs.
    json chans = json::array();
    json threads = json::array();
    for (const auto& id : channelOrder) {
      const auto& c = channels.at(id);
      if (c.st.guild_id != guildID) continue;
      json j = channelJson(c);
      if (isThread(c.st.type)) {
        threads.push_back(std::move(j));
      } else {
        j.erase("guild_id");
        chans.push_back(std::move(j));
      }
    }
    return json{{"id", guildID},
                {"name", "fake guild"},
                {"owner_id", bot.id},
                {"unavailable", false},
                {"large", false},
                {"member_count", std::count_if(users.begin(), users.end(),
                                               [](const auto& u) { return u.second.member; })},
                {"joined_at", guildCreated},
                {"roles", json::array()},
                {"emojis", json::array()},
                {"features", json::array()},
                {"members", json::array()},
                {"voice_states", json::array()},
                {"presences", json::array()},
                {"stage_instances", json::array()},
                {"guild_scheduled_events", json::array()},
                {"channels", chans},
                {"threads", threads}};
  }

  // Injection helpers.

  json channelPartial(const ChannelRec& c) const {
    json j = channelJson(c);
    j.erase("last_message_id");
    return j;
  }

  // The options of an injected command, checked against its registration like a client does.
  std::optional<json> commandOptions(const std::string& name, const json& given) {
    // Gives the option list for the payload, or nothing when a real client could not have sent it;
    // InjectCommand then returns an empty id. Only global commands are considered.
    json out = json::array();
    const json* reg = nullptr;
    for (const auto& c : commands) {
      if (c.guild.empty() && c.j["name"] == name) reg = &c.j;
    }
    // An unregistered command is refused only if the options ask for it; otherwise its options go
    // through unchecked, with type 3 where none is given.
    if (reg == nullptr && opts.requireRegisteredCommands) return std::nullopt;
    auto regOption = [&](const std::string& on) -> const json* {
      if (reg == nullptr || !reg->contains("options")) return nullptr;
      for (const auto& o : (*reg)["options"]) {
        if (o["name"] == on) return &o;
      }
      return nullptr;
    };
    // Two ways to give options: an object of names and values, {"title": "x"}, whose types come
    // from the registration, or a list of complete option objects, where only a missing type is
    // filled in. Null means no options.
    if (given.is_object()) {
      for (const auto& [k, v] : given.items()) {
        const json* ro = regOption(k);
        out.push_back(json{{"name", k}, {"type", ro ? (*ro)["type"] : json(3)}, {"value", v}});
      }
    } else if (given.is_array()) {
      for (json o : given) {
        if (!o.is_object() || !o.contains("name") || !o["name"].is_string()) return std::nullopt;
        if (!o.contains("type")) {
          const json* ro = regOption(o["name"]);
          o["type"] = ro ? (*ro)["type"] : json(3);
        }
        out.push_back(o);
      }
    } else if (!given.is_null()) {
      return std::nullopt;
    }
    if (reg == nullptr) return out;
    for (const auto& o : out) {
      const json* ro = regOption(o["name"]);
      if (ro == nullptr) return std::nullopt;
      // Length and choices are checked for text options only; the length counts characters. Values
      // of other kinds are passed on without a check.
      if ((*ro)["type"] == wire::kOptionString) {
        if (!o.contains("value") || !o["value"].is_string()) return std::nullopt;
        std::size_t len = codePoints(o["value"].get_ref<const std::string&>());
        if (ro->contains("min_length") && len < (*ro)["min_length"].get<std::size_t>()) {
          return std::nullopt;
        }
        if (ro->contains("max_length") && len > (*ro)["max_length"].get<std::size_t>()) {
          return std::nullopt;
        }
        if (ro->contains("choices") && (*ro)["choices"].is_array() && !(*ro)["choices"].empty()) {
          bool ok = std::any_of((*ro)["choices"].begin(), (*ro)["choices"].end(),
                                [&](const json& ch) { return ch["value"] == o["value"]; });
          if (!ok) return std::nullopt;
        }
      }
    }
    if (reg->contains("options")) {
      for (const auto& ro : (*reg)["options"]) {
        // The loop above looked at what was given; this one looks for what is missing, which that
        // one cannot notice.
        if (!ro.value("required", false)) continue;
        bool present = std::any_of(out.begin(), out.end(),
                                   [&](const json& o) { return o["name"] == ro["name"]; });
        if (!present) return std::nullopt;
      }
    }
    return out;
  }

  void addInteraction(const InteractionRec& rec) {
    // Must happen before the payload is dispatched: the bot may answer at once, and its callback
    // would not find the interaction.
    interactions[rec.st.id] = rec;
    interactionByToken[rec.st.token] = rec.st.id;
  }

  // The common part of an injected interaction; empty id when the person cannot act there.
  std::optional<json> interactionBase(InteractionRec& rec, const std::string& channelID,
                                      const std::string& userID) {
    auto ch = channels.find(channelID);
    auto u = users.find(userID);
    if (ch == channels.end() || u == users.end()) return std::nullopt;
    bool dm = ch->second.st.type == wire::kChannelDM;
    // In a DM only its recipient can act, and in the guild only a current member. Nothing has been
    // changed at this point, so a refusal uses up no id.
    if (dm ? ch->second.st.recipient_id != userID : !u->second.member) return std::nullopt;
    rec.st.id = next();
    // The second id from next() plays the secret part, so two tokens are never equal.
    rec.st.token = base64url(fmt::format("interaction:{}:{}", rec.st.id, next()));
    rec.st.channel_id = channelID;
    rec.st.user_id = userID;
    // The deadline and the token lifetime start here, before the frame goes out, so delivery time
    // counts against the bot.
    rec.created = Clock::now();
    rec.st.injectedAt = rec.created;
    json j{{"id", rec.st.id},
           {"application_id", bot.id},
           {"token", rec.st.token},
           {"version", 1},
           {"channel_id", channelID},
           {"channel", channelPartial(ch->second)},
           {"app_permissions", "2248473465835073"},
           {"locale", "en-US"},
           {"entitlements", json::array()},
           {"attachment_size_limit", 10485760}};
    // A DM interaction names the person as `user`, one in the guild as `member` with the user
    // inside. A payload has one of the two, never both.
    if (dm) {
      j["user"] = userJson(u->second.user);
      j["context"] = 1;
      j["authorizing_integration_owners"] = json{{"0", guildID}};
    } else {
      j["guild_id"] = guildID;
      j["guild"] = json{{"id", guildID}, {"locale", "en-US"}, {"features", json::array()}};
      j["guild_locale"] = "en-US";
      j["member"] = memberJson(u->second, true);
      j["context"] = 0;
      j["authorizing_integration_owners"] = json{{"0", guildID}};
    }
    return j;
  }
};

FakeDiscord::FakeDiscord() : FakeDiscord(Options{}) {}

// The order matters: Impl makes the bot user and the guild, the gateway is built from them, and
// the HTTP handler is set last, when what it uses exists.
FakeDiscord::FakeDiscord(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  FakeGateway::Options g;
  g.token = impl_->opts.token;
  g.user = impl_->userJson(impl_->bot);
  g.applicationId = impl_->bot.id;
  g.heartbeatInterval = impl_->opts.heartbeatInterval;
  g.guildID = impl_->guildID;
  // Runs later, when the gateway wants the guild for a session, and locks `mu` itself; code that
  // holds `mu` must not make the gateway call it. The plain pointer is good as long as Impl lives,
  // and Impl owns the gateway.
  g.guildCreate = [impl = impl_.get()] {
    std::lock_guard lk(impl->mu);
    return impl->guildCreate();
  };
  impl_->gateway = std::make_unique<FakeGateway>(std::move(g));
  // The handler keeps `this`, so the object has to stay at the same address while the server runs.
  impl_->http.SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

FakeDiscord::~FakeDiscord() {
  // Held requests wait without a time limit, so they are let go before the server is stopped.
  ReleaseHeld();
  // No request may reach the state while it goes away.
  impl_->http.Stop();
}

void FakeDiscord::HoldNext(const std::string& method, const std::string& pathPrefix, bool applied,
                           int count) {
  std::lock_guard lk(impl_->mu);
  // Replaces an earlier hold together with its counters. With `applied` false a matching request
  // has no effect and its reply is dropped after the release; with true it takes effect at once
  // and only the reply is kept back.
  impl_->hold = Impl::Hold{method, pathPrefix, applied, count, 0, false};
}

bool FakeDiscord::WaitHeld(std::chrono::milliseconds timeout, int n) const {
  std::unique_lock lk(impl_->mu);
  // `held` counts the requests caught since HoldNext(), released or not, so this stays true after
  // a release. A time-out returns false.
  return impl_->holdCv.wait_for(lk, timeout, [&] { return impl_->hold.held >= n; });
}

void FakeDiscord::ReleaseHeld() {
  std::lock_guard lk(impl_->mu);
  // The hold stays armed: matching requests that come later are still counted, but find `released`
  // set and do not wait.
  impl_->hold.released = true;
  impl_->holdCv.notify_all();
}

std::string FakeDiscord::APIURL() const { return impl_->http.BaseURL() + "/api/v10"; }
std::string FakeDiscord::GatewayURL() const { return impl_->gateway->Url(); }
// The token, the guild id and the bot user are fixed once construction is done, so they are read
// without the lock.
const std::string& FakeDiscord::Token() const { return impl_->opts.token; }
dc::Snowflake FakeDiscord::GuildID() const { return impl_->guildID; }
dc::User FakeDiscord::BotUser() const { return impl_->bot; }
dc::Snowflake FakeDiscord::ApplicationID() const { return impl_->bot.id; }
FakeGateway& FakeDiscord::Gateway() { return *impl_->gateway; }
HttpServer& FakeDiscord::Http() { return impl_->http; }

Reply FakeDiscord::Handle(const RecordedRequest& req) {
  static constexpr std::string_view kPrefix = "/api/v10";
  std::string_view path = req.path;
  // A page outside the API that shows the counts of refused requests. It is answered before the
  // lock below, because Refused() takes the same mutex.
  if (path == "/fake/refused" && req.method == "GET") {
    RefusedCounts n = Refused();
    return jsonReply(200, json{{"total", n.total}, {"global", n.global}, {"route", n.route}});
  }
  // The prefix has to end at a slash or at the end of the path, so "/api/v10/users" passes and
  // "/api/v100" does not.
  if (!path.starts_with(kPrefix) || (path.size() > kPrefix.size() && path[kPrefix.size()] != '/')) {
    return notFound();
  }
  std::string rest(path.substr(kPrefix.size()));
  Impl::Events events;
  Reply reply;
  // Taken before the lock, so the time a request spends waiting for others is not hidden from the
  // measured answer times.
  auto readAt = Clock::now();
  bool holding = false;
  {
    std::unique_lock lk(impl_->mu);
    impl_->requestAt = readAt;
    Impl::Hold& h = impl_->hold;
    // Comes before faults, authorization and rate limits, so a held request is caught even if one
    // of those would turn it away.
    if (h.armed > 0 && (h.method.empty() || h.method == req.method) && rest.starts_with(h.prefix)) {
      --h.armed;
      ++h.held;
      impl_->holdCv.notify_all();
      if (!h.applied) {
        // The wait gives up the mutex, so other requests and the test go on meanwhile. The reply
        // is then dropped without running a handler: to the bot the connection broke before the
        // request had any effect.
        impl_->holdCv.wait(lk, [&] { return h.released; });
        Reply dropped;
        dropped.drop = true;
        return dropped;
      }
      // The effect and the events happen now; the wait for the release follows after the lock is
      // given up.
      holding = true;
    }
    bool matched = false;
    for (auto it = impl_->faults.begin(); it != impl_->faults.end(); ++it) {
      if ((it->method.empty() || it->method == req.method) && rest.starts_with(it->prefix)) {
        // Copied before the entry may be erased on the next line. The loop ends right after, so
        // the iterator that erasing invalidates is not used again. The request changes no other
        // state and needs no token.
        reply = it->reply;
        if (--it->count <= 0) impl_->faults.erase(it);
        // An injected 429 counts towards the total only; the separate global and route counts are
        // for refusals by the simulated limits.
        if (reply.status == 429) ++impl_->refused.total;
        matched = true;
        break;
      }
    }
    if (!matched) {
      auto seg = splitPath(rest);
      // These routes need no bot token: callbacks and webhooks carry the interaction's token in
      // the path, and GET /gateway is public. /gateway/bot does need it.
      bool open = !seg.empty() && (seg[0] == "interactions" || seg[0] == "webhooks" ||
                                   (seg[0] == "gateway" && seg.size() == 1));
      // Checked before the rate limits, so a request with a wrong token uses up none of them.
      if (!open && req.Header("Authorization") != "Bot " + impl_->opts.token) {
        reply = discordError(401, 0, "401: Unauthorized");
      } else if (platform::http::Headers limits;
                 auto refused = impl_->admit(req.method, seg, limits)) {
        reply = std::move(*refused);
      } else {
        try {
          reply = impl_->route(req, rest, events);
        } catch (const std::exception&) {
          // A request that ends in an exception announces nothing to the gateway.
          events.clear();
          reply = discordError(500, 0, "500: Internal Server Error");
        }
        // Each admitted request gets the bucket headers, also when its handler answered with an
        // error. The list is empty while limits are switched off.
        for (auto& h : limits) reply.headers.push_back(std::move(h));
      }
    }
  }
  // Sent with the mutex released and before the reply goes back, so the bot may see the event
  // before the answer to the call that caused it.
  impl_->dispatch(events);
  if (holding) {
    std::unique_lock lk(impl_->mu);
    impl_->holdCv.wait(lk, [&] { return impl_->hold.released; });
  }
  return reply;
}

dc::Snowflake FakeDiscord::AddMember(dc::Snowflake userID, const std::string& username) {
  std::lock_guard lk(impl_->mu);
  // An empty id asks for a new one. A known id is updated in place: it gets the new name and
  // counts as a member again, which brings back a person removed earlier.
  if (userID.empty()) userID = impl_->next();
  auto& u = impl_->users[userID];
  u.user = dc::User{userID, username, false};
  u.member = true;
  u.joined = isoNow();
  return userID;
}

void FakeDiscord::RemoveMember(const dc::Snowflake& userID) {
  std::lock_guard lk(impl_->mu);
  // The record stays, so messages already written keep their author; only acting, being pinged and
  // being read as a member stop.
  if (auto it = impl_->users.find(userID); it != impl_->users.end()) it->second.member = false;
}

dc::Snowflake FakeDiscord::AddCategory(const std::string& name) {
  return AddChannelOfType(wire::kChannelGuildCategory, name, "", {});
}

dc::Snowflake FakeDiscord::AddTextChannel(const std::string& name, const dc::Snowflake& parent) {
  return AddChannelOfType(wire::kChannelGuildText, name, parent, {});
}

dc::Snowflake FakeDiscord::AddForum(const std::string& name, std::vector<dc::ForumTag> tags,
                                    const dc::Snowflake& parent) {
  return AddChannelOfType(wire::kChannelGuildForum, name, parent, std::move(tags));
}

dc::Snowflake FakeDiscord::AddChannelOfType(int type, const std::string& name,
                                            const dc::Snowflake& parent,
                                            std::vector<dc::ForumTag> tags) {
  std::string id;
  json ev;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->addChannel(type, name, parent, std::move(tags));
    // The JSON is made under the lock and sent after it, so the event shows the channel as it was
    // created.
    ev = impl_->channelJson(impl_->channels.at(id));
  }
  impl_->dispatch({{"CHANNEL_CREATE", ev}});
  return id;
}

dc::Snowflake FakeDiscord::AddDM(const dc::Snowflake& userID) {
  std::lock_guard lk(impl_->mu);
  // Sends no event, and each call makes another channel, even for the same person. The recipient
  // is what later decides who may write and act in it.
  ChannelRec rec;
  rec.st.id = impl_->next();
  rec.st.type = wire::kChannelDM;
  rec.st.recipient_id = userID;
  rec.created = isoNow();
  std::string id = rec.st.id;
  impl_->channels[id] = std::move(rec);
  impl_->channelOrder.push_back(id);
  return id;
}

dc::Snowflake FakeDiscord::InjectCommand(const dc::Snowflake& channelID,
                                         const dc::Snowflake& userID, const std::string& name,
                                         const nlohmann::json& options) {
  json payload;
  InteractionRec rec;
  {
    std::lock_guard lk(impl_->mu);
    // Options first, then channel and person; either refusal returns an empty id before anything
    // is stored or sent.
    auto opts = impl_->commandOptions(name, options);
    if (!opts) return "";
    auto base = impl_->interactionBase(rec, channelID, userID);
    if (!base) return "";
    std::string cmdID;
    for (const auto& c : impl_->commands) {
      if (c.guild.empty() && c.j["name"] == name) cmdID = c.j["id"];
    }
    // An unregistered command that was let through still needs an id in its payload, so it gets a
    // new one.
    if (cmdID.empty()) cmdID = impl_->next();
    rec.st.type = wire::kInteractionApplicationCommand;
    rec.st.name = name;
    payload = std::move(*base);
    payload["type"] = wire::kInteractionApplicationCommand;
    payload["data"] = json{{"id", cmdID}, {"name", name}, {"type", 1}};
    if (!opts->empty()) payload["data"]["options"] = *opts;
    impl_->addInteraction(rec);
  }
  // Outside the lock, as dispatchInteraction() requires. `rec` is a copy of what was stored, so
  // its id is read without touching the shared map.
  impl_->dispatchInteraction(rec.st.id, payload);
  return rec.st.id;
}

dc::Snowflake FakeDiscord::InjectComponent(const dc::Snowflake& channelID,
                                           const dc::Snowflake& messageID,
                                           const dc::Snowflake& userID,
                                           const std::string& customID) {
  json payload;
  InteractionRec rec;
  {
    std::lock_guard lk(impl_->mu);
    auto msg = impl_->messages.find(messageID);
    // The message must exist and be in the given channel, as a person could not press a button
    // elsewhere.
    if (msg == impl_->messages.end() || msg->second.st.channel_id != channelID) return "";
    bool pressable = false;
    for (const auto& row : msg->second.st.components) {
      for (const auto& b : row.components) {
        // The button must be on the message as it is now and enabled: after an edit that removes
        // or disables it, a press is refused with an empty id.
        if (b.custom_id == customID && !b.disabled) pressable = true;
      }
    }
    if (!pressable) return "";
    auto base = impl_->interactionBase(rec, channelID, userID);
    if (!base) return "";
    rec.st.type = wire::kInteractionMessageComponent;
    rec.st.custom_id = customID;
    rec.st.message_id = messageID;
    payload = std::move(*base);
    payload["type"] = wire::kInteractionMessageComponent;
    payload["data"] = json{{"custom_id", customID}, {"component_type", wire::kComponentButton}};
    // Passed as not read by the bot, so the payload carries the full text of the message even
    // without the content intent.
    payload["message"] = impl_->messageJson(msg->second, false);
    impl_->addInteraction(rec);
  }
  impl_->dispatchInteraction(rec.st.id, payload);
  return rec.st.id;
}

dc::Snowflake FakeDiscord::UserPost(const dc::Snowflake& forumID, const dc::Snowflake& authorID,
                                    const std::string& title, const std::string& content,
                                    const std::vector<dc::Snowflake>& appliedTags) {
  json ev;
  std::string id;
  {
    std::lock_guard lk(impl_->mu);
    auto forum = impl_->channels.find(forumID);
    auto u = impl_->users.find(authorID);
    // The limits a client would enforce: a title of 1 to 100 characters, some content, at most
    // five tags and an author who is a member. A refusal gives an empty id and changes nothing.
    if (forum == impl_->channels.end() || !isForum(forum->second.st.type) ||
        u == impl_->users.end() || !u->second.member || title.empty() || codePoints(title) > 100 ||
        content.empty() || appliedTags.size() > 5) {
      return "";
    }
    for (const auto& t : appliedTags) {
      const auto& tags = forum->second.st.available_tags;
      if (std::none_of(tags.begin(), tags.end(), [&](const auto& ft) { return ft.id == t; })) {
        return "";
      }
    }
    ChannelRec th;
    th.st.id = id = impl_->next();
    th.st.type = wire::kChannelPublicThread;
    th.st.guild_id = impl_->guildID;
    th.st.name = title;
    th.st.parent_id = forumID;
    // The author owns the post, so activeThreads() lists the thread without a member entry for the
    // bot.
    th.st.owner_id = authorID;
    th.st.applied_tags = appliedTags;
    th.created = isoNow();
    impl_->channels[id] = std::move(th);
    impl_->channelOrder.push_back(id);
    auto& rec = impl_->addMessage(id, id, u->second.user, content, json::array(), 0);
    // A person's message has no allowed_mentions, so the defaults for ordinary messages apply:
    // users, roles and @everyone all may ping.
    rec.st.pings = impl_->pingsOf(content, defaultMentions(false));
    ev = impl_->channelJson(impl_->channels[id]);
    ev["newly_created"] = true;
  }
  impl_->dispatch({{"THREAD_CREATE", ev}});
  return id;
}

dc::Snowflake FakeDiscord::UserMessage(const dc::Snowflake& channelID,
                                       const dc::Snowflake& authorID, const std::string& content) {
  // No gateway event follows; the bot finds the message only by reading the channel. Threads and
  // DMs are accepted, forums are not, since they need UserPost().
  std::lock_guard lk(impl_->mu);
  auto ch = impl_->channels.find(channelID);
  auto u = impl_->users.find(authorID);
  if (ch == impl_->channels.end() || !textLike(ch->second.st.type) || u == impl_->users.end() ||
      content.empty()) {
    return "";
  }
  bool dm = ch->second.st.type == wire::kChannelDM;
  if (dm ? ch->second.st.recipient_id != authorID : !u->second.member) return "";
  auto& rec =
      impl_->addMessage(impl_->next(), channelID, u->second.user, content, json::array(), 0);
  rec.st.pings = impl_->pingsOf(content, defaultMentions(false));
  return rec.st.id;
}

void FakeDiscord::FailNext(const std::string& method, const std::string& pathPrefix, int status,
                           std::string body, int count) {
  std::lock_guard lk(impl_->mu);
  // Queued behind earlier faults. The prefix leaves out "/api/v10", and an empty method matches
  // each one.
  impl_->faults.push_back(Fault{method, pathPrefix, Reply::Json(status, std::move(body)), count});
}

namespace {
Reply rateLimited(double retryAfter, bool global) {
  json body{
      {"message", "You are being rate limited."}, {"retry_after", retryAfter}, {"global", global}};
  Reply r = jsonReply(429, body);
  // Whole seconds, rounded up, while the body keeps the exact value: 0.3 gives "1" here and 0.3 in
  // `retry_after`.
  r.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retryAfter))));
  if (global) {
    r.headers.emplace_back("X-RateLimit-Global", "true");
    r.headers.emplace_back("X-RateLimit-Scope", "global");
  } else {
    r.headers.emplace_back("X-RateLimit-Limit", "5");
    r.headers.emplace_back("X-RateLimit-Remaining", "0");
    r.headers.emplace_back("X-RateLimit-Reset-After", fmt::format("{:.3f}", retryAfter));
    r.headers.emplace_back("X-RateLimit-Bucket", "fakebucket");
    r.headers.emplace_back("X-RateLimit-Scope", "user");
  }
  return r;
}
}  // namespace

void FakeDiscord::RateLimitNext(const std::string& pathPrefix, double retryAfterSeconds,
                                int count) {
  std::lock_guard lk(impl_->mu);
  // Applies to requests of each method under the prefix, and leaves the windows of the simulated
  // limits alone.
  impl_->faults.push_back(Fault{"", pathPrefix, rateLimited(retryAfterSeconds, false), count});
}

void FakeDiscord::GlobalRateLimitNext(double retryAfterSeconds, int count) {
  std::lock_guard lk(impl_->mu);
  // With an empty method and prefix, the next `count` API requests get this reply, whatever they
  // ask for, unless an older fault matches first.
  impl_->faults.push_back(Fault{"", "", rateLimited(retryAfterSeconds, true), count});
}

void FakeDiscord::SetRateLimits(RateLimitOptions limits) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.rateLimits = std::move(limits);
  // The history goes with the old limits, so the new ones start with full budgets at once. The
  // counts of refused requests are kept.
  impl_->globalSeen.clear();
  impl_->windows.clear();
}

RefusedCounts FakeDiscord::Refused() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refused;
}

std::optional<ChannelState> FakeDiscord::Channel(const dc::Snowflake& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->channels.find(id);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second.st;
}

std::vector<ChannelState> FakeDiscord::ChannelsByName(const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  std::vector<ChannelState> out;
  for (const auto& id : impl_->channelOrder) {
    const auto& c = impl_->channels.at(id);
    if (c.st.name == name) out.push_back(c.st);
  }
  return out;
}

std::vector<ChannelState> FakeDiscord::Channels() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ChannelState> out;
  for (const auto& id : impl_->channelOrder) out.push_back(impl_->channels.at(id).st);
  return out;
}

std::vector<MessageState> FakeDiscord::Messages(const dc::Snowflake& channelID) const {
  // Oldest first and including ephemeral messages, which the REST listing hides. An unknown
  // channel gives an empty list.
  std::lock_guard lk(impl_->mu);
  std::vector<MessageState> out;
  auto it = impl_->channels.find(channelID);
  if (it == impl_->channels.end()) return out;
  for (const auto& id : it->second.messages) out.push_back(impl_->messages.at(id).st);
  return out;
}

std::optional<MessageState> FakeDiscord::Message(const dc::Snowflake& channelID,
                                                 const dc::Snowflake& messageID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->messages.find(messageID);
  // The channel has to match too, so a message is not found through another channel's id.
  if (it == impl_->messages.end() || it->second.st.channel_id != channelID) return std::nullopt;
  return it->second.st;
}

std::optional<InteractionState> FakeDiscord::Interaction(const dc::Snowflake& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->interactions.find(id);
  if (it == impl_->interactions.end()) return std::nullopt;
  InteractionState st = it->second.st;
  // The messages are looked up at the moment of the call, so the copy shows their latest edits. A
  // deleted response or follow-up is simply missing from the result.
  if (auto m = impl_->messages.find(it->second.originalID); m != impl_->messages.end()) {
    st.original = m->second.st;
  }
  for (const auto& f : it->second.followupIDs) {
    if (auto m = impl_->messages.find(f); m != impl_->messages.end()) {
      st.followups.push_back(m->second.st);
    }
  }
  return st;
}

std::vector<dc::ApplicationCommand> FakeDiscord::Commands() const {
  std::lock_guard lk(impl_->mu);
  std::vector<dc::ApplicationCommand> out;
  for (const auto& c : impl_->commands) {
    // Only global commands are reported; those registered for the guild are left out.
    if (!c.guild.empty()) continue;
    out.push_back(wire::ReadCommand(c.j));
  }
  return out;
}

std::vector<dc::ApplicationCommand> FakeDiscord::DeletedCommands() const {
  std::lock_guard lk(impl_->mu);
  return impl_->deleted;
}

std::vector<RecordedRequest> FakeDiscord::Requests() const { return impl_->http.Requests(); }

}  // namespace teambridge::fakes::discord
