// The task message: the one Discord message of a task that carries its Start and Close buttons,
// in the three forms it takes. One definition shared by InitTask and the Discord front end.
//
// Thread safety: pure functions returning fresh values.
// Failure: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/models.hpp"
#include "platform/core/error.hpp"
#include "platform/discord/rest.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::controller {

// Custom ids of the buttons; the router dispatches presses under these names.
inline constexpr const char* kTaskStartID = "task_start";
inline constexpr const char* kTaskCloseID = "task_close";

// Variant A, the starter message of a thread filed by InitTask: the new-state text of `t`, an
// enabled Start and a disabled Close, both without emoji.
platform::discord::MessageSend TaskMessageA(const domain::Task& t);
std::vector<platform::discord::ActionRow> VariantAComponents();

// Variant B, posted by the forum listener: Start with 🚀, disabled Close with 🍀.
std::vector<platform::discord::ActionRow> VariantBComponents();

// Variant C, replacing A or B after a press: Close alone, with 🍀.
std::vector<platform::discord::ActionRow> VariantCComponents(bool closeDisabled);

// Discord's limits for what a task puts there, in characters (code points) as Discord counts.
inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kMaxThreadNameChars = 100;

// Characters of `s`, which is UTF-8.
std::size_t Chars(std::string_view s);

// The name of the thread InitTask starts for a task.
std::string ThreadName(int32_t id, const std::string& creator);

// Characters a description may have so that variant A still fits one message, whatever time the
// task gets stored at.
std::size_t DescriptionRoomA();

// Why Discord would refuse the thread InitTask starts for `t` (its description or its thread
// name is too long), checked before anything is stored; nullopt when it fits.
MaybeError CheckTaskPostA(const domain::Task& t);

}  // namespace teambridge::controller
