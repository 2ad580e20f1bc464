/*
 * Turns handler results into Discord answers and writes a warning line when such an answer reports
 * a failure. Result text goes through followUp, which classifies it by its wording or by a
 * recorded outbound failure, logs it through logAnswered and then posts it. The direct-message
 * refusal logs itself the same way. Tag changes resolve the thread and then its parent forum
 * through channelOf, which saves a REST call when the session state already holds the channel.
 */
#include "client/discord/discord_handler/common.hpp"

#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

namespace {

// The wordings the handlers answer a failure with (the controller's errors all begin "unable
// to"); a reply without one of them is a result.
bool failureAnswer(std::string_view answer) {
  static constexpr std::string_view starts[] = {
      "unable to ",       "chan creation problem", "error while identifying channel",
      "Something wrong",  "Something went wrong",  "This channel is not at the project's group",
      "Надо написать имя"};
  // Searched for anywhere in the text, because such a reply may open with its successful part:
  // "Repo created, but unable to invite" matches no prefix above, yet the first entry here makes
  // it a failure.
  static constexpr std::string_view inside[] = {", but unable to ", "but there is some problem",
                                                "Errors: "};
  for (auto s : starts) {
    if (answer.starts_with(s)) return true;
  }
  for (auto s : inside) {
    if (answer.find(s) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void logAnswered(std::string_view what, const discord_router::InteractionCreate& i,
                 std::string_view answer, std::string_view cause) {
  const pd::User* author = i.Author();
  // An interaction without a command name, such as a button press, is identified in the log by its
  // custom id.
  const std::string& command = i.data.name.empty() ? i.data.custom_id : i.data.name;
  const std::string user = author != nullptr ? author->id : std::string();
  if (cause.empty()) {
    platform::log::Warn(
        what,
        {{"command", command}, {"channel", i.channel_id}, {"user", user}, {"answer", answer}});
  } else {
    platform::log::Warn(what, {{"command", command},
                               {"channel", i.channel_id},
                               {"user", user},
                               {"answer", answer},
                               {"cause", cause}});
  }
}

void respondWithReject(discord_router::Session& s, const discord_router::InteractionCreate& i) {
  pd::InteractionResponse resp;
  resp.type = pd::kCallbackChannelMessageWithSource;
  resp.data.emplace().content = kRejectPM;
  logAnswered("discord: refused a command in a direct message", i, kRejectPM);
  // An empty result means the fresh reply was accepted, so only a failed one goes on to the edit.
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
  // An outside call that failed during this event makes the answer a failure whatever it says
  // (the controller hands the service's own refusal on).
  const std::string cause = platform::metrics::TakeOutboundFailure();
  // Logged before the post, so the warning exists even when the follow-up itself cannot be
  // delivered.
  if (!cause.empty() || failureAnswer(content)) {
    logAnswered("discord: answered a failure", i, content, cause);
  }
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
  // The interaction names only the thread, while the available tags belong to its parent forum,
  // hence two lookups; if either fails, the call ends before anything is edited.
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
  // Also reached when no name matched, so the result does not tell a caller whether a tag was
  // applied.
  return std::nullopt;
}

// The pointers refer into `i`, so the map must not outlive the interaction. If a name occurs
// twice, the later option wins.
std::map<std::string, const pd::InteractionOption*> optionMap(
    const discord_router::InteractionCreate& i) {
  std::map<std::string, const pd::InteractionOption*> m;
  for (const pd::InteractionOption& o : i.data.options) m[o.name] = &o;
  return m;
}

}  // namespace teambridge::client::discord::discord_handler
