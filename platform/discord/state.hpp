// The channels and threads of the bot's guilds as Discord last told them: from the gateway
// (GUILD_CREATE, CHANNEL_CREATE/UPDATE/DELETE, THREAD_CREATE/UPDATE/DELETE/LIST_SYNC, GUILD_DELETE)
// and from the bot's own REST replies (a channel it created, edited or deleted), so that a read
// right after the bot's own change sees that change. Direct-message channels are not kept: the
// gateway does not announce them; a reader falls back to REST on a miss.
//
// Every change publishes a new immutable snapshot with one pointer swap; readers only copy the
// pointer, never wait for a writer's work, and always see one whole state.
//
//   State st;
//   st.OnEvent("CHANNEL_UPDATE", d);
//   if (auto ch = st.Channel(id)) ...; else ... REST ...
//
// Thread safety: safe for concurrent use; writers take turns, readers hold a lock only to copy the
// snapshot's pointer.
// Failure: an event that does not decode is logged and changes nothing; nothing throws.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/discord/types.hpp"

namespace teambridge::platform::discord {

class State {
 public:
  using Channels = std::unordered_map<Snowflake, std::shared_ptr<const discord::Channel>>;

  State();

  // The channel or thread, if known.
  std::optional<discord::Channel> Channel(const Snowflake& id) const;
  // The whole state at one moment.
  std::shared_ptr<const Channels> Snapshot() const;

  // A gateway dispatch; other event types are ignored.
  void OnEvent(std::string_view type, const nlohmann::json& d);
  // What a REST reply showed of a channel the bot just created or changed.
  void Put(const discord::Channel& c);
  // A channel the bot just deleted, and its threads.
  void Remove(const Snowflake& id);

 private:
  // Runs `change` on a copy of the current state and publishes the copy.
  template <class F>
  void update(F change);

  std::mutex writeMu_;
  // libstdc++ 12's atomic<shared_ptr> synchronises through fences ThreadSanitizer cannot see, so
  // the swap takes this lock instead; it guards nothing but the pointer.
  mutable std::mutex ptrMu_;
  std::shared_ptr<const Channels> current_;
};

}  // namespace teambridge::platform::discord
