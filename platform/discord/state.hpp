// The channels and threads of the bot's guilds as Discord last told them: from the gateway
// (GUILD_CREATE, CHANNEL_CREATE/UPDATE/DELETE, THREAD_CREATE/UPDATE/DELETE/LIST_SYNC, GUILD_DELETE)
// and from the bot's own REST replies (a channel it created, edited or deleted), so that a read
// right after the bot's own change sees that change. Direct-message channels are not kept: the
// gateway does not announce them; a reader falls back to REST on a miss. Archived threads are
// kept up to a bound (the most recently archived ones); older ones are forgotten and so read from
// REST again, so a forum that gathers a thread per task does not grow the state for ever.
//
// Every change publishes a new immutable snapshot with one pointer swap; readers only copy the
// pointer, never wait for a writer's work, and always see one whole state. The snapshot is split
// into shards by channel id, and a change copies only the shards it touches, so an event costs a
// fraction of the state, not all of it.
//
//   State st;
//   st.OnEvent("CHANNEL_UPDATE", d);
//   if (auto ch = st.Channel(id)) ...; else ... REST ...
//
// Thread safety: safe for concurrent use; writers take turns, readers hold a lock only to copy the
// snapshot's pointer.
// Failure: an event that does not decode is logged and changes nothing; nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/discord/types.hpp"

namespace teambridge::platform::discord {

class State {
 public:
  using Channels = std::unordered_map<Snowflake, std::shared_ptr<const discord::Channel>>;
  static constexpr std::size_t kShards = 32;
  // Archived threads kept beyond those of the live state.
  static constexpr std::size_t kDefaultMaxArchived = 2000;

  // The whole state at one moment.
  class View {
   public:
    // The channel or thread, or null.
    const discord::Channel* Find(const Snowflake& id) const;
    std::size_t Size() const;
    void ForEach(const std::function<void(const discord::Channel&)>& f) const;

   private:
    friend class State;
    std::array<std::shared_ptr<const Channels>, kShards> shards_;
  };

  explicit State(std::size_t maxArchived = kDefaultMaxArchived);

  // The channel or thread, if known.
  std::optional<discord::Channel> Channel(const Snowflake& id) const;
  std::shared_ptr<const View> Snapshot() const;

  // A gateway dispatch; other event types are ignored.
  void OnEvent(std::string_view type, const nlohmann::json& d);
  // What a REST reply showed of a channel the bot just created or changed.
  void Put(const discord::Channel& c);
  // A channel the bot just deleted, and its threads.
  void Remove(const Snowflake& id);

 private:
  class Draft;
  // Runs `change` on a draft of the current state and publishes it.
  template <class F>
  void update(F change);
  // Marks a thread archived or not; forgets the oldest archived threads beyond the bound.
  void noteArchived(Draft& d, const Snowflake& id, bool archived);
  void forget(const std::vector<Snowflake>& ids);
  void removeWithThreads(Draft& d, const Snowflake& id);
  // The channels of a list, with the guild filled in where the event leaves it out (GUILD_CREATE).
  void putAll(Draft& d, const nlohmann::json& list, const char* field, const Snowflake& guild,
              std::string_view type);

  std::mutex writeMu_;
  // Writer's side, under writeMu_: archived threads in the order they were archived (with stale
  // entries of threads since unarchived or gone, skipped when met).
  std::size_t maxArchived_;
  std::unordered_map<Snowflake, uint64_t> archived_;  // thread -> when it was archived
  std::deque<std::pair<Snowflake, uint64_t>> archivedOrder_;
  uint64_t archivedSeq_ = 0;
  // libstdc++ 12's atomic<shared_ptr> synchronises through fences ThreadSanitizer cannot see, so
  // the swap takes this lock instead; it guards nothing but the pointer.
  mutable std::mutex ptrMu_;
  std::shared_ptr<const View> current_;
};

}  // namespace teambridge::platform::discord
