// The Discord handler: one object whose methods serve every Discord event of the bot: the slash
// commands, the task buttons and new posts in the task forum, and the two middleware that every
// slash command passes (the ephemeral working notice, then the refusal of direct messages).
//
// Thread safety: shared by all event tasks at once; only the tag list changes after start, and it
// is published whole under a lock. Failure: no method throws; every failure becomes a reply, a
// message in the thread or a log line, as each handler says.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "adapters/adapters.hpp"
#include "client/discord/discord_router/router.hpp"
#include "client/discord/task_forum.hpp"
#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/discord/session.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::client::discord::discord_handler {

using discord_router::HandlerFunc;
using discord_router::InteractionCreate;
using discord_router::Session;
using platform::discord::ForumTag;

// "👩🍳 Cooking your query..", 32 bytes.
inline constexpr const char* kWorkingNotice = "\U0001F469\u200D\U0001F373 Cooking your query..";

// The first answer the session sends for an interaction before its handler runs: the working
// notice for every slash command, the deferred update for a task button; none for anything else.
std::optional<platform::discord::InteractionResponse> FirstAnswer(const InteractionCreate& i);

class Handler {
 public:
  // `stateTags` is the state-to-tag-id map the runner fills; null: an empty one.
  Handler(std::shared_ptr<controller::WorkflowController> controller, domain::DiscordConfig& conf,
          std::shared_ptr<adapters::IDummyTelegram> tg,
          std::shared_ptr<const TagMap> stateTags = nullptr);

  // Appends to the tag list; called once at start, after the forum has been aligned.
  void SetAvailableTags(std::vector<ForumTag> tags);
  std::vector<ForumTag> Tags() const;

  // Middleware of the slash-command group.
  HandlerFunc WithInitialResponse(HandlerFunc f);
  HandlerFunc RejectPM(HandlerFunc f);

  void Ping(Session& s, const InteractionCreate& i);

  // Project commands.
  void ProjectInfo(Session& s, const InteractionCreate& i);
  void InitChannelAsProject(Session& s, const InteractionCreate& i);
  void CreateProject(Session& s, const InteractionCreate& i);

  // Provisioning commands.
  void CreateGit(Session& s, const InteractionCreate& i);
  void CreateFolder(Session& s, const InteractionCreate& i);
  void CreateCoda(Session& s, const InteractionCreate& i);

  // Thread-create events of the task forum. A post whose filing fails for a passing reason (the
  // database or Discord unavailable) is queued for the retries.
  void ListenPosts(Session& s, const platform::discord::Channel& thread);
  // A thread-create event the session had no room to queue (a flood of posts): it goes to the
  // retries, which file it in turn, so that the gateway reads on.
  void DeferPost(Session& s, const platform::discord::Channel& thread);
  // Files, or completes the filing of, every active post of the task forum whose task is not
  // complete by the database (its thread's key, the task message's id, the rename), as
  // ListenPosts does, oldest first; returns how many it filed or completed. Discord does not
  // announce again a post made while the bot was away, so this runs after each fresh READY. A
  // post that a ListenPosts, a retry or another catch-up of this process is filing, or has
  // filed, is left alone.
  int CatchUpPosts(Session& s);

  // The retries of posts whose filing failed for a passing reason: one thread tries them on `s`,
  // oldest first, with a capped, jittered back-off shared by all (one that fails defers the rest,
  // so an outage costs one attempt per round, not one per post). StopRetries ends and joins it;
  // the runner calls it before the session goes. Posts queued while none runs wait for it.
  void StartRetries(Session& s);
  void StopRetries();
  // Posts waiting for a retry.
  std::size_t PendingRetries() const;

  // Presses on "task_start" and "task_close".
  void HandleTaskButtons(Session& s, const InteractionCreate& i);

 private:
  std::shared_ptr<controller::WorkflowController> controller;
  domain::DiscordConfig& conf;
  std::shared_ptr<adapters::IDummyTelegram> telegramDummyClient;

  std::shared_ptr<const TagMap> stateTags;

  mutable std::mutex tagsMu;
  std::shared_ptr<const std::vector<ForumTag>> tags;

  // Posts being filed, and the latest ones filed, by this process: a THREAD_CREATE and a
  // catch-up may reach the same post at once.
  // kBusy: another path of this process is filing the post; kDone: it filed it.
  enum class Claim { kClaimed, kBusy, kDone };
  // A post a person made in the task forum.
  bool isPerson(Session& s, const platform::discord::Channel& thread) const;
  Claim claimPost(const platform::discord::Snowflake& thread);
  void releasePost(const platform::discord::Snowflake& thread, bool filed);
  // kFiled: the task is complete; kRefused: the post was told why it cannot be a task (or it is
  // none of ours), trying again would only say it again; kRetry: a passing failure, a later try
  // can finish it; kGaveUp: a failure that will not change, reported where it happened.
  enum class Filing { kFiled, kRefused, kRetry, kGaveUp };
  // What the person was told already, so that a retry does not say it twice.
  struct Told {
    bool store = false;
    bool record = false;
  };
  // How a path reaches a post: the live event reads its newest message, the others its starter
  // (the bot may have written into the thread since); the catch-up adopts what an older version
  // left.
  enum class Path { kLive, kCatchUp, kRetry };
  struct Outcome {
    Filing filing = Filing::kFiled;
    bool complete = false;  // filed before: nothing was left to do
  };
  // Files the post `thread`, or completes its filing, as FilePost says; reports each failure
  // as a warning and, in the words people know, once in the thread.
  Outcome fileThread(Session& s, const platform::discord::Channel& thread, Path path, Told& told);
  // The task of a post that has none yet, from its message; nullopt with `why` set when there is
  // none to make.
  std::optional<domain::Task> readPost(Session& s, const platform::discord::Channel& thread,
                                       Path path, Filing& why);
  void queueRetry(const platform::discord::Channel& thread, Path path, Told told);
  struct Retries;
  static std::shared_ptr<Retries> makeRetries();
  std::shared_ptr<Retries> retries = makeRetries();
  std::mutex postsMu;
  std::unordered_set<platform::discord::Snowflake> postsFiling;
  std::unordered_set<platform::discord::Snowflake> postsFiled;
  std::deque<platform::discord::Snowflake> postsFiledOrder;

  std::string webURL;  // the Discord web client, for channel links
};

std::shared_ptr<Handler> New(std::shared_ptr<controller::WorkflowController> controller,
                             domain::DiscordConfig& conf,
                             std::shared_ptr<adapters::IDummyTelegram> tg,
                             std::shared_ptr<const TagMap> stateTags = nullptr);

}  // namespace teambridge::client::discord::discord_handler
