/*
 * Builds the shared handler, guards its tag list and wraps command handlers with the checks that
 * run before them. A command wrapped by WithInitialResponse has its working notice sent before the
 * inner function runs, unless the session has already answered with what FirstAnswer chose.
 * RejectPM then lets the call through only for a channel it could read and that is no direct
 * message. Ping shows the last step, replacing the notice with the real reply.
 */
#include "client/discord/discord_handler/discord_handler.hpp"

#include <fmt/format.h>

#include "client/discord/discord_handler/common.hpp"
#include "client/discord/task_forum.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

// `conf` is kept by reference and must outlive the handler, while the web URL is copied now and
// does not follow later changes. Both tag pointers are made non-null here, because other methods
// dereference them without a check.
Handler::Handler(std::shared_ptr<controller::WorkflowController> controller,
                 domain::DiscordConfig& conf, std::shared_ptr<adapters::IDummyTelegram> tg,
                 std::shared_ptr<const TagMap> stateTags)
    : controller(std::move(controller)),
      conf(conf),
      telegramDummyClient(std::move(tg)),
      stateTags(stateTags ? std::move(stateTags) : std::make_shared<const TagMap>()),
      tags(std::make_shared<const std::vector<ForumTag>>()),
      webURL(conf.WebURL) {}

std::shared_ptr<Handler> New(std::shared_ptr<controller::WorkflowController> controller,
                             domain::DiscordConfig& conf,
                             std::shared_ptr<adapters::IDummyTelegram> tg,
                             std::shared_ptr<const TagMap> stateTags) {
  return std::make_shared<Handler>(std::move(controller), conf, std::move(tg),
                                   std::move(stateTags));
}

// Copies the current list, extends the copy and swaps the pointer: 2 known tags plus 3 added give
// 5, in that order. Repeated names are not merged.
void Handler::SetAvailableTags(std::vector<ForumTag> add) {
  std::lock_guard lock(tagsMu);
  auto next = std::make_shared<std::vector<ForumTag>>(*tags);
  next->insert(next->end(), std::make_move_iterator(add.begin()),
               std::make_move_iterator(add.end()));
  tags = std::move(next);
}

// Returns a copy, so a caller can iterate after the lock is released.
std::vector<ForumTag> Handler::Tags() const {
  std::lock_guard lock(tagsMu);
  return *tags;
}

pd::InteractionResponse workingNotice() {
  pd::InteractionResponse resp;
  resp.type = pd::kCallbackChannelMessageWithSource;
  auto& data = resp.data.emplace();
  data.content = kWorkingNotice;
  data.flags = pd::kMessageFlagEphemeral;
  return resp;
}

std::optional<pd::InteractionResponse> FirstAnswer(const InteractionCreate& i) {
  if (i.type == pd::kInteractionApplicationCommand) return workingNotice();
  if (i.type == pd::kInteractionMessageComponent &&
      (i.data.custom_id == kTaskStartID || i.data.custom_id == kTaskCloseID)) {
    return taskPressAck();
  }
  return std::nullopt;
}

HandlerFunc Handler::WithInitialResponse(HandlerFunc f) {
  return [f = std::move(f)](Session& s, const InteractionCreate& i) {
    // The session's answer threads usually sent it already (see FirstAnswer).
    if (!i.answered) {
      // A failed notice is only logged; the command still runs.
      if (auto err = s.REST().InteractionRespond(i.id, i.token, workingNotice())) {
        platform::log::Print(err->message);
      }
    }
    f(s, i);
  };
}

HandlerFunc Handler::RejectPM(HandlerFunc f) {
  return [f = std::move(f)](Session& s, const InteractionCreate& i) {
    auto ch = channelOf(s, i.channel_id);
    // Without the channel its type is unknown, so the command is not run.
    if (!ch) {
      platform::log::Print(ch.error().message);
      return;
    }
    if (ch->type == pd::kChannelDM) {
      respondWithReject(s, i);
      return;
    }
    f(s, i);
  };
}

void Handler::Ping(Session& s, const InteractionCreate& i) {
  const pd::User* u = i.Author();
  std::string reply = fmt::format(
      "**Pong to:** {}\n**App ID:** {}\n**Guild ID:** {}\nC**hannelID:** {}",
      u != nullptr ? pd::Mention(*u) : std::string(), i.application_id, i.guild_id, i.channel_id);
  // Edits the first answer instead of posting a new message, so one must have been sent before;
  // only the caller may be pinged.
  pd::WebhookEdit edit;
  edit.content = std::move(reply);
  if (u != nullptr) edit.allowed_mentions = pd::MentionUsers({u->id});
  auto edited = s.REST().InteractionResponseEdit(i.application_id, i.token, edit);
  if (!edited) platform::log::Print(edited.error().message);
}

}  // namespace teambridge::client::discord::discord_handler
