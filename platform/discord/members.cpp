/*
 * Keeps guild members in a list ordered by when each was last seen, with a hash map from key to
 * list node for lookup, both under one mutex. Gateway events and successful lookups write through
 * putLocked, which refreshes, reorders and evicts. Get reads that store first, then joins a
 * request already under way for the same key or starts one with the mutex released.
 */
#include "platform/discord/members.hpp"

#include <condition_variable>
#include <exception>
#include <utility>

#include "platform/discord/rest.hpp"

namespace teambridge::platform::discord {

using nlohmann::json;

// Shared by the caller that sends the request and those waiting on it; `result` and `forgotten`
// are read and written under `mu_`.
struct Members::Flight {
  std::condition_variable cv;
  std::optional<Result<Member>> result;
  bool forgotten = false;  // a removal came while it was under way
};

Members::Members(MembersOptions opts) : opts_(opts) {}
Members::~Members() = default;

// The slash keeps pairs apart: guild 1 with user 23 gives "1/23", guild 12 with user 3 gives
// "12/3".
std::string Members::keyOf(const Snowflake& guild, const Snowflake& user) {
  std::string k;
  k.reserve(guild.size() + user.size() + 1);
  k.append(guild).push_back('/');
  k.append(user);
  return k;
}

void Members::OnEvent(std::string_view type, const json& d) {
  if (!d.is_object()) return;
  auto guildOf = [&]() -> Snowflake {
    auto g = d.find("guild_id");
    return g != d.end() && g->is_string() ? g->get<std::string>() : Snowflake();
  };
  if (type == "INTERACTION_CREATE" || type == "GUILD_MEMBER_ADD" || type == "GUILD_MEMBER_UPDATE") {
    // An interaction carries its member (a direct message's, a user instead); the others are one.
    const json* m = &d;
    if (type == "INTERACTION_CREATE") {
      auto it = d.find("member");
      m = it == d.end() ? nullptr : &*it;
    }
    const Snowflake guild = guildOf();
    if (guild.empty() || m == nullptr || !m->is_object()) return;
    if (auto member = DecodeMember(*m); member && !member->user.id.empty()) Put(guild, *member);
  } else if (type == "MESSAGE_CREATE") {
    // A webhook's author is no member; without the member object it is a direct message.
    const Snowflake guild = guildOf();
    if (guild.empty() || d.contains("webhook_id")) return;
    auto m = d.find("member");
    auto a = d.find("author");
    if (m == d.end() || !m->is_object() || a == d.end()) return;
    auto author = DecodeUser(*a);
    if (!author || author->id.empty()) return;
    // The id comes from `author`, since the event's member object is read here only for its nick.
    Member member{std::move(*author), {}};
    if (auto nick = m->find("nick"); nick != m->end() && nick->is_string()) member.nick = *nick;
    Put(guild, member);
  } else if (type == "GUILD_MEMBER_REMOVE") {
    auto u = d.find("user");
    if (u == d.end()) return;
    auto user = DecodeUser(*u);
    const Snowflake guild = guildOf();
    if (user && !user->id.empty() && !guild.empty()) Forget(guild, user->id);
  }
}

// The caller holds `mu_`. Splicing moves the node without invalidating the iterator stored in
// `entries_`, and keeps `order_` sorted by `seen`, so eviction can take from the front.
void Members::putLocked(std::string key, const Member& m) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->member = m;
    it->second->seen = Clock::now();
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back({key, m, Clock::now()});
  entries_.emplace(std::move(key), std::prev(order_.end()));
  while (entries_.size() > opts_.maxEntries) {
    entries_.erase(order_.front().key);
    order_.pop_front();
  }
}

void Members::Put(const Snowflake& guild, const Member& m) {
  std::lock_guard lock(mu_);
  putLocked(keyOf(guild, m.user.id), m);
}

void Members::Forget(const Snowflake& guild, const Snowflake& user) {
  const std::string key = keyOf(guild, user);
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second);
    entries_.erase(it);
  }
  // Marked even when nothing was cached, so that an answer fetched before the removal is not
  // stored after it.
  if (auto f = flights_.find(key); f != flights_.end()) f->second->forgotten = true;
}

// The pointer is good only while `mu_` is held. A stale entry stays in place until it is
// refreshed, forgotten or evicted.
const Member* Members::freshLocked(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || Clock::now() - it->second->seen > opts_.fresh) return nullptr;
  return &it->second->member;
}

std::optional<Member> Members::Find(const Snowflake& guild, const Snowflake& user) {
  std::lock_guard lock(mu_);
  if (const Member* m = freshLocked(keyOf(guild, user))) return *m;
  return std::nullopt;
}

Result<Member> Members::Get(Rest& rest, const Snowflake& guild, const Snowflake& user) {
  const std::string key = keyOf(guild, user);
  std::unique_lock lock(mu_);
  if (const Member* m = freshLocked(key)) return *m;
  if (auto f = flights_.find(key); f != flights_.end()) {
    // This copy keeps the flight alive after the requesting caller erases it from the map.
    std::shared_ptr<Flight> flight = f->second;
    flight->cv.wait(lock, [&] { return flight->result.has_value(); });
    return *flight->result;
  }
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  lock.unlock();
  Result<Member> got = Fail(Error("unable to get the member"));
  try {
    got = rest.GuildMember(guild, user);
  } catch (const std::exception& e) {
    // Turned into an error so that the code below still runs; otherwise the flight would stay in
    // the map and its waiters would never wake.
    got = Fail(Error(e.what()));
  }
  lock.lock();
  flights_.erase(key);
  // A removal only prevents caching; this caller and the waiters still receive the answer.
  if (got && !flight->forgotten) putLocked(key, *got);
  flight->result = got;
  flight->cv.notify_all();
  return got;
}

std::size_t Members::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace teambridge::platform::discord
