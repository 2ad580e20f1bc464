// The channel state: what the gateway and the bot's own REST replies make of it, and readers that
// run while it changes.
#include "platform/discord/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/discord/rest.hpp"
#include "platform/discord/session.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using fakes::discord::FakeDiscord;
using nlohmann::json;

json channel(const std::string& id, int type, const std::string& name,
             const std::string& parent = "") {
  json j{{"id", id}, {"type", type}, {"name", name}};
  if (!parent.empty()) j["parent_id"] = parent;
  return j;
}

// A field of a known channel; "<missing>" when the state lacks it.
std::string nameOf(const State& st, const std::string& id) {
  auto ch = st.Channel(id);
  return ch ? ch->name : "<missing>";
}

TEST(State, FollowsTheGatewaysChannelAndThreadEvents) {
  State st;
  // GUILD_CREATE leaves the guild out of its channel objects.
  st.OnEvent("GUILD_CREATE",
             json{{"id", "1"},
                  {"channels",
                   {channel("10", kChannelGuildText, "general"),
                    channel("20", kChannelGuildForum, "tasks")}},
                  {"threads", {channel("21", kChannelPublicThread, "post", "20")}}});
  ASSERT_TRUE(st.Channel("10") && st.Channel("21"));
  EXPECT_EQ(st.Channel("10")->guild_id, "1");
  EXPECT_EQ(st.Channel("21")->parent_id, "20");

  json renamed = channel("10", kChannelGuildText, "lobby");
  renamed["guild_id"] = "1";
  st.OnEvent("CHANNEL_UPDATE", renamed);
  EXPECT_EQ(nameOf(st, "10"), "lobby");
  st.OnEvent("THREAD_CREATE", channel("22", kChannelPublicThread, "second", "20"));
  st.OnEvent("THREAD_DELETE", json{{"id", "22"}, {"type", 11}, {"parent_id", "20"}});
  EXPECT_FALSE(st.Channel("22"));

  // Bad events change nothing; events of other kinds are not looked at.
  st.OnEvent("CHANNEL_UPDATE", json{{"id", 10}, {"type", "text"}});
  st.OnEvent("GUILD_CREATE", json{{"id", "1"}, {"unavailable", "yes"}, {"channels", 7}});
  st.OnEvent("MESSAGE_CREATE", channel("10", kChannelGuildText, "x"));
  EXPECT_EQ(nameOf(st, "10"), "lobby");
  EXPECT_EQ(st.Snapshot()->Size(), 3u);

  // A deleted forum takes its threads along; an outage keeps what is known; leaving the guild not.
  st.OnEvent("CHANNEL_DELETE", channel("20", kChannelGuildForum, "tasks"));
  EXPECT_FALSE(st.Channel("20"));
  EXPECT_FALSE(st.Channel("21"));
  st.OnEvent("GUILD_DELETE", json{{"id", "1"}, {"unavailable", true}});
  EXPECT_TRUE(st.Channel("10"));
  st.OnEvent("GUILD_DELETE", json{{"id", "1"}});
  EXPECT_FALSE(st.Channel("10"));

  // Direct messages are left to REST.
  st.OnEvent("CHANNEL_CREATE", channel("30", kChannelDM, ""));
  EXPECT_FALSE(st.Channel("30"));
}

// The bot's own changes are in the state as soon as the REST call returns, before any event.
TEST(State, LearnsTheBotsOwnChangesFromRESTReplies) {
  FakeDiscord fake;
  auto forum = fake.AddForum("tasks");
  auto st = std::make_shared<State>();
  RestOptions o;
  o.baseURL = fake.APIURL();
  o.state = st;
  Rest rest(fake.Token(), o);

  ForumTag tag;
  tag.name = "Готово";
  ChannelEdit e;
  e.available_tags = std::vector<ForumTag>{tag};
  ASSERT_TRUE(rest.ChannelEdit(forum, e).has_value());
  ASSERT_TRUE(st->Channel(forum));
  ASSERT_EQ(st->Channel(forum)->available_tags.size(), 1u);
  EXPECT_FALSE(st->Channel(forum)->available_tags[0].id.empty());

  auto made = rest.GuildChannelCreate(fake.GuildID(), "abc-1", kChannelGuildText);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(nameOf(*st, made->id), "abc-1");
  auto post = rest.ForumThreadStart(forum, "post", {}, {"text", {}});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(st->Channel(post->id)->parent_id, forum);
  ASSERT_TRUE(rest.ChannelDelete(forum).has_value());
  EXPECT_FALSE(st->Channel(forum));
  EXPECT_FALSE(st->Channel(post->id));
}

