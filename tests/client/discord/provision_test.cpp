// The provisioning commands against the real clients and the fake services: repo, folder and
// coda_ticket.
#include <gmock/gmock.h>

#include "internal/external/cloud.hpp"
#include "internal/external/coda.hpp"
#include "internal/external/git.hpp"
#include "sandbox/fakes/services/fake_coda.hpp"
#include "sandbox/fakes/services/fake_github.hpp"
#include "sandbox/fakes/services/fake_webdav.hpp"
#include "tests/client/discord/fixture.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The reply shared by repo and folder when a name contains no Latin letter or digit to build a
// slug from.
constexpr const char* kNoSlug = "в имени нет латинских букв или цифр, задай имя латиницей";

// The bot talks to the three fakes over their base URLs through the real clients, so the tests can
// check both the reply to the user and what reached each service.
class ProvisionTest : public BotTest {
 protected:
  // The order matters: the configuration is filled first, the clients are built from it, Rebuild
  // follows once they are assigned, and only then does the bot start.
  void SetUp() override {
    BotTest::SetUp();
    // The token, organisation and team repeat the arguments of the fake below; the two must be
    // changed together, and the same goes for the cloud and Coda settings.
    conf.Git = {github.BaseURL(), "gh-token", "bot", "acme", "devs"};
    conf.Cloud = {webdav.BaseURL(), "cloud-user", "cloud-pass", "/Projects/"};
    conf.Coda = {"farm-token", "dev-token", "docABCDEFG", "grid-auto-0123456789"};
    webdav.AddFolder("/Projects");
    // Set on its own after the assignment above, which replaces the whole Coda section and would
    // wipe an earlier value.
    conf.Coda.APIURL = coda_.BaseURL();
    git = external::NewGit(conf.Git, 2s);
    cloud = external::NewCloud(conf.Cloud, 2s);
    coda = external::NewCoda(conf.Coda, 2s);
    Rebuild();
    // Makes projectChan a project channel with key KEY-7, from which the tests derive names such
    // as key-7-build.
    Sql("INSERT INTO tickets (key, channelid, title) VALUES ('KEY-7', '" + projectChan +
        "', 'Game')");
    StartBot();
  }

  // As members, the fakes exist before SetUp runs, so their base URLs can be read there.
  fakes::FakeGitHub github{"gh-token", "acme", "devs"};
  fakes::FakeWebDAV webdav{"cloud-user", "cloud-pass"};
  // The trailing underscore keeps it apart from coda, the client that SetUp assigns.
  fakes::FakeCoda coda_{"dev-token", "docABCDEFG", "grid-auto-0123456789"};
};

// The steps build on each other through the stored ticket and the fake's repositories, so they
// cannot be reordered or run alone.
TEST_F(ProvisionTest, RepoInAndOutsideAProjectChannel) {
  const std::string head = "## Project `Game`:\n> 🔑 key: KEY-7";
  struct step {
    pd::Snowflake channel;
    nlohmann::json options;
    std::string reply;
  };
  // The first step stores key-7-build on the ticket. The second asks again, creates nothing, and
  // gets the same card with the error joined directly to the link, without a line break. The third
  // adds key-7, and the card then shows both links, the project's first.
  const std::vector<step> steps = {
      // a typed name is ignored in a project channel: the key names the repository
      {projectChan,
       {{"repo_type", "build_repo"}, {"name", "ignored"}},
       head + "\n> 🚀 build git: https://github.com/acme/key-7-build"},
      {projectChan,
       {{"repo_type", "build_repo"}},
       head + "\n> 🚀 build git: https://github.com/acme/key-7-buildErrors: build git already "
              "exists"},
      {projectChan,
       {{"repo_type", "project_repo"}},
       head + "\n> 👾 project git: https://github.com/acme/key-7\n> 🚀 build git: "
              "https://github.com/acme/key-7-build"},
      // outside the category: only the new repository, nothing stored
      {lobby,
       {{"repo_type", "project_repo"}, {"name", "Side Tool"}},
       "## Project ``:\n> 🔑 key: \n> 👾 project git: https://github.com/acme/side-tool"},
      {lobby, {{"repo_type", "build_repo"}}, "передано пустое имя"},
      // a name that gives no repository name creates nothing
      {lobby, {{"repo_type", "project_repo"}, {"name", "Проект"}}, std::string(kNoSlug)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.options.dump());
    auto st = Command(s.channel, alice, "repo", s.options);
    EXPECT_THAT(Contents(st), ElementsAre(s.reply));
  }
  // Six steps leave three repositories: the repeated build, the missing name and the Cyrillic name
  // create none.
  EXPECT_THAT(github.RepoNames(), ElementsAre("key-7-build", "key-7", "side-tool"));
  // Still the single row from SetUp, so repositories made from the lobby add no ticket.
  EXPECT_EQ(Value("SELECT count(*) FROM tickets"), "1");

  // A refusal by the Git host reaches the user.
  auto st = Command(lobby, alice, "repo", {{"repo_type", "project_repo"}, {"name", "side tool"}});
  // "side tool" gives the slug side-tool, already taken by "Side Tool" in the steps above, so the
  // host refuses with 422.
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_THAT(st.followups[0].content, HasSubstr("422"));
}

