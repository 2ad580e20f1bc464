// The fake's own reading of Discord's schema, taken from Discord's documentation and kept apart
// from the bot's encoders and decoders on purpose: a fault shared by the bot's writer and reader
// must not pass here. The numbers are the wire values; the readers turn JSON that the fake has
// already checked (or made itself) into the records the tests look at, and never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/discord/types.hpp"

namespace teambridge::fakes::discord::wire {

// Channel types.
inline constexpr int kChannelGuildText = 0;
inline constexpr int kChannelDM = 1;
inline constexpr int kChannelGroupDM = 3;
inline constexpr int kChannelGuildCategory = 4;
inline constexpr int kChannelGuildAnnouncement = 5;
inline constexpr int kChannelAnnouncementThread = 10;
inline constexpr int kChannelPublicThread = 11;
inline constexpr int kChannelPrivateThread = 12;
inline constexpr int kChannelGuildForum = 15;
inline constexpr int kChannelGuildMedia = 16;

// Interaction types.
inline constexpr int kInteractionApplicationCommand = 2;
inline constexpr int kInteractionMessageComponent = 3;

// Interaction callback types.
inline constexpr int kCallbackChannelMessageWithSource = 4;
inline constexpr int kCallbackDeferredChannelMessageWithSource = 5;
inline constexpr int kCallbackDeferredUpdateMessage = 6;
inline constexpr int kCallbackUpdateMessage = 7;

// Component types and the button style that carries a url instead of a custom_id.
inline constexpr int kComponentActionRow = 1;
inline constexpr int kComponentButton = 2;
inline constexpr int kButtonLink = 5;

// Application command option types.
inline constexpr int kOptionString = 3;

// Message flags.
inline constexpr int kMessageFlagEphemeral = 1 << 6;

// The action rows of buttons in a message's `components`; other components are left out.
std::vector<platform::discord::ActionRow> ReadComponents(const nlohmann::json& components);

// An application command object as Discord returns it.
platform::discord::ApplicationCommand ReadCommand(const nlohmann::json& command);

}  // namespace teambridge::fakes::discord::wire
