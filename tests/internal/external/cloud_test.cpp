/*
 * Runs CreateFolder against a fake WebDAV server and checks the folder it returns, the requests it
 * sent and what it logged. Creation takes two steps: MKCOL makes the folder, then PROPFIND asks
 * for its file id, from which the private link is built. The tests break one step at a time. When
 * MKCOL fails outright there is no link, and when only the id is missing the link falls back to
 * the folder's path in the web interface. A response can carry a folder and an error together, so
 * both are checked.
 */
#include "internal/external/cloud.hpp"

#include <gtest/gtest.h>

#include "sandbox/fakes/services/fake_webdav.hpp"
#include "tests/internal/external/support.hpp"

namespace teambridge::external {
namespace {

using namespace std::chrono_literals;
using testsupport::LogOf;

// Contains "SECRET", as does the wrong password used further down, so one search of errors and
// logs covers both.
constexpr const char* kPass = "SECRETPASS77";

// The root is joined to the folder name as it stands, so its closing "/" matters: "/Projects/" and
// "x" give "/Projects/x".
domain::CloudConfig conf(const std::string& base, std::string root = "/Projects/") {
  return domain::CloudConfig{base, "bot", kPass, std::move(root)};
}

TEST(Cloud, CreatesFolderAndFindsItsPrivateLink) {
  for (std::string suffix : {"", "/"}) {  // a trailing "/" on the base changes nothing
    fakes::FakeWebDAV dav("bot", kPass);
    dav.AddFolder("/Projects");
    auto cloud = NewCloud(conf(dav.BaseURL() + suffix));
    auto resp = cloud->CreateFolder("My Folder");
    ASSERT_TRUE(resp.Folder);
    EXPECT_FALSE(resp.ErrMessage) << resp.ErrMessage->message;
    EXPECT_EQ(resp.Folder->Title, "my-folder");
    // The path is built from the slug, not from the name given: "My Folder" becomes "my-folder"
    // here, in the request target and in the title.
    EXPECT_EQ(resp.Folder->PathTo, "/apps/files/?dir=/Projects/my-folder");
    ASSERT_TRUE(dav.Exists("/Projects/my-folder"));
    EXPECT_EQ(resp.Folder->PrivateURL,
              dav.BaseURL() + "/f/" + std::to_string(dav.FileID("/Projects/my-folder")));

    auto reqs = dav.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "MKCOL");
    EXPECT_EQ(reqs[0].target, "/remote.php/dav/files/bot/Projects/my-folder");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].method, "PROPFIND");
    EXPECT_EQ(reqs[1].target, "/remote.php/dav/files/bot/Projects/my-folder");
    EXPECT_EQ(
        reqs[1].body,
        R"(<?xml version="1.0"?><a:propfind xmlns:a="DAV:" xmlns:oc="http://owncloud.org/ns">)"
        R"(<a:prop><oc:fileid/></a:prop></a:propfind>)");
    // The two literals join without a line break: 82 bytes and 42 bytes make 124.
    EXPECT_EQ(reqs[1].body.size(), 124u);
    EXPECT_EQ(reqs[1].Header("Content-Type"), "text/xml; charset=utf-8");
    // An empty value means the header was not sent. WebDAV then treats the PROPFIND as one of
    // infinite depth, so the answer may list the folder's contents too.
    EXPECT_EQ(reqs[1].Header("Depth"), "");
  }
}

TEST(Cloud, ExistingFolderGetsItsLinkAndTheGuess) {
  fakes::FakeWebDAV dav("bot", kPass);
  dav.AddFolder("/Projects");
  dav.AddFolder("/Projects/my-folder");
  dav.AddFolder("/Projects/my-folder/inner");  // listed too, since no Depth is sent
  auto cloud = NewCloud(conf(dav.BaseURL()));
  domain::Response resp;
  // Another spelling of the same slug, so MKCOL meets the folder added above.
  std::string log = LogOf([&] { resp = cloud->CreateFolder("my folder"); });
  ASSERT_TRUE(resp.ErrMessage);
  EXPECT_EQ(resp.ErrMessage->message, "guess, that folder already exists");
  EXPECT_TRUE(resp.ErrMessage->Is(ErrorKind::kAlreadyExists));
  // The answer also holds the id of "inner"; the link must use the id of the folder itself.
  EXPECT_EQ(resp.Folder->PrivateURL,
            dav.BaseURL() + "/f/" + std::to_string(dav.FileID("/Projects/my-folder")));
  // The server's raw answer goes to the log, while the caller gets the short guess and an error
  // kind to test for.
  EXPECT_NE(log.find("error: bad response, raw content:\n<?xml"), std::string::npos) << log;
  EXPECT_NE(log.find("The resource you tried to create already exists"), std::string::npos);
}

