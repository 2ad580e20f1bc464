// The task message: the one message of a task in the forum that carries its Start and Close
// buttons, in the three forms it takes, and the limits of what a task may put there. The buttons
// are values of the controller's; the forum's implementation draws them.
//
// Thread safety: pure functions returning fresh values.
// Failure: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/models.hpp"
#include "platform/core/error.hpp"

namespace teambridge::controller {

// What a press on the button asks for.
enum class TaskAction { kStart, kClose };

struct TaskButton {
  TaskAction Action = TaskAction::kStart;
  bool Emoji = false;  // drawn with the action's emoji
  bool Disabled = false;
};

// One row of buttons, in order.
using TaskButtons = std::vector<TaskButton>;

// Variant A, the starter message of a thread filed by InitTask: an enabled Start and a disabled
// Close, both without emoji.
TaskButtons VariantAButtons();

// Variant B, posted by the forum listener: Start with its emoji, disabled Close with its emoji.
TaskButtons VariantBButtons();

// Variant C, replacing A or B after a press: Close alone, with its emoji.
TaskButtons VariantCButtons(bool closeDisabled);

// The forum's limits for what a task puts there, in characters (code points).
inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kMaxThreadNameChars = 100;

// Characters of `s`, which is UTF-8.
std::size_t Chars(std::string_view s);

// The name of a task's thread.
std::string ThreadName(int32_t id, const std::string& creator);

// Characters a description may have so that variant A still fits one message, whatever time the
// task gets stored at.
std::size_t DescriptionRoomA();

// A description longer than the room variant A leaves it, in characters.
struct Overflow {
  std::size_t Chars = 0;
  std::size_t Room = 0;
};

// Why the forum would refuse the thread InitTask starts for `t`: its description or its thread
// name is too long. `Description` is set when the description is what does not fit.
struct PostRefusal {
  Error Err;
  std::optional<Overflow> Description;
};

// The one length check of a task from outside the forum, made before anything is stored;
// nullopt when it fits.
[[nodiscard]] std::optional<PostRefusal> CheckTaskPostA(const domain::Task& t);

}  // namespace teambridge::controller
