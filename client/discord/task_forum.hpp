// The task forum on Discord: the controller's ITaskForum over the bot's REST client, the drawing
// of the task buttons, and the map from task state to the forum's tag id.
//
// Thread safety: TagMap and both forums are safe for concurrent use; a TaskForum borrows its
// REST client, which must outlive it. Failure: nothing throws; the forums' errors are worded by
// step as TaskForum says.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/controller/task_forum.hpp"
#include "internal/domain/config.hpp"
#include "internal/domain/models.hpp"
#include "platform/core/error.hpp"
#include "platform/discord/rest.hpp"
#include "platform/discord/state.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::client::discord {

// Custom ids of the task buttons; the router dispatches presses under these names.
inline constexpr const char* kTaskStartID = "task_start";
inline constexpr const char* kTaskCloseID = "task_close";

// The buttons as Discord shows them: one action row; Start is green, Close red, their emoji 🚀
// and 🍀.
std::vector<platform::discord::ActionRow> TaskRows(const controller::TaskButtons& buttons);

// Whether `m`, a message by `bot`, carries task buttons (in any of the task message's forms).
bool IsTaskMessage(const platform::discord::Message& m, const platform::discord::Snowflake& bot);

// Map from task state to forum-tag id, published as a whole: a reader sees the empty map or the
// complete new one. The Discord runner fills it once it has aligned the forum's tags.
class TagMap {
 public:
  using Map = std::map<domain::TaskState, std::string>;

  TagMap() : map_(std::make_shared<const Map>()) {}
  TagMap(const TagMap& o) : map_(o.Snapshot()) {}
  TagMap& operator=(const TagMap& o) {
    Replace(*o.Snapshot());
    return *this;
  }

  std::shared_ptr<const Map> Snapshot() const {
    std::lock_guard lock(mu_);
    return map_;
  }
  void Replace(Map m) {
    auto next = std::make_shared<const Map>(std::move(m));
    std::lock_guard lock(mu_);
    map_ = std::move(next);
  }
  // The tag id of `s`; empty when the state has no entry.
  std::string operator[](domain::TaskState s) const {
    auto m = Snapshot();
    auto it = m->find(s);
    return it == m->end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Map> map_;
};

// The bot's user as REST reads it, kept after the first success; a failed read is tried again by
// the next caller. One read at a time, so that callers arriving together cost one request.
class BotUserCache {
 public:
  Result<platform::discord::User> Get(platform::discord::Rest& rest);

 private:
  std::mutex mu;
  std::optional<platform::discord::User> user;
};

// The forum `forumID` over `rest`. A new thread is checked against the token first (the bot's
// user is read, as opening a session would; from `me` once it knows it), so PostTaskThread's
// errors begin "cannot open the session: " or "unable to update channel: "; the other operations
// give Discord's error as it is. `bot`, when given, is the bot's user id as the caller knows it.
class TaskForum final : public controller::ITaskForum {
 public:
  TaskForum(platform::discord::Rest& rest, const TagMap& tags, platform::discord::Snowflake forumID,
            BotUserCache* me = nullptr, platform::discord::Snowflake bot = {});

  Result<std::string> PostTaskThread(const controller::TaskThread& t, bool takeExisting) override;
  Result<std::string> PostTaskMessage(const std::string& thread, const std::string& body,
                                      const controller::TaskButtons& buttons) override;
  Result<std::optional<std::string>> FindTaskMessage(const std::string& thread) override;
  MaybeError EditTaskThread(const std::string& thread, const std::string& title,
                            domain::TaskState state) override;

 private:
  Result<platform::discord::Snowflake> botID();
  // The tag ids to apply for `state`: none before the forum's tags are known, since an empty id
  // would be refused.
  std::vector<platform::discord::Snowflake> tagsOf(domain::TaskState state) const;

  platform::discord::Rest& rest;
  const TagMap& tags;
  platform::discord::Snowflake forumID;
  BotUserCache* me;
  platform::discord::Snowflake bot;
};

// The forum of the process for a front end that has no gateway session (Telegram's /task): a REST
// client for the bot's token, made once, and the state tags. The Discord runner of the same
// process is given it: its session then uses this REST client, so that one rate limiter covers
// both, and it fills these tags. The forum id is read from `conf` at each call. Without a token
// every operation fails with "unable to create discord session: ".
class RestTaskForum final : public controller::ITaskForum {
 public:
  explicit RestTaskForum(const domain::DiscordConfig& conf);

  // Null when no client could be made.
  const std::shared_ptr<platform::discord::Rest>& Client() const { return client; }
  // The State the client keeps up to date, for the session that shares it.
  const std::shared_ptr<platform::discord::State>& ClientState() const { return state; }
  TagMap& Tags() const { return *tags; }
  const std::shared_ptr<TagMap>& SharedTags() const { return tags; }

  Result<std::string> PostTaskThread(const controller::TaskThread& t, bool takeExisting) override;
  Result<std::string> PostTaskMessage(const std::string& thread, const std::string& body,
                                      const controller::TaskButtons& buttons) override;
  Result<std::optional<std::string>> FindTaskMessage(const std::string& thread) override;
  MaybeError EditTaskThread(const std::string& thread, const std::string& title,
                            domain::TaskState state) override;

 private:
  const domain::DiscordConfig& conf;
  std::shared_ptr<TagMap> tags;
  std::shared_ptr<platform::discord::State> state;
  std::shared_ptr<platform::discord::Rest> client;
  Error unusable;  // why there is no client
  std::unique_ptr<BotUserCache> me = std::make_unique<BotUserCache>();
};

std::shared_ptr<RestTaskForum> NewRestTaskForum(const domain::DiscordConfig& conf);

}  // namespace teambridge::client::discord
