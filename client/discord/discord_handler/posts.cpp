// The task forum listener: a person's new post becomes a task; the catch-up files the posts that
// came while the bot was away.
#include <fmt/format.h>

#include <algorithm>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "client/discord/task_forum.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

namespace {

// Enough to remember every post a catch-up could meet again: Discord keeps at most 1000 threads
// of a guild active.
constexpr std::size_t kFiledMemory = 4096;

constexpr std::string_view kCannotFile = "unable to file this post as a task";

// The task message carries Start or Close in every form it takes; a post the bot refused says so.
bool handledBefore(const pd::Message& m, const pd::Snowflake& botID) {
  if (m.author.id != botID) return false;
  if (m.content.starts_with(kCannotFile)) return true;
  for (const auto& row : m.components) {
    for (const auto& b : row.components) {
      if (b.custom_id == kTaskStartID || b.custom_id == kTaskCloseID) return true;
    }
  }
  return false;
}

}  // namespace

bool Handler::claimPost(const pd::Snowflake& thread) {
  std::lock_guard lock(postsMu);
  if (postsFiled.contains(thread)) return false;
  return postsFiling.insert(thread).second;
}

void Handler::releasePost(const pd::Snowflake& thread, bool filed) {
  std::lock_guard lock(postsMu);
  postsFiling.erase(thread);
  if (!filed || !postsFiled.insert(thread).second) return;
  postsFiledOrder.push_back(thread);
  if (postsFiledOrder.size() > kFiledMemory) {
    postsFiled.erase(postsFiledOrder.front());
    postsFiledOrder.pop_front();
  }
}

void Handler::ListenPosts(Session& s, const pd::Channel& thread) {
  if (thread.parent_id != conf.IsTaskForum) return;
  const pd::Snowflake botID = s.BotUser().id;
  // The bot's own posts (tasks filed from Telegram among them) are tasks already.
  if (thread.owner_id == botID) return;
  if (!claimPost(thread.id)) return;
  bool handled = false;
  struct release {
    Handler& h;
    const pd::Snowflake& id;
    bool& handled;
    ~release() { h.releasePost(id, handled); }
  } releaser{*this, thread.id, handled};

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
  handled = filePost(s, thread, *msg) != Filing::kFailed;
}

Handler::Filing Handler::filePost(Session& s, const pd::Channel& thread, const pd::Message& msg) {
  const std::string text = thread.name + "\n" + msg.content;
  // The task message repeats the post; Discord would refuse it after the task was stored.
  if (std::size_t n = controller::Chars(text); n > controller::kMaxMessageChars) {
    (void)s.REST().ChannelMessageSend(
        thread.id, fmt::format("{}: its title and text have {} characters, a Discord message "
                               "holds at most {}; please make a shorter post",
                               kCannotFile, n, controller::kMaxMessageChars));
    return Filing::kRefused;
  }

  auto member = s.REST().GuildMember(thread.guild_id, msg.author.id);
  if (!member) {
    platform::log::Printf("unable to get the post's author: {}", member.error());
    return Filing::kFailed;
  }

  domain::Task t;
  t.Description = text;
  t.Creator = pd::Mention(member->user);
  // The task message comes before the rename: when Discord refuses it, the row goes again and
  // the post keeps its own name and tags, so nothing shows it as filed.
  TaskForum forum(s.REST(), *stateTags, conf.IsTaskForum);
  controller::TaskResult filed = controller->FileTask(forum, t, thread.id);
  switch (filed.Failed) {
    case controller::FilingStep::kNone:
      return Filing::kFiled;
    case controller::FilingStep::kStore:
      (void)s.REST().ChannelMessageSend(
          thread.id, fmt::format("unable to write task to db, {}", filed.Err->message));
      return Filing::kFailed;
    case controller::FilingStep::kPost:
      platform::log::Printf("th start message edition is not complete: {}", *filed.Err);
      // The row stays when it could not be removed: filing it again would make a second one.
      if (filed.Task != nullptr) return Filing::kFiled;
      (void)s.REST().ChannelMessageSend(thread.id, fmt::format("{}: {}", kCannotFile, *filed.Err));
      return Filing::kRefused;
    case controller::FilingStep::kRecord:
      (void)s.REST().ChannelMessageSend(
          thread.id, fmt::format("unable to update task at the db, {}", *filed.Err));
      return Filing::kFiled;
  }
  return Filing::kFiled;
}

int Handler::CatchUpPosts(Session& s) {
  const pd::Snowflake botID = s.BotUser().id;
  pd::Snowflake guildID;
  if (auto forum = s.State().Channel(conf.IsTaskForum)) {
    guildID = forum->guild_id;
  } else if (auto read = s.REST().Channel(conf.IsTaskForum)) {
    guildID = read->guild_id;
  } else {
    platform::log::Printf("forum catch-up: unable to read the task forum: {}", read.error());
    return 0;
  }
  auto threads = s.REST().GuildActiveThreads(guildID);
  if (!threads) {
    platform::log::Printf("forum catch-up: unable to list the active threads: {}", threads.error());
    return 0;
  }
  // Oldest first, so that the tasks are numbered in the order the posts were made.
  std::reverse(threads->begin(), threads->end());
  int filed = 0;
  for (const pd::Channel& thread : *threads) {
    if (thread.parent_id != conf.IsTaskForum || thread.owner_id == botID) continue;
    if (!claimPost(thread.id)) continue;
    bool handled = false;
    // The bot answers a post within its first few messages after the starter, which shares the
    // post's id.
    if (auto after = s.REST().ChannelMessagesAfter(thread.id, thread.id, 100); !after) {
      platform::log::Printf("forum catch-up: unable to list the messages of {}: {}", thread.id,
                            after.error());
    } else if (std::any_of(after->begin(), after->end(),
                           [&](const pd::Message& m) { return handledBefore(m, botID); })) {
      handled = true;
    } else if (auto starter = s.REST().ChannelMessage(thread.id, thread.id); !starter) {
      platform::log::Printf("forum catch-up: unable to get the first message of {}: {}", thread.id,
                            starter.error());
    } else if (starter->author.id != botID) {
      Filing f = filePost(s, thread, *starter);
      handled = f != Filing::kFailed;
      if (f == Filing::kFiled) ++filed;
    }
    releasePost(thread.id, handled);
  }
  platform::log::Printf("forum catch-up: {} posts filed that came while the bot was away", filed);
  return filed;
}

}  // namespace teambridge::client::discord::discord_handler
