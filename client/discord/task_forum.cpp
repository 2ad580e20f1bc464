/*
 * Posts, finds and edits task threads and their button messages in a Discord forum through REST
 * calls. TaskForum does the work with a borrowed client and tag map, while RestTaskForum owns both
 * and builds a short-lived TaskForum for each operation. The custom ids that TaskRows puts on the
 * buttons are the ones IsTaskMessage later looks for, so the two must change together. Errors come
 * back as results, and callers sharing a BotUserCache also share one lookup of the bot's identity.
 */
#include "client/discord/task_forum.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace teambridge::client::discord {

namespace pd = platform::discord;

// An action other than kStart is drawn as Close. The buttons share a single row and keep the order
// they were given in.
std::vector<pd::ActionRow> TaskRows(const controller::TaskButtons& buttons) {
  pd::ActionRow row;
  for (const controller::TaskButton& b : buttons) {
    const bool start = b.Action == controller::TaskAction::kStart;
    std::optional<pd::Emoji> emoji;
    if (b.Emoji) emoji = pd::Emoji{.name = start ? "🚀" : "🍀", .id = {}};
    row.components.push_back(pd::Button{.style = start ? pd::kButtonSuccess : pd::kButtonDanger,
                                        .label = start ? "Start" : "Close",
                                        .emoji = std::move(emoji),
                                        .custom_id = start ? kTaskStartID : kTaskCloseID,
                                        .disabled = b.Disabled});
  }
  return {std::move(row)};
}

Result<pd::User> BotUserCache::Get(pd::Rest& rest) {
  std::lock_guard lock(mu);
  if (user) return *user;
  auto read = rest.CurrentUser();
  if (read) user = *read;
  return read;
}

// The author is checked first, so a message by someone else doesn't count even if it carries the
// same ids. One of the two buttons is enough, and a disabled one counts too.
bool IsTaskMessage(const pd::Message& m, const pd::Snowflake& bot) {
  if (m.author.id != bot) return false;
  for (const auto& row : m.components) {
    for (const auto& b : row.components) {
      if (b.custom_id == kTaskStartID || b.custom_id == kTaskCloseID) return true;
    }
  }
  return false;
}

// Besides the client, tags and a non-null me are borrowed and must outlive this object. An empty
// bot means the id is looked up when an operation needs it.
TaskForum::TaskForum(pd::Rest& rest, const TagMap& tags, pd::Snowflake forumID, BotUserCache* me,
                     pd::Snowflake bot)
    : rest(rest), tags(tags), forumID(std::move(forumID)), me(me), bot(std::move(bot)) {}

// Takes the cheapest source available: the id given at construction, then the cache, then a fresh
// request.
Result<pd::Snowflake> TaskForum::botID() {
  if (!bot.empty()) return bot;
  auto u = me != nullptr ? me->Get(rest) : rest.CurrentUser();
  if (!u) return Fail(u.error());
  return u->id;
}

Result<std::optional<std::string>> TaskForum::FindTaskMessage(const std::string& thread) {
  auto self = botID();
  if (!self) return Fail(self.error());
  // The bot answers a post early, so a few pages from the starter (whose id is the thread's)
  // are enough; each page is newest first.
  constexpr int kPage = 100, kPages = 10;
  // The thread id doubles as the starter's message id, so the search begins with the first message
  // after the starter.
  pd::Snowflake after = thread;
  for (int page = 0; page < kPages; ++page) {
    auto got = rest.ChannelMessagesAfter(thread, after, kPage);
    if (!got) return Fail(got.error());
    // Walking the page backwards visits the oldest message first, so the earliest task message
    // wins when there are several.
    for (auto m = got->rbegin(); m != got->rend(); ++m) {
      if (IsTaskMessage(*m, *self)) return std::optional<std::string>(m->id);
    }
    // A short page is the last one. With 200 messages after the starter, the third page is empty
    // and the loop ends here, before front() would be called on an empty list.
    if (got->size() < static_cast<std::size_t>(kPage)) break;
    // The front is the newest message of this page, so the next page carries on right after it.
    after = got->front().id;
  }
  // Finding nothing is a success with an empty optional, distinct from a failed read. It is also
  // the answer when the first 10 * 100 = 1000 messages hold no task message.
  return std::optional<std::string>();
}

std::vector<pd::Snowflake> TaskForum::tagsOf(domain::TaskState state) const {
  if (auto tag = tags[state]; !tag.empty()) return {tag};
  return {};
}

