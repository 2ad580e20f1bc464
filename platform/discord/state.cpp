/*
 * Keeps a channel cache as a series of immutable views. A change runs under the writer lock on a
 * Draft of the current view, and update swaps the result in if the draft wrote a shard. Beside the
 * view, archived_ and archivedOrder_ decide which archived threads are dropped first. They change
 * in the same writer turn, so code that erases a record must also drop its archive mark.
 */
#include "platform/discord/state.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"

namespace teambridge::platform::discord {

using nlohmann::json;

namespace {

bool isPrivate(int type) { return type == kChannelDM || type == kChannelGroupDM; }

// Reads and writes both choose the shard here; a second rule elsewhere would miss stored records.
// A hash of 70 falls in shard 6 of 32.
std::size_t shardOf(const Snowflake& id) { return std::hash<Snowflake>{}(id) % State::kShards; }

bool unavailable(const json& d) {
  auto it = d.find("unavailable");
  return it != d.end() && it->is_boolean() && it->get<bool>();
}

// Empty when the id is missing or not a string. Callers stop on empty, since it would match
// records without a guild_id.
std::string guildOf(const json& d) {
  auto it = d.find("id");
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// thread_metadata.archived of a thread object; false for anything else.
bool archivedIn(const json& c) {
  if (!c.is_object()) return false;
  auto meta = c.find("thread_metadata");
  if (meta == c.end() || !meta->is_object()) return false;
  auto a = meta->find("archived");
  return a != meta->end() && a->is_boolean() && a->get<bool>();
}

}  // namespace

// The pointer belongs to this view, so the caller must keep the snapshot alive while using it.
const Channel* State::View::Find(const Snowflake& id) const {
  const Channels& m = *shards_[shardOf(id)];
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second.get();
}

std::size_t State::View::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s->size();
  return n;
}

void State::View::ForEach(const std::function<void(const discord::Channel&)>& f) const {
  for (const auto& s : shards_) {
    for (const auto& [id, ch] : *s) f(*ch);
  }
}

// The next state while a change is made: a shard is copied the first time the change writes it;
// the others stay shared with the published state.
class State::Draft {
 public:
  explicit Draft(const View& base) : next_(base) {}

  const Channels& read(std::size_t shard) const { return *next_.shards_[shard]; }

  void put(const Snowflake& id, std::shared_ptr<const discord::Channel> rec) {
    write(shardOf(id))[id] = std::move(rec);
  }
  void erase(const Snowflake& id) {
    std::size_t s = shardOf(id);
    // Checked first because write would copy the shard and have an unchanged state published for
    // an unknown id.
    if (read(s).contains(id)) write(s).erase(id);
  }
  // Erases every record `pred` holds for; the ids erased.
  template <class P>
  std::vector<Snowflake> eraseIf(P pred) {
    std::vector<Snowflake> gone;
    for (std::size_t s = 0; s < kShards; ++s) {
      const Channels& m = read(s);
      // A first pass spares shards without a match the copy. `pred` can therefore run twice on a
      // record and must answer the same both times.
      if (std::none_of(m.begin(), m.end(), [&](const auto& e) { return pred(*e.second); }))
        continue;
      std::erase_if(write(s), [&](const auto& e) {
        if (!pred(*e.second)) return false;
        gone.push_back(e.first);
        return true;
      });
    }
    return gone;
  }

  bool changed() const {
    return std::any_of(mine_.begin(), mine_.end(), [](const auto& p) { return p != nullptr; });
  }
  // mine_ still points at the maps now published, so the draft must not be written after this.
  std::shared_ptr<const View> publish() { return std::make_shared<const View>(std::move(next_)); }

 private:
  Channels& write(std::size_t shard) {
    if (!mine_[shard]) {
      // Copies the map of pointers; the records themselves stay shared with older views.
      mine_[shard] = std::make_shared<Channels>(*next_.shards_[shard]);
      next_.shards_[shard] = mine_[shard];
    }
    return *mine_[shard];
  }