// The session feeds the state from the gateway: GUILD_CREATE at connect, then every change.
TEST(State, TheSessionKeepsItFromTheGateway) {
  FakeDiscord::Options fo;
  fo.heartbeatInterval = 100ms;
  FakeDiscord fake(fo);
  auto general = fake.AddTextChannel("general");
  SessionOptions so;
  so.rest.baseURL = fake.APIURL();
  so.gatewayURL = fake.GatewayURL();
  Session s(fake.Token(), so);
  ASSERT_EQ(s.Open(), std::nullopt);

  using testsupport::Eventually;
  ASSERT_TRUE(Eventually([&] { return s.State().Channel(general).has_value(); }));
  EXPECT_EQ(s.State().Channel(general)->guild_id, fake.GuildID());
  auto later = fake.AddTextChannel("later");
  EXPECT_TRUE(Eventually([&] { return s.State().Channel(later).has_value(); }));
  s.Close();
}

json thread(const std::string& id, const std::string& parent, bool archived) {
  json j = channel(id, kChannelPublicThread, "post " + id, parent);
  j["guild_id"] = "9";
  j["thread_metadata"] = {{"archived", archived}};
  return j;
}

// A forum gathers a thread per task: archived threads beyond the bound are forgotten, the longest
// archived first, while live channels and threads stay whatever their number.
TEST(State, ForgetsTheOldestArchivedThreadsBeyondTheBound) {
  State st(3);
  st.OnEvent("GUILD_CREATE",
             json{{"id", "9"}, {"channels", {channel("20", kChannelGuildForum, "tasks")}}});
  for (int i = 0; i < 10; ++i)
    st.OnEvent("THREAD_CREATE", thread(std::to_string(100 + i), "20", false));
  for (const char* id : {"100", "101", "102"}) st.OnEvent("THREAD_UPDATE", thread(id, "20", true));
  // Unarchived again: no longer counts, and its earlier archiving does not evict it later.
  st.OnEvent("THREAD_UPDATE", thread("101", "20", false));
  st.OnEvent("THREAD_UPDATE", thread("103", "20", true));
  EXPECT_EQ(st.Snapshot()->Size(), 11u);
  st.OnEvent("THREAD_UPDATE", thread("104", "20", true));  // the fourth archived: 100 goes
  EXPECT_FALSE(st.Channel("100").has_value());
  for (const char* id : {"101", "102", "103", "104", "105", "20"})
    EXPECT_TRUE(st.Channel(id).has_value()) << id;
  // A deleted archived thread leaves room: archiving one more forgets nothing.
  st.OnEvent("THREAD_DELETE", thread("102", "20", true));
  st.OnEvent("THREAD_UPDATE", thread("105", "20", true));
  for (const char* id : {"103", "104", "105"}) EXPECT_TRUE(st.Channel(id).has_value()) << id;
  // Archived threads in a list count too; the bound holds through any number of them.
  json sync{{"guild_id", "9"}, {"threads", json::array()}};
  for (int i = 0; i < 50; ++i)
    sync["threads"].push_back(thread(std::to_string(200 + i), "20", true));
  st.OnEvent("THREAD_LIST_SYNC", sync);
  // The forum, the five live threads and the last three archived.
  EXPECT_EQ(st.Snapshot()->Size(), 9u);
  for (const char* id : {"247", "248", "249", "101", "106", "109"})
    EXPECT_TRUE(st.Channel(id).has_value()) << id;
  for (const char* id : {"103", "105", "246"}) EXPECT_FALSE(st.Channel(id).has_value()) << id;
}

// Readers on many threads while a writer changes the state: each sees one whole snapshot.
TEST(State, ReadersSeeWholeSnapshotsWhileItChanges) {
  State st;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto snap = st.Snapshot();
        // The writer renames both channels together in one GUILD_CREATE.
        const Channel* a = snap->Find("1");
        const Channel* b = snap->Find("2");
        if ((a == nullptr) != (b == nullptr)) ++torn;
        if (a != nullptr && b != nullptr && a->name != b->name) ++torn;
        (void)st.Channel("1");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    st.OnEvent("GUILD_CREATE",
               json{{"id", "9"},
                    {"channels",
                     {channel("1", kChannelGuildText, n), channel("2", kChannelGuildText, n)}}});
    if (i % 10 == 0) st.Put(Channel{"3", kChannelGuildText, "9", n, "", "", {}, {}});
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(nameOf(st, "1"), "1999");
}

}  // namespace
}  // namespace teambridge::platform::discord
