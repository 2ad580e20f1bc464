/*
 * Reads message components and application commands from JSON into the typed structs. The small
 * helpers look up one key each and fall back to a default when it is missing or of another type,
 * so a malformed field leaves its struct usable instead of throwing. The two public readers walk
 * the arrays in order and build on those helpers.
 */
#include "sandbox/fakes/discord/wire.hpp"

#include <string>

namespace teambridge::fakes::discord::wire {
namespace {

using nlohmann::json;
namespace dc = platform::discord;

// A null or a number counts as missing: an id sent as 5 instead of "5" reads as empty.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A float such as 2.0 is not an integer here and gives the fallback.
int integer(const json& j, const char* key, int otherwise) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : otherwise;
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Items of the array under `key` that are objects; none when there is no such array.
std::vector<json> objects(const json& j, const char* key) {
  std::vector<json> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

dc::Button button(const json& b) {
  dc::Button out;
  out.style = integer(b, "style", 0);
  out.label = text(b, "label");
  out.custom_id = text(b, "custom_id");
  out.disabled = flag(b, "disabled");
  if (auto e = b.find("emoji"); e != b.end() && e->is_object()) {
    out.emoji = dc::Emoji{text(*e, "name"), text(*e, "id")};
  }
  return out;
}

dc::ApplicationCommandOption option(const json& o) {
  dc::ApplicationCommandOption out;
  out.type = integer(o, "type", 0);
  out.name = text(o, "name");
  out.description = text(o, "description");
  out.required = flag(o, "required");
  // Left at the struct's default when absent, so no limit is made up.
  if (auto m = o.find("min_length"); m != o.end() && m->is_number_integer()) {
    out.min_length = m->get<int>();
  }
  for (const auto& c : objects(o, "choices")) {
    // The value stays JSON because a choice may hold a string or a number; null when absent.
    out.choices.push_back({text(c, "name"), c.value("value", json())});
  }
  return out;
}

}  // namespace

std::vector<dc::ActionRow> ReadComponents(const json& components) {
  std::vector<dc::ActionRow> rows;
  if (!components.is_array()) return rows;
  for (const auto& r : components) {
    if (!r.is_object() || integer(r, "type", 0) != kComponentActionRow) continue;
    dc::ActionRow row;
    for (const auto& b : objects(r, "components")) {
      // Other component types are skipped, yet their row is kept, so a row without buttons comes
      // out empty and later rows keep their order.
      if (integer(b, "type", 0) == kComponentButton) row.components.push_back(button(b));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

dc::ApplicationCommand ReadCommand(const json& command) {
  dc::ApplicationCommand out;
  // Anything but an object gives a command with empty fields.
  if (!command.is_object()) return out;
  out.id = text(command, "id");
  out.application_id = text(command, "application_id");
  out.name = text(command, "name");
  out.description = text(command, "description");
  for (const auto& o : objects(command, "options")) out.options.push_back(option(o));
  return out;
}

}  // namespace teambridge::fakes::discord::wire
