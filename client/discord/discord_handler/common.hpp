// Answer helpers shared by the Discord handlers: the refusal of direct messages, the public
// follow-up of a result, and the state tag of a task thread.
//
// Thread safety: free functions without state; safe from any event task.
// Failure: none throws; respondWithReject and defaultFollowUp log and report nothing to the caller,
// setFlag returns the first failing call's error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "client/discord/discord_router/router.hpp"
#include "platform/core/error.hpp"
#include "platform/discord/rest.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::client::discord::discord_handler {

inline constexpr const char* kRejectPM = "Yo, fella! I'm not working in private!";

// Tells the user that the bot does not work in direct messages: a fresh reply, or an edit of the
// working notice when the interaction was answered already.
void respondWithReject(discord_router::Session& s, const discord_router::InteractionCreate& i);

// Posts `answer` as a public follow-up; a failure is logged, not returned.
void defaultFollowUp(const std::string& answer, discord_router::Session& s,
                     const discord_router::InteractionCreate& i);

// Makes the forum tag named like `tag` the only applied tag of the interaction's thread. The id
// applied is the one the forum has now; a name the forum lacks changes nothing.
MaybeError setFlag(discord_router::Session& s, const discord_router::InteractionCreate& i,
                   const platform::discord::ForumTag& tag);

// The channel as the session's state knows it, else as REST reads it (a direct message, or a
// channel the gateway has not announced yet).
Result<platform::discord::Channel> channelOf(discord_router::Session& s,
                                             const platform::discord::Snowflake& id);

// The ephemeral working notice, type 4 with flags 64.
platform::discord::InteractionResponse workingNotice();

// The acknowledgement of a task button press: a deferred update, type 6.
platform::discord::InteractionResponse taskPressAck();

// Posts `content` as a public follow-up and returns Discord's answer. A failure answered so (by
// its wording) is logged at warning level too, with the command, channel and user.
Result<platform::discord::Message> followUp(discord_router::Session& s,
                                            const discord_router::InteractionCreate& i,
                                            const std::string& content);

// The warning line of a failure answered to a user: `what`, then the command (or button), the
// channel id, the user id and the answer. For handlers that answer in another way.
void logAnswered(std::string_view what, const discord_router::InteractionCreate& i,
                 std::string_view answer, std::string_view cause = {});

// The command's top-level options by name.
std::map<std::string, const platform::discord::InteractionOption*> optionMap(
    const discord_router::InteractionCreate& i);

}  // namespace teambridge::client::discord::discord_handler
