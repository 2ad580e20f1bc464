// The project commands as a user sees them: project, init_project and info.
#include <gmock/gmock.h>

#include <chrono>

#include "tests/client/discord/fixture.hpp"
#include "tests/support/net.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProjectTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    StartBot();
  }
};

TEST_F(ProjectTest, ProjectMakesANumberedChannelInTheCategoryWithItsCard) {
  Sql("UPDATE appconfig SET ticket_key = 'ABC', ticket_id = 16");
  auto st = Command(lobby, alice, "project", {{"project_name", "My New Game!"}});

  auto made = fake->ChannelsByName("ABC-17-my-new-game");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].parent_id, category);
  EXPECT_THAT(Contents(st), ElementsAre(fmt::format("Project was created: {}/channels/{}/{}",
                                                    kWebURL, fake->GuildID(), made[0].id)));
  EXPECT_EQ(st.followups[0].flags & pd::kMessageFlagEphemeral, 0);
  auto card = fake->Messages(made[0].id);
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].content, "## Project `My New Game!`:\n> 🔑 key: ABC-17");
  EXPECT_EQ(card[0].author.id, fake->BotUser().id);
  EXPECT_EQ(Value("SELECT key || '|' || channelid || '|' || title FROM tickets"),
            "ABC-17|" + made[0].id + "|My New Game!");

  // Discord itself refuses a title shorter than the minimum length.
  EXPECT_TRUE(fake->InjectCommand(lobby, alice, "project", {{"project_name", "ab"}}).empty());
}

TEST_F(ProjectTest, ProjectFailuresTellTheUserAndLeaveNoChannelBehind) {
  // Every numbering fails: nothing can be stored.
  Sql("DELETE FROM appconfig");
  auto st = Command(lobby, alice, "project", {{"project_name", "Broken One"}});
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_EQ(st.followups[0].content, "unable to create project: no rows in result set\n");
  EXPECT_TRUE(fake->ChannelsByName("Broken One").empty());
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "0");

  // The rename is refused: the project stays under the typed name, outside the category.
  Sql("INSERT INTO appconfig VALUES ('TB', 0)");
  fake->FailNext("PATCH", "/channels/", 403,
                 R"({"message": "Missing Permissions", "code": 50013})");
  st = Command(lobby, alice, "project", {{"project_name", "Half Done"}});
  EXPECT_THAT(Contents(st),
              ElementsAre(StartsWith("channel TB-1 created, but unable to edit follow "
                                     "up message: ")));
  EXPECT_THAT(st.followups[0].content, HasSubstr("Missing Permissions"));
  auto left = fake->ChannelsByName("Half Done");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent_id, "");

  // The card cannot be posted: the problem first, then the link.
  fake->FailNext("POST", "/channels/", 403, R"({"message": "Missing Access", "code": 50001})");
  st = Command(lobby, alice, "project", {{"project_name", "No Card"}}, 2);
  auto made = fake->ChannelsByName("TB-2-no-card");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(
      Contents(st),
      ElementsAre("Project was created, but there is some problem with init channel message",
                  fmt::format("Project was created: {}/channels/{}/{}", kWebURL, fake->GuildID(),
                              made[0].id)));
}

TEST_F(ProjectTest, InitProjectAdoptsAChannelOfTheCategoryOnce) {
  auto st = Command(projectChan, alice, "init_project", {{"key", "GAME-1"}});
  EXPECT_THAT(Contents(st), ElementsAre("## Project `GAME-1`:\n> 🔑 key: GAME-1"));
  st = Command(projectChan, bob, "init_project", {{"key", "OTHER-9"}});
  EXPECT_THAT(Contents(st), ElementsAre("## Project `GAME-1`:\n> 🔑 key: GAME-1"));

  // Outside the category, and in a thread of a project channel.
  pd::Snowflake thread = fake->UserPost(forum, alice, "a post", "text");
  for (const auto& ch : {lobby, thread}) {
    st = Command(ch, alice, "init_project", {{"key", "NOPE-1"}});
    EXPECT_THAT(Contents(st), ElementsAre("This channel is not at the project's group"));
  }
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "1");
  // The category check read every channel from the gateway's state.
  for (const auto& ch : {projectChan, lobby, thread}) EXPECT_EQ(Reads(ch), 0u) << ch;
}

TEST_F(ProjectTest, InfoShowsTheCardOfAProjectChannelOnly) {
  auto st = Command(projectChan, alice, "info");
  EXPECT_THAT(Contents(st), ElementsAre("Something wrong with retrieving project from db"));

  Sql("INSERT INTO tickets (key, channelid, title, folder) VALUES ('G-3', '" + projectChan +
      "', 'Game', 'https://cloud/f/7')");
  st = Command(projectChan, alice, "info");
  EXPECT_THAT(Contents(st),
              ElementsAre("## Project `Game`:\n> 🔑 key: G-3\n> 📂 folder: https://cloud/f/7"));
  EXPECT_EQ(Reads(projectChan), 0u);

  // RejectPM reads a channel the gateway never announced (a direct message) through REST; when
  // that read fails, the user keeps the working notice.
  pd::Snowflake dm = fake->AddDM(alice);
  fake->FailNext("GET", "/channels/" + dm, 500, R"({"message": "oops", "code": 0})", 1);
  auto id = fake->InjectCommand(dm, alice, "info");
  ASSERT_TRUE(Eventually([&] { return fake->Interaction(id)->acknowledged; }));
  std::this_thread::sleep_for(100ms);  // nothing more may arrive; a short look is enough here
  EXPECT_TRUE(fake->Interaction(id)->followups.empty());
}

class SilentDatabaseTest : public BotTest {
 protected:
  void SetUp() override {
    SetUpDiscord();
    auto p =
        platform::pg::Pool::New("postgresql://bot:pw@127.0.0.1:" + silent.Port() + "/teambridge",
                                {.maxConns = 2, .timeouts = {.connect = std::chrono::seconds(2)}});
    ASSERT_TRUE(p);
    pool = *p;
    Rebuild();
    StartBot();
  }
  // A database host that completes the TCP handshake and never answers.
  testsupport::SilentPort silent;
};

TEST_F(SilentDatabaseTest, GivesTheUserAnErrorReplyAndTheBotStillStops) {
  auto st = Command(projectChan, alice, "info");
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_THAT(st.followups[0].content, HasSubstr("cannot connect to the database"));
  EXPECT_EQ(StopBot(), std::nullopt);
}

}  // namespace
}  // namespace teambridge::client::discord::testing
