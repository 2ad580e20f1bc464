// The guild members the bot learnt of lately, so that reading a member seldom costs a request on
// Discord's guild-wide bucket (5 per 5 s): from the gateway (an interaction's member, a message's
// author with its member, GUILD_MEMBER_ADD/UPDATE; GUILD_MEMBER_REMOVE forgets one) and from the
// bot's own lookups. An entry is fresh for `fresh` after it was last seen, and the least recently
// seen go beyond `maxEntries`. A lookup that misses asks Discord, and every caller asking for the
// same member meanwhile waits for that one request. Only members are kept: a lookup that fails (a
// user who left: 404) is asked again next time, and one under way when the gateway tells of the
// member's removal is not kept.
//
//   Members m;
//   m.OnEvent(ev.type, ev.d);                 // the gateway thread
//   auto member = m.Get(rest, guild, user);   // a handler
//
// Thread safety: safe for concurrent use; OnEvent never waits for a lookup.
// Failure: an event without a usable member changes nothing; Get returns REST's error; nothing
// throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/error.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::platform::discord {

class Rest;

struct MembersOptions {
  std::size_t maxEntries = 20000;
  // Only a removal the gateway does not announce (without the members intent) outlives this.
  std::chrono::milliseconds fresh{std::chrono::minutes(10)};
};

class Members {
 public:
  explicit Members(MembersOptions opts = {});
  ~Members();
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // A gateway dispatch; other event types are ignored.
  void OnEvent(std::string_view type, const nlohmann::json& d);
  void Put(const Snowflake& guild, const Member& m);
  void Forget(const Snowflake& guild, const Snowflake& user);
  // The fresh entry, if any; no request.
  std::optional<Member> Find(const Snowflake& guild, const Snowflake& user);
  // The fresh entry, else Discord's answer (kept when it is a member).
  Result<Member> Get(Rest& rest, const Snowflake& guild, const Snowflake& user);

  std::size_t Size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string key;
    Member member;
    Clock::time_point seen;
  };
  struct Flight;
  static std::string keyOf(const Snowflake& guild, const Snowflake& user);
  void putLocked(std::string key, const Member& m);
  const Member* freshLocked(const std::string& key) const;

  const MembersOptions opts_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently seen first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace teambridge::platform::discord
