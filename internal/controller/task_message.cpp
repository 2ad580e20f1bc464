#include "internal/controller/task_message.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>

namespace teambridge::controller {

namespace discord = platform::discord;

namespace {

discord::Button startButton(std::optional<discord::Emoji> emoji) {
  return discord::Button{.style = discord::kButtonSuccess,
                         .label = "Start",
                         .emoji = std::move(emoji),
                         .custom_id = kTaskStartID,
                         .disabled = false};
}

discord::Button closeButton(std::optional<discord::Emoji> emoji, bool disabled) {
  return discord::Button{.style = discord::kButtonDanger,
                         .label = "Close",
                         .emoji = std::move(emoji),
                         .custom_id = kTaskCloseID,
                         .disabled = disabled};
}

discord::Emoji unicode(const char* name) { return discord::Emoji{.name = name, .id = {}}; }

}  // namespace

std::vector<discord::ActionRow> VariantAComponents() {
  return {discord::ActionRow{{startButton(std::nullopt), closeButton(std::nullopt, true)}}};
}

discord::MessageSend TaskMessageA(const domain::Task& t) {
  return discord::MessageSend{.content = t.DiscordMessage(domain::NewTaskState()),
                              .components = VariantAComponents()};
}

std::vector<discord::ActionRow> VariantBComponents() {
  return {discord::ActionRow{{startButton(unicode("🚀")), closeButton(unicode("🍀"), true)}}};
}

std::vector<discord::ActionRow> VariantCComponents(bool closeDisabled) {
  return {discord::ActionRow{{closeButton(unicode("🍀"), closeDisabled)}}};
}

std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts a character
  }
  return n;
}

std::string ThreadName(int32_t id, const std::string& creator) {
  return fmt::format("Task ID: {}, by {}", id, creator);
}

std::size_t DescriptionRoomA() {
  // The widest time text: now, with all six digits of a fraction.
  domain::Task probe;
  probe.CreatedAt =
      std::chrono::floor<std::chrono::seconds>(platform::Now()) + std::chrono::microseconds(999999);
  const std::size_t frame = Chars(probe.DiscordMessage(domain::NewTaskState()));
  return frame < kMaxMessageChars ? kMaxMessageChars - frame : 0;
}

MaybeError CheckTaskPostA(const domain::Task& t) {
  if (std::size_t n = Chars(t.Description), room = DescriptionRoomA(); n > room) {
    return Errorf("the task text has {} characters, a Discord post holds at most {}", n, room);
  }
  const std::size_t name = Chars(ThreadName(std::numeric_limits<int32_t>::max(), t.Creator));
  if (name > kMaxThreadNameChars) {
    return Errorf("the task's thread name would have {} characters, Discord takes at most {}", name,
                  kMaxThreadNameChars);
  }
  return std::nullopt;
}

}  // namespace teambridge::controller
