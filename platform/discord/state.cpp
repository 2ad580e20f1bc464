#include "platform/discord/state.hpp"

#include <string>
#include <utility>

#include "platform/core/log.hpp"

namespace teambridge::platform::discord {

using nlohmann::json;

namespace {

bool isPrivate(int type) { return type == kChannelDM || type == kChannelGroupDM; }

void eraseWithThreads(State::Channels& m, const Snowflake& id) {
  m.erase(id);
  // Threads go with their channel; Discord sends no event of their own for them.
  std::erase_if(m, [&](const auto& e) { return e.second->parent_id == id; });
}

void eraseGuild(State::Channels& m, const Snowflake& guild) {
  std::erase_if(m, [&](const auto& e) { return e.second->guild_id == guild; });
}

bool unavailable(const json& d) {
  auto it = d.find("unavailable");
  return it != d.end() && it->is_boolean() && it->get<bool>();
}

std::string guildOf(const json& d) {
  auto it = d.find("id");
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The channels of a list, with the guild filled in where the event leaves it out (GUILD_CREATE).
void putAll(State::Channels& m, const json& d, const char* field, const Snowflake& guild,
            std::string_view type) {
  auto it = d.find(field);
  if (it == d.end() || it->is_null()) return;
  if (!it->is_array()) {
    log::Printf("discord: {} {} is not a list; ignored", type, field);
    return;
  }
  for (const json& c : *it) {
    auto ch = DecodeChannel(c);
    if (!ch) {
      log::Printf("discord: a channel of {} ignored: {}", type, ch.error());
      continue;
    }
    if (ch->guild_id.empty()) ch->guild_id = guild;
    if (isPrivate(ch->type)) continue;
    auto id = ch->id;
    m[id] = std::make_shared<const Channel>(std::move(*ch));
  }
}

}  // namespace

State::State() : current_(std::make_shared<const Channels>()) {}

std::shared_ptr<const State::Channels> State::Snapshot() const {
  std::lock_guard lock(ptrMu_);
  return current_;
}

std::optional<Channel> State::Channel(const Snowflake& id) const {
  auto snap = Snapshot();
  auto it = snap->find(id);
  if (it == snap->end()) return std::nullopt;
  return *it->second;
}

template <class F>
void State::update(F change) {
  std::lock_guard lock(writeMu_);
  auto next = std::make_shared<Channels>(*Snapshot());
  change(*next);
  std::shared_ptr<const Channels> old;
  {
    std::lock_guard swap(ptrMu_);
    old = std::exchange(current_, std::move(next));
  }
  // `old` is freed outside the readers' lock.
}

void State::Put(const discord::Channel& c) {
  if (c.id.empty() || isPrivate(c.type)) return;
  auto rec = std::make_shared<const discord::Channel>(c);
  update([&](Channels& m) { m[c.id] = rec; });
}

void State::Remove(const Snowflake& id) {
  update([&](Channels& m) { eraseWithThreads(m, id); });
}

void State::OnEvent(std::string_view type, const json& d) {
  auto channelOf = [&]() -> std::optional<discord::Channel> {
    auto ch = DecodeChannel(d);
    if (!ch) {
      log::Printf("discord: {} ignored: {}", type, ch.error());
      return std::nullopt;
    }
    return std::move(*ch);
  };
  if (type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE" || type == "THREAD_CREATE" ||
      type == "THREAD_UPDATE") {
    if (auto ch = channelOf()) Put(*ch);
  } else if (type == "CHANNEL_DELETE" || type == "THREAD_DELETE") {
    if (auto ch = channelOf()) Remove(ch->id);
  } else if (type == "GUILD_CREATE") {
    if (!d.is_object()) return;
    Snowflake guild = guildOf(d);
    // An outage announces the guild without its channels; what we know stays until it is back.
    if (guild.empty() || unavailable(d)) return;
    // What we know is replaced only by a list that can replace it.
    auto list = d.find("channels");
    if (list == d.end() || !list->is_array()) {
      log::Printf("discord: GUILD_CREATE without a channel list ignored");
      return;
    }
    update([&](Channels& m) {
      eraseGuild(m, guild);
      putAll(m, d, "channels", guild, type);
      putAll(m, d, "threads", guild, type);
    });
  } else if (type == "THREAD_LIST_SYNC") {
    if (!d.is_object()) return;
    auto g = d.find("guild_id");
    Snowflake guild = g != d.end() && g->is_string() ? g->get<std::string>() : std::string();
    update([&](Channels& m) { putAll(m, d, "threads", guild, type); });
  } else if (type == "GUILD_DELETE") {
    if (!d.is_object()) return;
    Snowflake guild = guildOf(d);
    // Without "unavailable" the bot has left the guild; with it, the guild is only out of reach.
    if (guild.empty() || unavailable(d)) return;
    update([&](Channels& m) { eraseGuild(m, guild); });
  }
}

}  // namespace teambridge::platform::discord