Result<std::string> TaskForum::PostTaskThread(const controller::TaskThread& t, bool takeExisting) {
  auto bot = me != nullptr ? me->Get(rest) : rest.CurrentUser();
  if (!bot) return Fail(Wrapf(bot.error(), "cannot open the session: {}"));

  if (takeExisting) {
    // The forum channel is read to learn its guild, since active threads are listed per guild and
    // not per forum.
    auto forum = rest.Channel(forumID);
    if (!forum) return Fail(Wrapf(forum.error(), "unable to update channel: {}"));
    auto active = rest.GuildActiveThreads(forum->guild_id);
    if (!active) return Fail(Wrapf(active.error(), "unable to update channel: {}"));
    // Parent, owner and exact title must all agree, so a thread that a user opened under the same
    // title is not taken. A match is returned as it stands: its body, buttons and tags are not
    // updated. Archived threads are not in this list, so one with the same title does not stop a
    // new post.
    for (const auto& th : *active) {
      if (th.parent_id == forum->id && th.owner_id == bot->id && th.name == t.Title) return th.id;
    }
  }

  pd::MessageSend starter;
  starter.content = t.Body;
  starter.components = TaskRows(t.Buttons);
  auto thread = rest.ForumThreadStart(forumID, t.Title, tagsOf(t.State), starter);
  if (!thread) return Fail(Wrapf(thread.error(), "unable to update channel: {}"));
  return thread->id;
}

// Returns the id of the new message, whereas PostTaskThread returns the id of a thread.
Result<std::string> TaskForum::PostTaskMessage(const std::string& thread, const std::string& body,
                                               const controller::TaskButtons& buttons) {
  pd::MessageSend m;
  m.content = body;
  m.components = TaskRows(buttons);
  auto sent = rest.ChannelMessageSendComplex(thread, m);
  if (!sent) return Fail(sent.error());
  return sent->id;
}

// The applied tags replace the thread's whole set, so the previous state's tag goes away when the
// new one is set.
MaybeError TaskForum::EditTaskThread(const std::string& thread, const std::string& title,
                                     domain::TaskState state) {
  pd::ChannelEdit edit;
  edit.name = title;
  // Without the state's tag the rename still goes through.
  if (auto ids = tagsOf(state); !ids.empty()) edit.applied_tags = std::move(ids);
  if (auto edited = rest.ChannelEdit(thread, edit); !edited) return edited.error();
  return std::nullopt;
}

// conf is kept by reference and must outlive this object. The token is read only here, so a later
// change to it does not reach the client.
RestTaskForum::RestTaskForum(const domain::DiscordConfig& conf)
    : conf(conf),
      tags(std::make_shared<TagMap>()),
      state(std::make_shared<pd::State>()),
      unusable("no bot token configured") {
  // Leaves client null and the initial "no bot token configured" in place as the reason that later
  // calls report.
  if (conf.Token.empty()) return;
  try {
    pd::RestOptions opts;
    opts.baseURL = conf.APIURL;
    opts.state = state;
    client = std::make_shared<pd::Rest>(conf.Token, std::move(opts));
  } catch (const std::exception& e) {
    // The assignment to client never happened, so it is still null and the operations fail with
    // this text instead.
    unusable = Error(e.what());
  }
}

Result<std::string> RestTaskForum::PostTaskThread(const controller::TaskThread& t,
                                                  bool takeExisting) {
  // This check must come before the client is dereferenced below, as in the other operations.
  if (client == nullptr) return Fail(Wrapf(unusable, "unable to create discord session: {}"));
  // The cache is passed here and in FindTaskMessage, the two operations that need the bot's
  // identity. It outlives the temporary forum, so a later call can reuse the user already read.
  return TaskForum(*client, *tags, conf.IsTaskForum, me.get()).PostTaskThread(t, takeExisting);
}

Result<std::string> RestTaskForum::PostTaskMessage(const std::string& thread,
                                                   const std::string& body,
                                                   const controller::TaskButtons& buttons) {
  if (client == nullptr) return Fail(Wrapf(unusable, "unable to create discord session: {}"));
  return TaskForum(*client, *tags, conf.IsTaskForum).PostTaskMessage(thread, body, buttons);
}

Result<std::optional<std::string>> RestTaskForum::FindTaskMessage(const std::string& thread) {
  if (client == nullptr) return Fail(Wrapf(unusable, "unable to create discord session: {}"));
  return TaskForum(*client, *tags, conf.IsTaskForum, me.get()).FindTaskMessage(thread);
}

MaybeError RestTaskForum::EditTaskThread(const std::string& thread, const std::string& title,
                                         domain::TaskState state) {
  if (client == nullptr) return Wrapf(unusable, "unable to create discord session: {}");
  return TaskForum(*client, *tags, conf.IsTaskForum).EditTaskThread(thread, title, state);
}

std::shared_ptr<RestTaskForum> NewRestTaskForum(const domain::DiscordConfig& conf) {
  return std::make_shared<RestTaskForum>(conf);
}

}  // namespace teambridge::client::discord
