#include "client/discord/discord_handler/common.hpp"

#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

void respondWithReject(discord_router::Session& s, const discord_router::InteractionCreate& i) {
  pd::InteractionResponse resp;
  resp.type = pd::kCallbackChannelMessageWithSource;
  resp.data.emplace().content = kRejectPM;
  if (!s.REST().InteractionRespond(i.id, i.token, resp)) return;
  // Already answered (the working notice): turn that answer into the refusal.
  pd::WebhookEdit edit;
  edit.content = kRejectPM;
  auto edited = s.REST().InteractionResponseEdit(i.application_id, i.token, edit);
  if (!edited) platform::log::Printf("unable to edit answer with unknown error {}", edited.error());
}

void defaultFollowUp(const std::string& answer, discord_router::Session& s,
                     const discord_router::InteractionCreate& i) {
  (void)followUp(s, i, answer);
}

Result<pd::Message> followUp(discord_router::Session& s, const discord_router::InteractionCreate& i,
                             const std::string& content) {
  pd::WebhookParams params;
  params.content = content;
  return s.REST().FollowupMessageCreate(i.application_id, i.token, params);
}

Result<pd::Channel> channelOf(discord_router::Session& s, const pd::Snowflake& id) {
  if (auto known = s.State().Channel(id)) return std::move(*known);
  return s.REST().Channel(id);
}

MaybeError setFlag(discord_router::Session& s, const discord_router::InteractionCreate& i,
                   const pd::ForumTag& tag) {
  auto thread = channelOf(s, i.channel_id);
  if (!thread) return thread.error();
  auto forum = channelOf(s, thread->parent_id);
  if (!forum) return forum.error();
  for (const pd::ForumTag& t : forum->available_tags) {
    if (t.name != tag.name) continue;
    pd::ChannelEdit edit;
    edit.applied_tags = std::vector<pd::Snowflake>{t.id};
    edit.position = 0;
    auto edited = s.REST().ChannelEdit(i.channel_id, edit);
    if (!edited) return edited.error();
  }
  return std::nullopt;
}

std::map<std::string, const pd::InteractionOption*> optionMap(
    const discord_router::InteractionCreate& i) {
  std::map<std::string, const pd::InteractionOption*> m;
  for (const pd::InteractionOption& o : i.data.options) m[o.name] = &o;
  return m;
}

}  // namespace teambridge::client::discord::discord_handler
