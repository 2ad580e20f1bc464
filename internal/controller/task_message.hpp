// The task message: the one Discord message of a task that carries its Start and Close buttons,
// in the three forms it takes. One definition shared by InitTask and the Discord front end.
//
// Thread safety: pure functions returning fresh values.
// Failure: none.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/models.hpp"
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

}  // namespace teambridge::controller