// In the project channel the folder is named after the key; elsewhere the user has to supply a
// name.
TEST_F(ProvisionTest, FolderInAndOutsideAProjectChannel) {
  auto st = Command(projectChan, alice, "folder");
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_THAT(st.followups[0].content, ::testing::StartsWith("## Project `Game`:\n> 🔑 key: KEY-7\n"
                                                             "> 📂 folder: " +
                                                             webdav.BaseURL() + "/f/"));
  // KEY-7 is lowercased and placed under the configured root, /Projects/.
  EXPECT_TRUE(webdav.Exists("/Projects/key-7"));

  // The name is optional to Discord, so the command itself has to turn down its absence outside a
  // project.
  st = Command(lobby, alice, "folder");
  EXPECT_THAT(Contents(st),
              ElementsAre("Надо написать имя для папки, или создать папку из проекта!"));

  // Not the root folder: a name that gives no folder name creates nothing.
  for (const char* name : {"Проект", "!!!"}) {
    // Neither name leaves any character for a slug. Going on with an empty one would point at the
    // root folder itself.
    st = Command(lobby, alice, "folder", {{"name", name}});
    EXPECT_THAT(Contents(st), ElementsAre(kNoSlug)) << name;
  }
  // Counted before the next successful command, so it proves that the three refusals above sent no
  // request.
  EXPECT_EQ(webdav.Requests().size(), 2u);  // the project's MKCOL and PROPFIND

  st = Command(lobby, alice, "folder", {{"name", "Shared Art"}});
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_THAT(st.followups[0].content, ::testing::StartsWith("## Project ``:\n> 🔑 key: \n> 📂 "
                                                             "folder: "));
  // "Shared Art" is lowercased and its space becomes a hyphen.
  EXPECT_TRUE(webdav.Exists("/Projects/shared-art"));
}

TEST_F(ProvisionTest, CodaTicketForAProjectChannelOnly) {
  auto st = Command(projectChan, alice, "coda_ticket");
  ASSERT_EQ(st.followups.size(), 1u);
  // Fatal, because the payload is indexed on the next line.
  ASSERT_EQ(coda_.Payloads().size(), 1u);
  auto sent = coda_.Payloads()[0];
  EXPECT_EQ(sent["id"], "KEY-7");
  EXPECT_EQ(sent["summary"], "Game");
  // The link leads back to the project's Discord channel, built from guild and channel ids.
  EXPECT_EQ(sent["url"], fmt::format("{}/channels/{}/{}", kWebURL, fake->GuildID(), projectChan));
  EXPECT_FALSE(st.followups[0].content.empty());
  EXPECT_THAT(st.followups[0].content, ::testing::Not(HasSubstr("unable")));

  st = Command(lobby, alice, "coda_ticket");
  EXPECT_THAT(Contents(st), ElementsAre("This channel is not at the project's group"));
  // The count has not moved, so the lobby was refused before anything went to Coda.
  EXPECT_EQ(coda_.Payloads().size(), 1u);
  EXPECT_EQ(Reads(projectChan) + Reads(lobby), 0u);  // both known from the gateway

  // The queued reply answers the next request, which is the command below, and so simulates a
  // rejected token.
  coda_.Server().Enqueue(fakes::Reply::Json(401, R"({"statusCode":401,"message":"Unauthorized"})"));
  st = Command(projectChan, alice, "coda_ticket");
  ASSERT_EQ(st.followups.size(), 1u);
  EXPECT_THAT(st.followups[0].content, ::testing::StartsWith("unable to create coda: "));
}

}  // namespace
}  // namespace teambridge::client::discord::testing
