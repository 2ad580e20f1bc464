/*
 * Checks how the controller creates repositories, folders and Coda records for a channel, with the
 * real service clients talking to local fakes. Fresh rebuilds the database, the fakes, the clients
 * and the controller; a test then adds its faults, makes the call, and compares the answer, the
 * requests the fakes received and the stored row. Repositories and folders are driven by tables of
 * cases that share Want as the expected outcome. Faults placed in a fake or in the database must
 * come after Fresh, which replaces both, while the client's password must be set before it.
 */
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/external/cloud.hpp"
#include "internal/external/coda.hpp"
#include "internal/external/git.hpp"
#include "sandbox/fakes/services/fake_coda.hpp"
#include "sandbox/fakes/services/fake_github.hpp"
#include "sandbox/fakes/services/fake_webdav.hpp"
#include "tests/internal/controller/fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/log_capture.hpp"

namespace teambridge::controller::testing {
namespace {

using namespace std::chrono_literals;

// The state a case starts from. kNoChannel and kFails break the table in the same way and differ
// in the channel id the request carries: a kNoChannel case that succeeds proves that no query was
// made.
enum class Lookup {
  kFound,      // the channel is a project, key KEY-7, title Title
  kNotFound,   // the channel is no project
  kNoChannel,  // no channel id given; the tickets table is gone, so a lookup would fail
  kFails,      // the lookup fails: the tickets table is gone
};

// Must match the 'c1' written out in the insert in Fresh, or the kFound cases would find no
// project.
constexpr const char* kChannel = "c1";
constexpr const char* kNoSlug = "в имени нет латинских букв или цифр, задай имя латиницей";

// The real service clients against the fakes, over a fresh database for every case.
class ProvisioningTest : public ControllerTest {
 protected:
  // Empty on purpose: the base set-up runs inside Fresh, once per case and not once per test. A
  // test in this class therefore has no database or controller until it calls Fresh.
  void SetUp() override {}

  void Fresh(Lookup lookup, const std::string& key = "KEY-7", const std::string& columns = "",
             const std::string& values = "") {
    ControllerTest::SetUp();
    github = std::make_unique<fakes::FakeGitHub>("gh-token", "acme");
    webdav = std::make_unique<fakes::FakeWebDAV>("bot", "dav-pass");
    // The client's root folder has to exist first, since WebDAV refuses to make a collection under
    // a missing parent.
    webdav->AddFolder("/Projects");
    codaFake = std::make_unique<fakes::FakeCoda>("dev-token", "AbCdEfGhIj", "grid-auto-0123456789");
    domain::GitConfig gc;
    gc.BaseUrl = github->BaseURL();
    gc.Token = "gh-token";
    gc.OrgName = "acme";
    git = external::NewGit(gc, 2s);
    // davPass is read here, so changing it after Fresh has no effect on the client. The fake
    // itself expects "dav-pass" in every case.
    cloud = external::NewCloud(
        {.BaseUrl = webdav->BaseURL(), .User = "bot", .Pass = davPass, .RootDir = "/Projects/"},
        2s);
    coda = std::make_shared<external::Coda>(domain::CodaConfig{.Farm = "farm-token",
                                                               .Develop = "dev-token",
                                                               .DocID = "AbCdEfGhIj",
                                                               .RuleID = "grid-auto-0123456789"},
                                            2s, codaFake->BaseURL());
    // Comes after the clients are assigned, so that the controller is built with them. Later tests
    // keep the same order when they swap the cloud client or change conf.
    Rebuild();
    if (lookup == Lookup::kFound) {
      Sql("INSERT INTO tickets (key, channelid, title" + columns + ") VALUES ('" + key +
          "', 'c1', 'Title'" + values + ")");
    }
    if (lookup == Lookup::kFails || lookup == Lookup::kNoChannel) {
      Sql("ALTER TABLE tickets RENAME TO tickets_gone");
    }
  }

  // The "name" of every repository creation the fake GitHub received.
  std::vector<std::string> repoNamesAsked() const {
    std::vector<std::string> out;
    for (const auto& r : github->Requests()) {
      // A creation request without a name is listed as "?", which matches no expected list and so
      // fails the case instead of going unnoticed.
      if (r.method == "POST") out.push_back(nlohmann::json::parse(r.body).value("name", "?"));
    }
    return out;
  }
  size_t mkcols() const {
    // Attempts are counted, not folders made: a request that the service refuses still adds one.
    size_t n = 0;
    for (const auto& r : webdav->Requests()) n += r.method == "MKCOL" ? 1 : 0;
    return n;
  }

