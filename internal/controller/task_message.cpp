/*
 * Builds the button rows of task messages and checks, before a task is stored, that its text and
 * thread name fit the forum's limits. The id and the storing time are unknown at that point, so
 * both are taken at their widest: DescriptionRoomA renders an empty task to measure the frame, and
 * CheckTaskPostA names the thread with the largest id.
 */
#include "internal/controller/task_message.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace teambridge::controller {

TaskButtons VariantAButtons() {
  return {{TaskAction::kStart, false, false}, {TaskAction::kClose, false, true}};
}

TaskButtons VariantBButtons() {
  return {{TaskAction::kStart, true, false}, {TaskAction::kClose, true, true}};
}

TaskButtons VariantCButtons(bool closeDisabled) {
  return {{TaskAction::kClose, true, closeDisabled}};
}

// The bytes 0xC3 0xA9 of "é" count as one, since 0xA9 & 0xC0 is 0x80.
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
  // The sizes are unsigned: without the comparison, a frame over the limit would wrap to a huge
  // room.
  return frame < kMaxMessageChars ? kMaxMessageChars - frame : 0;
}

std::optional<PostRefusal> CheckTaskPostA(const domain::Task& t) {
  if (std::size_t n = Chars(t.Description), room = DescriptionRoomA(); n > room) {
    return PostRefusal{
        Errorf("the task text has {} characters, a Discord post holds at most {}", n, room),
        Overflow{n, room}};
  }
  // With the id 2147483647 the fixed part takes 24 characters, which leaves the creator 76 of the
  // 100.
  const std::size_t name = Chars(ThreadName(std::numeric_limits<int32_t>::max(), t.Creator));
  if (name > kMaxThreadNameChars) {
    return PostRefusal{
        Errorf("the task's thread name would have {} characters, Discord takes at most {}", name,
               kMaxThreadNameChars),
        std::nullopt};
  }
  return std::nullopt;
}

}  // namespace teambridge::controller
