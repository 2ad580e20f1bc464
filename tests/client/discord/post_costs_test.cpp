// What forum posts cost the bot: a member the bot was told of costs no lookup, a removal it was
// told of is refused as before, posts of one unknown author share one lookup, and posts beyond
// their queue neither stop the interactions nor get lost.
#include <gmock/gmock.h>

#include "tests/client/discord/fixture.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::StartsWith;

class PostCostTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    // One post at a time, one waiting: the rest overflow.
    session.posts = {.maxThreads = 1, .minThreads = 0, .idleTimeout = 1s, .maxQueued = 1};
    StartBot();
  }

  size_t memberLookups() const {
    size_t n = 0;
    for (const auto& r : fake->Requests()) {
      if (r.method == "GET" &&
          r.path.starts_with("/api/v10/guilds/" + fake->GuildID() + "/members/"))
        ++n;
    }
    return n;
  }

  // A command of `user`'s, answered: the bot has read its interaction.
  void interact(const pd::Snowflake& user) {
    auto id = fake->InjectCommand(lobby, user, "ping");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Eventually([&] { return fake->Interaction(id)->acknowledged; }));
  }

  bool filed(const pd::Snowflake& thread) {
    return Eventually([&] { return fake->Channel(thread)->name.starts_with("Task ID: "); });
  }
};

TEST_F(PostCostTest, AKnownMemberCostsNoLookupAndAToldRemovalIsRefused) {
  interact(alice);
  interact(bob);
  pd::Snowflake post = fake->UserPost(forum, alice, "Known", "body");
  ASSERT_TRUE(filed(post));
  EXPECT_EQ(memberLookups(), 0u);
  // The post's own reads: the list of its newest message and that message by its id.
  size_t reads = 0;
  for (const auto& r : fake->Requests()) {
    if (r.method == "GET" && r.path.starts_with("/api/v10/channels/" + post)) ++reads;
  }
  EXPECT_EQ(reads, 2u);

  // Bob leaves while his post waits to be read; the gateway says so before the bot reads on.
  fake->HoldNext("GET", "/channels/", true);
  pd::Snowflake left = fake->UserPost(forum, bob, "Left", "body");
  ASSERT_TRUE(fake->WaitHeld(5s));
  fake->RemoveMember(bob);
  fake->Gateway().Dispatch("GUILD_MEMBER_REMOVE", {{"guild_id", fake->GuildID()},
                                                   {"user", {{"id", bob}, {"username", "bob"}}}});
  interact(alice);  // read after the removal
  fake->ReleaseHeld();
  std::vector<fd::MessageState> said;
  ASSERT_TRUE(Eventually([&] {
    said = fake->Messages(left);
    return said.size() >= 2;
  }));
  EXPECT_THAT(said[1].content, StartsWith("unable to file this post as a task: "));
  EXPECT_EQ(fake->Channel(left)->name, "Left");
  EXPECT_EQ(memberLookups(), 1u);
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "1");

  // The refusal is not remembered: back on the server, his next post is filed.
  fake->AddMember(bob, "bob");
  ASSERT_TRUE(filed(fake->UserPost(forum, bob, "Back", "body")));
  EXPECT_EQ(memberLookups(), 2u);
}

TEST_F(PostCostTest, PostsOfOneUnknownAuthorShareOneLookup) {
  pd::Snowflake carol = fake->AddMember("", "carol");
  fake->HoldNext("GET", "/guilds/", true, 4);
  std::vector<pd::Snowflake> posts{fake->UserPost(forum, carol, "c0", "body")};
  ASSERT_TRUE(fake->WaitHeld(5s));
  for (int i = 1; i < 4; ++i)
    posts.push_back(fake->UserPost(forum, carol, "c" + std::to_string(i), "body"));
  // The others have had their time to ask as well.
  EXPECT_FALSE(fake->WaitHeld(500ms, 2));
  fake->ReleaseHeld();
  for (const auto& p : posts) EXPECT_TRUE(filed(p)) << p;
  EXPECT_EQ(memberLookups(), 1u);
  EXPECT_EQ(Value("SELECT count(DISTINCT creator) FROM tasks"), "1");
}

TEST_F(PostCostTest, PostsBeyondTheirQueueAreFiledAndInteractionsGoOn) {
  interact(alice);
  // The first post's read waits; the second waits for the one post thread, the rest overflow.
  fake->HoldNext("GET", "/channels/", true);
  std::vector<pd::Snowflake> posts{fake->UserPost(forum, alice, "p0", "body")};
  ASSERT_TRUE(fake->WaitHeld(5s));
  for (int i = 1; i < 5; ++i) {
    posts.push_back(fake->UserPost(forum, alice, "p" + std::to_string(i), "body"));
  }
  interact(bob);
  fake->ReleaseHeld();
  for (const auto& p : posts) {
    EXPECT_TRUE(Eventually([&] { return fake->Channel(p)->name.starts_with("Task ID: "); }, 30s))
        << p;
    EXPECT_EQ(fake->Messages(p).size(), 2u) << p;  // the post and one task message
  }
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "5");
  EXPECT_EQ(Value("SELECT count(*) FROM forum_posts"), "5");
}

}  // namespace
}  // namespace teambridge::client::discord::testing
