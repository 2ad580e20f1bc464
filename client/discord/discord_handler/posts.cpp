// The task forum listener: a person's new post becomes a task.
#include <fmt/format.h>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

void Handler::ListenPosts(Session& s, const pd::Channel& thread) {
  if (thread.parent_id != conf.IsTaskForum) return;
  const pd::Snowflake botID = s.BotUser().id;
  // The bot's own posts (tasks filed from Telegram among them) are tasks already.
  if (thread.owner_id == botID) return;

  auto list = s.REST().ChannelMessages(thread.id, 1);
  if (!list) {
    platform::log::Printf("unable to list the post's messages: {}", list.error());
    return;
  }
  if (list->empty()) {
    platform::log::Printf("the post {} has no message", thread.id);
    return;
  }
  auto msg = s.REST().ChannelMessage(thread.id, list->front().id);
  if (!msg) {
    platform::log::Printf("unable to get the post's message: {}", msg.error());
    return;
  }
  if (msg->author.id == botID) return;

  const std::string text = thread.name + "\n" + msg->content;
  // The task message repeats the post; Discord would refuse it after the task was stored.
  if (std::size_t n = controller::Chars(text); n > controller::kMaxMessageChars) {
    (void)s.REST().ChannelMessageSend(
        thread.id, fmt::format("unable to file this post as a task: its title and text have {} "
                               "characters, a Discord message holds at most {}; please make a "
                               "shorter post",
                               n, controller::kMaxMessageChars));
    return;
  }

  auto member = s.REST().GuildMember(thread.guild_id, msg->author.id);
  if (!member) {
    platform::log::Printf("unable to get the post's author: {}", member.error());
    return;
  }

  domain::Task t;
  t.Description = text;
  t.Creator = pd::Mention(member->user);
  auto stored = controller->WriteTaskToDB(t);
  if (!stored || *stored == nullptr) {
    (void)s.REST().ChannelMessageSend(
        thread.id, fmt::format("unable to write task to db, {}",
                               stored ? std::string("no task returned") : stored.error().message));
    return;
  }
  const domain::Task& task = **stored;

  // The task message comes before the rename: when Discord refuses it, the row goes again and
  // the post keeps its own name and tags, so nothing shows it as filed.
  pd::MessageSend taskMessage;
  taskMessage.content = text;
  taskMessage.components = controller::VariantBComponents();
  auto sent = s.REST().ChannelMessageSendComplex(thread.id, taskMessage);
  if (!sent) {
    platform::log::Printf("th start message edition is not complete: {}", sent.error());
    if (auto err = controller->DeleteTask(std::stop_token(), task.ID)) {
      platform::log::Printf("unable to remove task {} that was not posted: {}", task.ID, *err);
      return;
    }
    (void)s.REST().ChannelMessageSend(
        thread.id, fmt::format("unable to file this post as a task: {}", sent.error()));
    return;
  }

  pd::ChannelEdit edit;
  edit.name = controller::ThreadName(task.ID, task.Creator);
  // Before the forum's tags are known there is no id to apply; the rename still goes through.
  if (auto tag = conf.Tags[domain::NewTaskState()]; !tag.empty()) {
    edit.applied_tags = std::vector<pd::Snowflake>{tag};
  }
  if (auto edited = s.REST().ChannelEdit(thread.id, edit); !edited) {
    platform::log::Printf("th edition is not complete: {}", edited.error());
  }

  if (auto err = controller->UpdateTasksMessageID(std::stop_token(), sent->id, task.ID)) {
    (void)s.REST().ChannelMessageSend(thread.id,
                                      fmt::format("unable to update task at the db, {}", *err));
  }
}

}  // namespace teambridge::client::discord::discord_handler