  std::unique_ptr<fakes::FakeGitHub> github;
  std::unique_ptr<fakes::FakeWebDAV> webdav;
  std::unique_ptr<fakes::FakeCoda> codaFake;
  // The password the client logs in with. It keeps its value from one Fresh to the next, so a
  // table that varies it must set it for each case.
  std::string davPass = "dav-pass";
};

// The expected outcome. kNone is a null project; kStored is the found project with the link also
// written to its row; kAsFound is the found project with its row untouched; kBare is a project
// without key or id that carries just the new link.
struct Want {
  enum Project { kNone, kStored, kAsFound, kBare } project = kNone;
  std::string message = {};  // prefix; empty: no message
};

TEST_F(ProvisioningTest, Repositories) {
  // The defaults describe a found project KEY-7 with nothing recorded and no fault, so an entry
  // names little more than what differs. Designated initialisers must follow the order of these
  // fields.
  struct Case {
    const char* name = "";
    Lookup lookup = Lookup::kFound;
    std::string key = "KEY-7";
    bool recorded = false;  // the repository column is already set
    bool build = false;
    std::string typed = {};
    bool clientFails = false;  // the host refuses: the repository exists
    bool updateFails = false;
    Want want = {};
    std::vector<std::string> asked = {};  // names sent to the host
  };
  // The cases fix how the name is chosen. A found project's key wins over the typed name: KEY-7
  // becomes "key-7", and "ignored" is never sent. The typed name counts only when the key is empty
  // or there is no project: "My Repo" for a build becomes "my-repo-build". A key that is present
  // but yields no slug is an error and does not fall back to the typed name.
  const std::vector<Case> cases = {
      {.name = "project repository",
       .lookup = Lookup::kFound,
       .typed = "ignored",
       .want = {Want::kStored, ""},
       .asked = {"key-7"}},
      {.name = "build repository",
       .lookup = Lookup::kFound,
       .build = true,
       .want = {Want::kStored, ""},
       .asked = {"key-7-build"}},
      {.name = "build repository recorded",
       .lookup = Lookup::kFound,
       .recorded = true,
       .build = true,
       .want = {Want::kAsFound, "build git already exists"}},
      {.name = "project repository recorded",
       .lookup = Lookup::kFound,
       .recorded = true,
       .want = {Want::kAsFound, "project git already exists"}},
      {.name = "host refuses, project",
       .lookup = Lookup::kFound,
       .clientFails = true,
       .want = {Want::kAsFound, "unable to create git w/ an error: bad response, raw content:\n"},
       .asked = {"key-7"}},
      {.name = "row update fails",
       .lookup = Lookup::kFound,
       .updateFails = true,
       .want = {Want::kAsFound, "unable to update project: "},
       .asked = {"key-7"}},
      {.name = "empty key takes the typed name",
       .lookup = Lookup::kFound,
       .key = "",
       .build = true,
       .typed = "My Repo",
       .want = {Want::kStored, ""},
       .asked = {"my-repo-build"}},
      {.name = "empty key and name: nothing asked",
       .lookup = Lookup::kFound,
       .key = "",
       .build = true,
       .want = {Want::kAsFound, kNoSlug}},
      {.name = "key without Latin letters",
       .lookup = Lookup::kFound,
       .key = "ПРОЕКТ-Ж",
       .typed = "ignored",
       .want = {Want::kAsFound, kNoSlug}},
      {.name = "not a project, name without Latin letters",
       .lookup = Lookup::kNotFound,
       .build = true,
       .typed = "Проект",
       .want = {Want::kNone, kNoSlug}},
      {.name = "not a project",
       .lookup = Lookup::kNotFound,
       .build = true,
       .typed = "Side Tool",
       .want = {Want::kBare, ""},
       .asked = {"side-tool-build"}},
      {.name = "host refuses, not a project",
       .lookup = Lookup::kNotFound,
       .typed = "x",
       .clientFails = true,
       .want = {Want::kNone, "bad response, raw content:\n"},
       .asked = {"x"}},
      {.name = "not a project, no name",
       .lookup = Lookup::kNotFound,
       .want = {Want::kNone, "передано пустое имя"}},
      {.name = "no channel: no lookup",
       .lookup = Lookup::kNoChannel,
       .typed = "tool",
       .want = {Want::kBare, ""},
       .asked = {"tool"}},
      {.name = "no channel, no name",
       .lookup = Lookup::kNoChannel,
       .want = {Want::kNone, "передано пустое имя"}},
      {.name = "lookup fails",
       .lookup = Lookup::kFails,
       .typed = "x",
       .want = {Want::kNone, "unable to retrieve project from db: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string column = c.build ? "build_git" : "project_git";
    // Only the column for the requested kind is filled in advance, so a "recorded" case tests the
    // column that the call is about to set.
    Fresh(c.lookup, c.key, c.recorded ? ", " + column : "",
          c.recorded ? ", 'https://old/repo'" : "");
    // Taking the name in advance makes the host refuse the creation. at() throws if such a case
    // lists no name.
    if (c.clientFails) github->AddRepo(c.asked.at(0));
    // The row can still be read, so the call gets as far as creating the repository and fails only
    // when recording it.
    if (c.updateFails) RefuseUpdates("tickets");

    // kNotFound sends a real channel id that has no row; only kNoChannel sends an empty one.
    GitRequest req{.ChannelID = c.lookup == Lookup::kNoChannel ? "" : kChannel,
                   .InsertedName = c.typed,
                   .IsBuildGit = c.build};
    // Opened after the set-up, so that the log holds what the call itself wrote.
    testsupport::LogCapture capture;
    auto r = ctl->CreateGit(req);
    const std::string log = capture.Take();

    EXPECT_EQ(repoNamesAsked(), c.asked);
    if (c.want.message.empty()) {
      // The message is dereferenced only when the comparison fails, which is when it has a value.
      EXPECT_EQ(r.Message, std::nullopt) << r.Message->message;
    } else {
      ASSERT_TRUE(r.Message.has_value());
      EXPECT_TRUE(r.Message->message.starts_with(c.want.message)) << r.Message->message;
    }
    // Checked in both directions: the refused update must be logged, and no other case may log
    // this text.
    EXPECT_EQ(log.contains("unable to scan row from db: "), c.updateFails) << log;

    // The link uses the public host name even though the client talks to the fake. Asking for
    // "key-7-build" gives a link that ends in acme/key-7-build.
    const std::string link = c.asked.empty() ? "" : "https://github.com/acme/" + c.asked[0];
    // With no project this falls back to link just to avoid a null dereference; the kNone branch
    // below does not read it.
    const std::string& got = !r.Project ? link
                             : c.build  ? r.Project->BuildGit
                                        : r.Project->ProjectGit;
    switch (c.want.project) {
      case Want::kNone:
        EXPECT_EQ(r.Project, nullptr);
        break;
      case Want::kStored:
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, c.key);
        EXPECT_EQ(r.Project->Name, "Title");
        EXPECT_EQ(got, link);
        EXPECT_EQ(Value("SELECT " + column + " FROM tickets"), link);
        // updated_at is NULL in a row that Fresh inserted, so a recent time proves that this call
        // wrote it. A NULL would make the comparison NULL, not "true".
        EXPECT_EQ(Value("SELECT (updated_at > now() - interval '1 minute')::text FROM tickets"),
                  "true");
        break;
      case Want::kAsFound:
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, c.key);
        // For a refused creation or update the returned project must not carry the new link; a
        // recorded link comes back as it was.
        EXPECT_EQ(got, c.recorded ? "https://old/repo" : "");
        EXPECT_EQ(Value("SELECT updated_at FROM tickets"), std::nullopt);
        break;
      case Want::kBare:
        // This branch runs no SQL on tickets, because the case without a channel ends here with
        // the table renamed away.
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, "");
        EXPECT_EQ(r.Project->ID, "");
        EXPECT_EQ(got, link);
        // The other repository field must stay empty, so a build link cannot end up in the project
        // field or the reverse.
        EXPECT_EQ(c.build ? r.Project->ProjectGit : r.Project->BuildGit, "");
        break;
    }
  }
}

TEST_F(ProvisioningTest, Folders) {
  struct Case {
    const char* name = "";
    Lookup lookup = Lookup::kFound;
    std::string key = "KEY-7";
    bool recorded = false;
    std::string typed = {};
    bool exists = false;       // the folder is already on the service
    bool clientFails = false;  // the service refuses the login
    bool updateFails = false;
    Want want = {};
    std::string folder = {};  // slug of the folder asked for; empty: no MKCOL
  };
  // These rules differ from those for repositories. A service failure still ends in kStored, with
  // an empty link in the row. A folder that already exists gives its link together with a message.
  // An empty channel id is still looked up, so it fails when the table is gone.
  const std::vector<Case> cases = {
      {.name = "created",
       .lookup = Lookup::kFound,
       .typed = "ignored",
       .want = {Want::kStored, ""},
       .folder = "key-7"},
      {.name = "already recorded",
       .lookup = Lookup::kFound,
       .recorded = true,
       .want = {Want::kAsFound, ""}},
      {.name = "already on the service",
       .lookup = Lookup::kFound,
       .exists = true,
       .want = {Want::kStored, "guess, that folder already exists"},
       .folder = "key-7"},
      {.name = "service refuses",
       .lookup = Lookup::kFound,
       .clientFails = true,
       .want = {Want::kStored, "bad response"},
       .folder = "key-7"},
      {.name = "row update fails",
       .lookup = Lookup::kFound,
       .updateFails = true,
       .want = {Want::kAsFound, "unable to update project: "},
       .folder = "key-7"},
      {.name = "empty key takes the typed name",
       .lookup = Lookup::kFound,
       .key = "",
       .typed = "Docs",
       .want = {Want::kStored, ""},
       .folder = "docs"},
      {.name = "not a project",
       .lookup = Lookup::kNotFound,
       .typed = "Docs",
       .want = {Want::kBare, ""},
       .folder = "docs"},
      {.name = "not a project, already on the service",
       .lookup = Lookup::kNotFound,
       .typed = "Docs",
       .exists = true,
       .want = {Want::kBare, "guess, that folder already exists"},
       .folder = "docs"},
      {.name = "not a project, no name",
       .lookup = Lookup::kNotFound,
       .want = {Want::kNone, "передано пустое имя"}},
      {.name = "not a project, name without Latin letters",
       .lookup = Lookup::kNotFound,
       .typed = "Проект",
       .want = {Want::kNone, kNoSlug}},
      {.name = "key and name without Latin letters",
       .lookup = Lookup::kFound,
       .key = "—",
       .typed = "Папка",
       .want = {Want::kAsFound, kNoSlug}},
      {.name = "no channel: still looked up",
       .lookup = Lookup::kNoChannel,
       .typed = "Docs",
       .want = {Want::kNone, "unable to retrieve project from db: "}},
      {.name = "lookup fails",
       .lookup = Lookup::kFails,
       .typed = "Docs",
       .want = {Want::kNone, "unable to retrieve project from db: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case and ahead of Fresh, which hands the password to the client; otherwise a
    // "wrong" from one case would carry over into the next.
    davPass = c.clientFails ? "wrong" : "dav-pass";
    Fresh(c.lookup, c.key, c.recorded ? ", folder" : "", c.recorded ? ", 'https://old/f/1'" : "");
    if (c.exists) webdav->AddFolder("/Projects/" + c.folder);
    if (c.updateFails) RefuseUpdates("tickets");

    FolderRequest req{.ChannelID = c.lookup == Lookup::kNoChannel ? "" : kChannel,
                      .InsertedName = c.typed};
    testsupport::LogCapture capture;
    auto r = ctl->CreateFolder(req);
    const std::string log = capture.Take();

    // One attempt at most, and it is made even when the folder is already on the service, which is
    // how the controller learns that it exists.
    EXPECT_EQ(mkcols(), c.folder.empty() ? 0u : 1u);
    if (c.want.message.empty()) {
      EXPECT_EQ(r.Message, std::nullopt) << r.Message->message;
    } else {
      ASSERT_TRUE(r.Message.has_value());
      EXPECT_TRUE(r.Message->message.starts_with(c.want.message)) << r.Message->message;
    }
    EXPECT_EQ(log.contains("unable to scan row from db: "), c.updateFails) << log;

    // The id is assigned by the fake, so the expected link can be built only after the call: id 12
    // would give the base URL followed by "/f/12". A refused login leaves no folder, hence an
    // empty link.
    const int64_t id = c.folder.empty() ? 0 : webdav->FileID("/Projects/" + c.folder);
    const std::string link =
        c.clientFails || id == 0 ? "" : webdav->BaseURL() + "/f/" + std::to_string(id);
    switch (c.want.project) {
      case Want::kNone:
        EXPECT_EQ(r.Project, nullptr);
        break;
      case Want::kStored:
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, c.key);
        EXPECT_EQ(r.Project->Folder, link);
        // Stored even when empty, so the next call tries again.
        EXPECT_EQ(Value("SELECT folder FROM tickets"), link);
        break;
      case Want::kAsFound:
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, c.key);
        EXPECT_EQ(r.Project->Folder, c.recorded ? "https://old/f/1" : "");
        // A NULL updated_at shows that the row was not written, which covers both the recorded
        // folder and the refused update.
        EXPECT_EQ(Value("SELECT updated_at FROM tickets"), std::nullopt);
        break;
      case Want::kBare:
        ASSERT_NE(r.Project, nullptr);
        EXPECT_EQ(r.Project->Key, "");
        EXPECT_EQ(r.Project->Folder, link);
        // A link made for a channel that is no project must not land in any row.
        EXPECT_EQ(Value("SELECT count(*) FROM tickets WHERE folder IS NOT NULL"), "0");
        break;
    }
  }
}

// A cloud client that makes nothing and says nothing must not read as a success.
class SilentCloud : public adapters::ICloud {
 public:
  domain::Response CreateFolder(const std::string&) override {
    return {std::make_shared<domain::Folder>(), std::nullopt};
  }
};

TEST_F(ProvisioningTest, FolderWithoutLinkOrProblemIsReported) {
  Fresh(Lookup::kFound);
  cloud = std::make_shared<SilentCloud>();
  // Fresh has already built the controller around the real client, so the replacement needs a
  // second Rebuild to take effect.
  Rebuild();
  auto r = ctl->CreateFolder({.ChannelID = kChannel, .InsertedName = ""});
  ASSERT_NE(r.Project, nullptr);
  ASSERT_TRUE(r.Message.has_value());
  EXPECT_EQ(r.Message->message, "unable to create folder");
  // The empty link is stored as an empty text, as it is when the service refuses.
  EXPECT_EQ(Value("SELECT folder FROM tickets"), "");

  // No row exists for this channel, so the same message must also come from the path without a
  // project.
  auto bare = ctl->CreateFolder({.ChannelID = "other", .InsertedName = "Docs"});
  ASSERT_TRUE(bare.Message.has_value());
  EXPECT_EQ(bare.Message->message, "unable to create folder");
}

TEST_F(ProvisioningTest, CodaGetsTheProjectRecord) {
  // project_git is filled to show that it reaches "git"; the two columns left NULL must arrive as
  // empty strings, not as null or missing fields.
  Fresh(Lookup::kFound, "KEY-7", ", project_git", ", 'https://github.com/acme/key-7'");
  auto id = ctl->CreateCoda("g1", kChannel);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(id->contains(':')) << *id;
  ASSERT_EQ(codaFake->Payloads().size(), 1u);
  // The whole object is compared, so an extra field in the payload would fail the test as well.
  EXPECT_EQ(codaFake->Payloads()[0], nlohmann::json::parse(R"({
      "id": "KEY-7", "summary": "Title", "url": "https://discord.com/channels/g1/c1",
      "git": "https://github.com/acme/key-7", "git-build": "", "folder": ""})"));

  {
    // The variable has to hold only while conf is read, hence the inner block. Its value ends in a
    // slash, and the link expected below has a single slash before "channels".
    testsupport::ScopedEnv web("DISCORD_WEB_URL", "http://127.0.0.1:9/");
    conf.Discord.WebURL = domain::ReadConfigFromEnv().Discord.WebURL;
  }
  Rebuild();
  ASSERT_TRUE(ctl->CreateCoda("g1", kChannel));
  // The fake keeps earlier payloads, so the second call is at index 1.
  EXPECT_EQ(codaFake->Payloads().at(1).value("url", ""), "http://127.0.0.1:9/channels/g1/c1");

  // "abc" has no colon, unlike the id accepted above, and the error must quote it.
  codaFake->SetRequestID("abc");
  auto bad = ctl->CreateCoda("g1", kChannel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unexpected coda response: abc");
}

TEST_F(ProvisioningTest, CodaWithoutProject) {
  // A missing project is an error here, whereas GetProjectByChannelID reports it as a success with
  // a null pointer.
  Fresh(Lookup::kNotFound);
  auto none = ctl->CreateCoda("g1", kChannel);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "project wasn't found in the db");

  Sql("ALTER TABLE tickets RENAME TO tickets_gone");
  auto failed = ctl->CreateCoda("g1", kChannel);
  ASSERT_FALSE(failed);
  // The error must name the table, so that a failed query can be told from a project that was not
  // found.
  EXPECT_TRUE(failed.error().message.contains("tickets")) << failed.error().message;
  // Covers both calls above: nothing may be sent to Coda unless a project was read.
  EXPECT_TRUE(codaFake->Payloads().empty());
}

}  // namespace
}  // namespace teambridge::controller::testing
