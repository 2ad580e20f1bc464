#include "internal/controller/task_message.hpp"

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

}  // namespace teambridge::controller