  View next_;
  std::array<std::shared_ptr<Channels>, kShards> mine_{};
};

State::State(std::size_t maxArchived) : maxArchived_(maxArchived) {
  auto empty = std::make_shared<View>();
  auto none = std::make_shared<const Channels>();
  // Every shard needs a map, as Find and ForEach dereference without a null check. One empty map
  // serves all, since the first write to a shard copies it.
  for (auto& s : empty->shards_) s = none;
  current_ = std::move(empty);
}

std::shared_ptr<const State::View> State::Snapshot() const {
  std::lock_guard lock(ptrMu_);
  return current_;
}

std::optional<Channel> State::Channel(const Snowflake& id) const {
  auto snap = Snapshot();
  const discord::Channel* ch = snap->Find(id);
  if (ch == nullptr) return std::nullopt;
  // A copy, because the snapshot that owns the record may be freed on return.
  return *ch;
}

template <class F>
void State::update(F change) {
  // Held from reading the snapshot to the swap, so two writers cannot start from the same view and
  // lose a change. The mutex is not recursive: `change` must work on the draft and not call Put,
  // Remove or OnEvent.
  std::lock_guard lock(writeMu_);
  Draft d(*Snapshot());
  change(d);
  if (!d.changed()) return;
  auto next = d.publish();
  std::shared_ptr<const View> old;
  {
    std::lock_guard swap(ptrMu_);
    old = std::exchange(current_, std::move(next));
  }
  // `old` is freed outside the readers' lock.
}

void State::noteArchived(Draft& d, const Snowflake& id, bool archived) {
  if (!archived) {
    archived_.erase(id);
    return;
  }
  // A repeated update of an archived thread keeps its place in the order.
  if (archived_.contains(id)) return;
  const uint64_t seq = ++archivedSeq_;
  archived_.emplace(id, seq);
  archivedOrder_.emplace_back(id, seq);
  // With a bound of 2: archive A (1) and B (2), unarchive A, archive it again (3), then archive C
  // (4). Entry A/1 is skipped because A now has 3; B/2 matches, so B is dropped.
  while (archived_.size() > maxArchived_ && !archivedOrder_.empty()) {
    auto [oldest, when] = std::move(archivedOrder_.front());
    archivedOrder_.pop_front();
    auto it = archived_.find(oldest);
    if (it == archived_.end() || it->second != when) continue;  // unarchived since, or gone
    archived_.erase(it);
    d.erase(oldest);
  }
  // Entries of threads unarchived or gone pile up only this far.
  if (archivedOrder_.size() > 2 * maxArchived_ + 64) {
    std::erase_if(archivedOrder_, [&](const auto& e) {
      auto it = archived_.find(e.first);
      return it == archived_.end() || it->second != e.second;
    });
  }
}

// Drops only the marks; their entries in archivedOrder_ then match nothing and are skipped.
// Without this, erased threads would count towards the bound and push out others.
void State::forget(const std::vector<Snowflake>& ids) {
  for (const auto& id : ids) archived_.erase(id);
}

void State::putAll(Draft& d, const json& list, const char* field, const Snowflake& guild,
                   std::string_view type) {
  auto it = list.find(field);
  if (it == list.end() || it->is_null()) return;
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
    // Filled in before storing, because guild removal finds records by guild_id.
    if (ch->guild_id.empty()) ch->guild_id = guild;
    if (isPrivate(ch->type)) continue;
    // Taken before `ch` is moved from.
    auto id = ch->id;
    d.put(id, std::make_shared<const discord::Channel>(std::move(*ch)));
    // Must follow the put: with a bound of 0 the thread just noted is itself erased from the
    // draft. The flag comes from the raw JSON, as the decoded record has no field for it.
    noteArchived(d, id, archivedIn(c));
  }
}

void State::Put(const discord::Channel& c) {
  if (c.id.empty() || isPrivate(c.type)) return;
  auto rec = std::make_shared<const discord::Channel>(c);
  update([&](Draft& d) { d.put(c.id, rec); });
}

void State::Remove(const Snowflake& id) {
  update([&](Draft& d) { removeWithThreads(d, id); });
}

void State::removeWithThreads(Draft& d, const Snowflake& id) {
  d.erase(id);
  archived_.erase(id);
  // Threads go with their channel; Discord sends no event of their own for them.
  forget(d.eraseIf([&](const discord::Channel& c) { return c.parent_id == id; }));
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
    auto ch = channelOf();
    if (!ch || ch->id.empty() || isPrivate(ch->type)) return;
    auto rec = std::make_shared<const discord::Channel>(std::move(*ch));
    const bool archived = archivedIn(d);
    update([&](Draft& draft) {
      draft.put(rec->id, rec);
      noteArchived(draft, rec->id, archived);
    });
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
    // Erase and refill share one draft, so no reader sees the guild empty in between, and channels
    // absent from the new list are gone.
    update([&](Draft& draft) {
      forget(draft.eraseIf([&](const discord::Channel& c) { return c.guild_id == guild; }));
      putAll(draft, d, "channels", guild, type);
      putAll(draft, d, "threads", guild, type);
    });
  } else if (type == "THREAD_LIST_SYNC") {
    if (!d.is_object()) return;
    auto g = d.find("guild_id");
    Snowflake guild = g != d.end() && g->is_string() ? g->get<std::string>() : std::string();
    update([&](Draft& draft) { putAll(draft, d, "threads", guild, type); });
  } else if (type == "GUILD_DELETE") {
    if (!d.is_object()) return;
    Snowflake guild = guildOf(d);
    // Without "unavailable" the bot has left the guild; with it, the guild is only out of reach.
    if (guild.empty() || unavailable(d)) return;
    update([&](Draft& draft) {
      forget(draft.eraseIf([&](const discord::Channel& c) { return c.guild_id == guild; }));
    });
  }
}

}  // namespace teambridge::platform::discord
