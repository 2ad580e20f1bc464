// The task buttons: Start and Close on a task message.
#include <fmt/format.h>

#include <optional>

#include "client/discord/discord_handler/common.hpp"
#include "client/discord/discord_handler/discord_handler.hpp"
#include "client/discord/task_forum.hpp"
#include "internal/controller/task_message.hpp"
#include "internal/domain/models.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

namespace {

struct pressKind {
  int opt = -1;
  domain::TaskState state = domain::NewTaskState();
  std::string word;
  bool closeDisabled = false;
};

pressKind selectPress(const std::string& customID) {
  if (customID == kTaskStartID) {
    return {0, domain::InrpogressTaskState(), "взята в работу", false};
  }
  if (customID == kTaskCloseID) {
    return {1, domain::DoneTaskState(), "выполнена", true};
  }
  return {};
}

}  // namespace

pd::InteractionResponse taskPressAck() {
  // A deferred update acknowledges the press without a message of its own; a type 4 answer
  // without content is refused, and the user would be told the interaction failed.
  pd::InteractionResponse ack;
  ack.type = pd::kCallbackDeferredUpdateMessage;
  return ack;
}

void Handler::HandleTaskButtons(Session& s, const InteractionCreate& i) {
  // A lost acknowledgement costs the user Discord's notice only: the press is handled anyway.
  if (!i.answered) (void)s.REST().InteractionRespond(i.id, i.token, taskPressAck());

  const pd::User* u = i.Author();
  if (u == nullptr || !i.message) {
    platform::log::Printf("task button press {} without user or message", i.id);
    return;
  }
  const std::string assignee = pd::Mention(*u);
  const pressKind press = selectPress(i.data.custom_id);
  if (press.opt < 0) {
    platform::log::Printf("unknown task button '{}'", i.data.custom_id);
    return;
  }

  auto [row, err] = controller->UpdateTask(i.message->id, press.opt, assignee);
  if (err) {
    platform::log::Warn(fmt::format("Unable to update task at the db w/ error: {}", err->message),
                        {{"thread", i.channel_id}, {"user", u->id}});
    // Best effort: the failure is logged above.
    (void)s.REST().ChannelMessageSend(
        i.channel_id, fmt::format("Unable to update task at the db w/ error: {}", *err));
    return;
  }
  const domain::Task task = row.ExtractDomain();
  const std::string stateMessage = task.DiscordMessage(press.state);

  if (!task.CreatorLink.empty() && telegramDummyClient != nullptr) {
    telegramDummyClient->DummyNotification(task.CreatorLink,
                                           fmt::format("Task ID: {} {}", task.ID, press.word));
  }

  // The assignee is the only mention the state message may ping.
  pd::MessageSend state{stateMessage, {}, pd::MentionUsers({u->id})};
  if (auto sent = s.REST().ChannelMessageSendComplex(i.channel_id, state); !sent) {
    platform::log::Printf("error while sending start task message: {}", sent.error());
  }

  if (auto edited = s.REST().ChannelMessageEditComponents(
          i.channel_id, i.message->id, TaskRows(controller::VariantCButtons(press.closeDisabled)));
      !edited) {
    platform::log::Printf("th start message edition is not complete: {}", edited.error());
  }

  // The state tag is found by its name: on a forum that had tags before the state tags were
  // added, the first entries of the list are unrelated tags.
  const std::string tagName = domain::TaskTagName(press.state);
  std::optional<ForumTag> tag;
  for (const ForumTag& t : Tags()) {
    if (t.name == tagName) {
      tag = t;
      break;
    }
  }
  if (!tag) {
    platform::log::Printf("no forum tag named '{}' is known; the tag of {} is left as it is",
                          tagName, i.channel_id);
    return;
  }
  if (auto flagErr = setFlag(s, i, *tag)) {
    platform::log::Printf("error while `start` tag setting: {}", *flagErr);
  }
}

}  // namespace teambridge::client::discord::discord_handler
