// The member cache as the gateway feeds it: which events teach or forget a member, what is
// ignored, and the bounds of size and freshness.
#include "platform/discord/members.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace teambridge::platform::discord {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json user(const std::string& id) { return {{"id", id}, {"username", "u" + id}}; }

TEST(MembersTest, TheGatewayTeachesAndForgetsMembers) {
  struct Case {
    const char* what;
    const char* type;
    json d;
    bool known;  // user "1" of guild "9" afterwards
  };
  const Case cases[] = {
      {"an interaction's member",
       "INTERACTION_CREATE",
       {{"guild_id", "9"}, {"member", {{"user", user("1")}}}},
       true},
      {"a direct message's interaction", "INTERACTION_CREATE", {{"user", user("1")}}, false},
      {"a message's author with its member",
       "MESSAGE_CREATE",
       {{"guild_id", "9"}, {"author", user("1")}, {"member", {{"nick", "n"}}}},
       true},
      {"a webhook's message",
       "MESSAGE_CREATE",
       {{"guild_id", "9"}, {"webhook_id", "5"}, {"author", user("1")}, {"member", json::object()}},
       false},
      {"a message without its member",
       "MESSAGE_CREATE",
       {{"guild_id", "9"}, {"author", user("1")}},
       false},
      {"a member who joined", "GUILD_MEMBER_ADD", {{"guild_id", "9"}, {"user", user("1")}}, true},
      {"a member's update", "GUILD_MEMBER_UPDATE", {{"guild_id", "9"}, {"user", user("1")}}, true},
      {"a member of another guild",
       "GUILD_MEMBER_ADD",
       {{"guild_id", "8"}, {"user", user("1")}},
       false},
      {"a guild id of the wrong type",
       "GUILD_MEMBER_ADD",
       {{"guild_id", 9}, {"user", user("1")}},
       false},
      {"a member that is no object",
       "INTERACTION_CREATE",
       {{"guild_id", "9"}, {"member", "x"}},
       false},
      {"a payload that is no object", "INTERACTION_CREATE", json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Members m;
    m.OnEvent(c.type, c.d);
    EXPECT_EQ(m.Find("9", "1").has_value(), c.known);
    if (!c.known) continue;
    EXPECT_EQ(m.Find("9", "1")->user.id, "1");
    m.OnEvent("GUILD_MEMBER_REMOVE", {{"guild_id", "9"}, {"user", user("1")}});
    EXPECT_FALSE(m.Find("9", "1"));
  }
}

TEST(MembersTest, TheLeastRecentlySeenGoFirstAndOldEntriesAreStale) {
  Members m({.maxEntries = 2, .fresh = 10min});
  for (const char* id : {"1", "2"}) m.Put("9", Member{User{id, "u", false}, ""});
  m.Put("9", Member{User{"1", "u", false}, ""});  // seen again: "2" is now the oldest
  m.Put("9", Member{User{"3", "u", false}, ""});
  EXPECT_TRUE(m.Find("9", "1"));
  EXPECT_FALSE(m.Find("9", "2"));
  EXPECT_TRUE(m.Find("9", "3"));
  EXPECT_EQ(m.Size(), 2u);

  Members stale({.maxEntries = 2, .fresh = 0ms});
  stale.Put("9", Member{User{"1", "u", false}, ""});
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(stale.Find("9", "1"));
}

}  // namespace
}  // namespace teambridge::platform::discord
