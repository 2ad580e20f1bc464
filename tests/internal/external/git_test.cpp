#include "internal/external/git.hpp"

#include <gtest/gtest.h>

#include "sandbox/fakes/services/fake_github.hpp"
#include "tests/internal/external/support.hpp"

namespace teambridge::external {
namespace {

using namespace std::chrono_literals;
using testing::firstLine;
using testsupport::LogOf;

constexpr const char* kToken = "ghp_SECRETTOKEN42";

domain::GitConfig conf(const std::string& base) {
  return domain::GitConfig{base, kToken, "bot-user", "acme", "configured-team"};
}

TEST(Git, CreatesPrivateRepoAndGrantsDevsPush) {
  struct Case {
    std::string name, slug;
  };
  for (const Case& tc :
       std::vector<Case>{{"My Cool Project!", "my-cool-project"}, {"KEY-7-build", "key-7-build"}}) {
    fakes::FakeGitHub gh(kToken, "acme");
    // A trailing "/" on the base address changes nothing.
    auto git = NewGit(conf(gh.BaseURL() + "/"));
    auto res = git->CreateRepo(tc.name);
    ASSERT_TRUE(res) << res.error().message;
    const domain::Git& g = **res;
    EXPECT_EQ(g.Name, tc.slug);
    EXPECT_EQ(g.FullName, "acme/" + tc.slug);
    EXPECT_TRUE(g.Private);
    EXPECT_EQ(g.HtmlUrl, "https://github.com/acme/" + tc.slug);
    EXPECT_EQ(g.CloneUrl, "https://github.com/acme/" + tc.slug + ".git");
    EXPECT_EQ(g.SshUrl, "git@github.com:acme/" + tc.slug + ".git");

    auto repo = gh.GetRepo(tc.slug);
    ASSERT_TRUE(repo);
    EXPECT_TRUE(repo->isPrivate);
    EXPECT_EQ(repo->teamPermissions["devs"], "push");

    auto reqs = gh.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/orgs/acme/repos");
    EXPECT_EQ(reqs[0].body, R"({"name":")" + tc.slug + R"(","private":true})");
    EXPECT_EQ(reqs[1].method, "PUT");
    // The fixed team slug, and the organisation twice: the team's owner and the repository's.
    EXPECT_EQ(reqs[1].target, "/orgs/acme/teams/devs/repos/acme/" + tc.slug);
    EXPECT_EQ(reqs[1].body, R"({"permission":"push"})");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
      EXPECT_EQ(r.Header("X-GitHub-Api-Version"), "2022-11-28");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Authorization"), std::string("Token ") + kToken);
      EXPECT_EQ(r.Header("User-Agent"), "teambridge/" TEAMBRIDGE_VERSION);
    }
  }
}

TEST(Git, EmptySlugIsRefusedWithoutARequest) {
  fakes::FakeGitHub gh(kToken, "acme");
  for (const char* name : {"", "!!! ???", "Проект"}) {
    auto res = NewGit(conf(gh.BaseURL()))->CreateRepo(name);
    ASSERT_FALSE(res) << name;
    EXPECT_TRUE(res.error().Is(ErrorKind::kInvalidInput)) << res.error().message;
  }
  EXPECT_TRUE(gh.Requests().empty());
}

TEST(Git, ExistingRepoGivesServiceBodyAndLogsStatusText) {
  fakes::FakeGitHub gh(kToken, "acme");
  gh.AddRepo("taken");
  auto git = NewGit(conf(gh.BaseURL()));
  Result<std::shared_ptr<domain::Git>> res;
  std::string log = LogOf([&] { res = git->CreateRepo("Taken"); });
  ASSERT_FALSE(res);
  const std::string& msg = res.error().message;
  EXPECT_TRUE(msg.starts_with("bad response, raw content:\n{")) << msg;
  EXPECT_NE(msg.find("name already exists on this account"), std::string::npos);
  // Status text and error text with no separator.
  EXPECT_EQ(firstLine(log), "422 Unprocessable Entity" + msg + "\n");
  EXPECT_EQ(gh.Requests().size(), 1u);  // no permission call
}

TEST(Git, FailuresAreReportedWithoutTheToken) {
  struct Case {
    std::string what;
    std::string base;
    std::string token;
    std::string wantPrefix;
    std::string logPrefix;
  };
  fakes::FakeGitHub gh(kToken, "acme");
  const std::string dead = testsupport::RefusingURL();
  for (const Case& tc : std::vector<Case>{
           {"bad token", gh.BaseURL(), "ghp_WRONGSECRET", "bad response, raw content:\n",
            "401 Unauthorizedbad response"},
           {"unreachable", dead, kToken, "bad request", "bad request"},
       }) {
    auto c = conf(tc.base);
    c.Token = tc.token;
    auto git = NewGit(c, 300ms);
    Result<std::shared_ptr<domain::Git>> res;
    std::string log = LogOf([&] { res = git->CreateRepo("x"); });
    ASSERT_FALSE(res) << tc.what;
    EXPECT_TRUE(res.error().message.starts_with(tc.wantPrefix)) << res.error().message;
    EXPECT_TRUE(firstLine(log).starts_with(tc.logPrefix)) << log;
    for (const std::string& s : {res.error().message, log}) {
      EXPECT_EQ(s.find("SECRET"), std::string::npos) << tc.what << ": " << s;
    }
  }
}

TEST(Git, PermissionFailureAfterCreationReportsTheError) {
  fakes::FakeGitHub gh(kToken, "acme");
  gh.SetPermissionStatus(403);
  auto git = NewGit(conf(gh.BaseURL()));
  Result<std::shared_ptr<domain::Git>> res;
  std::string log = LogOf([&] { res = git->CreateRepo("Fresh One"); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(gh.GetRepo("fresh-one"));  // made, and stays
  EXPECT_TRUE(res.error().message.starts_with("bad response, raw content:\n"));
  EXPECT_NE(res.error().message.find("Must have admin rights"), std::string::npos);
  EXPECT_EQ(firstLine(log), res.error().message + "\n");
}

}  // namespace
}  // namespace teambridge::external