// None of these names leaves a character for the slug. Joined to the root, an empty slug would
// name "/Projects/" itself, so the call must end before a request is sent.
TEST(Cloud, EmptySlugNeverTargetsTheRootDirectory) {
  fakes::FakeWebDAV dav("bot", kPass);
  dav.AddFolder("/Projects");
  for (const char* name : {"", "???", "Проект"}) {
    auto resp = NewCloud(conf(dav.BaseURL()))->CreateFolder(name);
    ASSERT_TRUE(resp.ErrMessage) << name;
    EXPECT_TRUE(resp.ErrMessage->Is(ErrorKind::kInvalidInput));
    EXPECT_EQ(resp.Folder->PrivateURL, "") << name;
  }
  EXPECT_TRUE(dav.Requests().empty());
}

TEST(Cloud, FileIDTexts) {
  struct Case {
    std::string text;
    // The id is read as a number, so "00042" links to 42. Zero, letters and empty text give no
    // usable id, and the link falls back to the folder's path.
    std::string wantLinkTail;  // after the base address
    std::optional<std::string> wantErr;
  };
  for (const Case& tc : std::vector<Case>{
           {"00042", "/f/42", std::nullopt},
           {"0", "/apps/files/?dir=/Projects/f", "unable to get fileid"},
           {"abc", "/apps/files/?dir=/Projects/f", "unable to get fileid"},
           {"", "/apps/files/?dir=/Projects/f", "unable to get fileid"},
       }) {
    fakes::FakeWebDAV dav("bot", kPass);
    dav.AddFolder("/Projects");
    dav.SetFileIDText(tc.text);
    auto resp = NewCloud(conf(dav.BaseURL()))->CreateFolder("f");
    EXPECT_EQ(resp.Folder->PrivateURL, dav.BaseURL() + tc.wantLinkTail) << tc.text;
    EXPECT_EQ(resp.ErrMessage.has_value(), tc.wantErr.has_value()) << tc.text;
    if (tc.wantErr && resp.ErrMessage) {
      EXPECT_EQ(resp.ErrMessage->message, *tc.wantErr);
    }
  }
}

TEST(Cloud, FailedMkcolIsReportedAndLeavesNoLink) {
  struct Case {
    std::string what;
    std::string base;
    std::string root;
    std::string pass;
    std::string wantInErr;
  };
  fakes::FakeWebDAV dav("bot", kPass);
  dav.AddFolder("/Projects");
  const std::string dead = testsupport::RefusingURL();
  for (const Case& tc : std::vector<Case>{
           {"missing parent", dav.BaseURL(), "/Nope/", kPass, "Parent node does not exist"},
           {"bad password", dav.BaseURL(), "/Projects/", "SECRETWRONG",
            "Username or password does not match"},
           // Without the leading "/" the root runs into the account name.
           {"root without slash", dav.BaseURL(), "Projects/", kPass, "File not found: botProjects"},
           {"unreachable", dead, "/Projects/", kPass, "bad request"},
       }) {
    // One fake serves all the cases, so earlier requests are dropped to let the count below speak
    // for this case alone.
    dav.Server().Clear();
    auto c = conf(tc.base, tc.root);
    c.Pass = tc.pass;
    auto cloud = NewCloud(c, 300ms);
    domain::Response resp;
    std::string log = LogOf([&] { resp = cloud->CreateFolder("x"); });
    ASSERT_TRUE(resp.Folder);
    EXPECT_EQ(resp.Folder->Title, "x");
    EXPECT_EQ(resp.Folder->PathTo, "/apps/files/?dir=" + tc.root + "x");
    // Empty rather than the path link, because here no folder was made that a link could open.
    EXPECT_EQ(resp.Folder->PrivateURL, "") << tc.what;
    ASSERT_TRUE(resp.ErrMessage) << tc.what;
    EXPECT_NE(resp.ErrMessage->message.find(tc.wantInErr), std::string::npos)
        << tc.what << ": " << resp.ErrMessage->message;
    EXPECT_NE(log.find("error: "), std::string::npos);
    for (const std::string& s : {resp.ErrMessage->message, log}) {
      EXPECT_EQ(s.find("SECRET"), std::string::npos) << tc.what << ": " << s;
    }
    // The unreachable case talks to another address, so this fake has no requests to show for it.
    if (tc.base != dead) {
      ASSERT_FALSE(dav.Requests().empty());
      EXPECT_EQ(dav.Requests().size(), 1u) << tc.what;  // no PROPFIND after a failed MKCOL
    }
  }
}

TEST(Cloud, PropfindFailureAfterCreation) {
  fakes::HttpServer srv;
  // Replies are served in order: the 201 answers MKCOL and the 500 answers PROPFIND. The folder
  // exists by then, so the caller still gets a link to its path along with the error.
  srv.Enqueue(fakes::Reply{201, {}, "", {}, false});
  srv.Enqueue(fakes::Reply{500, {{"Content-Type", "text/plain"}}, "broken", {}, false});
  auto resp = NewCloud(conf(srv.BaseURL()))->CreateFolder("f");
  ASSERT_TRUE(resp.ErrMessage);
  EXPECT_EQ(resp.ErrMessage->message, "bad response, raw content:\nbroken");
  EXPECT_EQ(resp.Folder->PrivateURL, srv.BaseURL() + "/apps/files/?dir=/Projects/f");
}

}  // namespace
}  // namespace teambridge::external
