/*
 * Checks how CreateApp posts an application record to a Coda automation webhook and how it reads
 * the answer. The fake accepts one token, document and rule, and the tests compare the whole
 * request with what is expected. Success is an answer whose request id has the "mutate:" form;
 * other outcomes must come back as an error text, with nothing logged.
 */
#include "internal/external/coda.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sandbox/fakes/services/fake_coda.hpp"
#include "tests/internal/external/support.hpp"
#include "tests/support/env.hpp"

namespace teambridge::external {
namespace {

using namespace std::chrono_literals;
using testsupport::LogOf;

constexpr const char* kDoc = "AbCDeFGH12";
constexpr const char* kRule = "grid-auto-b3Jmey6jBS";

// The two tokens differ, so the Authorization header shows which one was sent.
domain::CodaConfig conf(std::string develop = "DEVELOP-token") {
  return domain::CodaConfig{"FARM-token", std::move(develop), kDoc, kRule};
}

// The last two fields are left empty on purpose: they must still appear in the body, as empty
// strings under "git-build" and "folder".
domain::CodaApplication app() {
  return domain::CodaApplication{
      "ABC-17", "Shop", "https://discord.com/channels/1/2", "https://github.com/acme/shop", "", ""};
}

TEST(Coda, SendsRecordWithDevelopTokenToWebhook) {
  fakes::FakeCoda coda("DEVELOP-token", kDoc, kRule);
  Coda c(conf(), kCodaTimeout, coda.BaseURL());
  auto res = c.CreateApp(app());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->starts_with("mutate:"));
  auto reqs = coda.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  const std::string path = std::string("/docs/") + kDoc + "/hooks/automation/" + kRule;
  // 6 for "/docs/", 10 for the document, 18 for "/hooks/automation/" and 20 for the rule make 54.
  EXPECT_EQ(path.size(), 54u);
  EXPECT_EQ(r.target, "/apis/v1" + path);
  // The webhook call carries Develop only, not the client's default Farm.
  EXPECT_EQ(r.Header("Authorization"), "Bearer DEVELOP-token");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"id":"ABC-17","summary":"Shop","url":"https://discord.com/channels/1/2",)"
                    R"("git":"https://github.com/acme/shop","git-build":"","folder":""})");
}

TEST(Coda, Outcomes) {
  struct Case {
    std::string what;
    std::function<void(fakes::FakeCoda&)> setup;
    std::string develop = "DEVELOP-token";
    bool dead = false;
    std::optional<std::string> wantID;
    // A refused token, a wrongly typed id and a dead address share one text with a missing id.
    // Only an id that is present but has no colon is quoted back.
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"mutate id", [](fakes::FakeCoda& f) { f.SetRequestID("mutate:abc"); }, "DEVELOP-token",
       false, "mutate:abc", ""},
      {"id without colon", [](fakes::FakeCoda& f) { f.SetRequestID("abc"); }, "DEVELOP-token",
       false, std::nullopt, "unexpected coda response: abc"},
      {"no id", [](fakes::FakeCoda& f) { f.SetRequestID(""); }, "DEVELOP-token", false,
       std::nullopt, "coda responded w/o mutate id"},
      {"refused token", [](fakes::FakeCoda&) {}, "FARM-token", false, std::nullopt,
       "coda responded w/o mutate id"},
      {"id of the wrong type",
       [](fakes::FakeCoda& f) {
         // Queued on the server beneath the fake, so this raw answer is used in place of the
         // fake's own; the id is a JSON number where a string is expected.
         f.Server().Enqueue(fakes::Reply::Json(202, R"({"requestId":7})"));
       },
       "DEVELOP-token", false, std::nullopt, "coda responded w/o mutate id"},
      {"unreachable", [](fakes::FakeCoda&) {}, "DEVELOP-token", true, std::nullopt,
       "coda responded w/o mutate id"},
  };
  for (const auto& tc : cases) {
    fakes::FakeCoda coda("DEVELOP-token", kDoc, kRule);
    tc.setup(coda);
    // The short timeout keeps a case that gets no answer from holding up the run.
    Coda c(conf(tc.develop), 300ms,
           tc.dead ? testsupport::RefusingURL() + "/apis/v1" : coda.BaseURL());
    Result<std::string> res;
    std::string log = LogOf([&] { res = c.CreateApp(app()); });
    EXPECT_EQ(log, "") << tc.what;  // nothing is logged
    if (tc.wantID) {
      ASSERT_TRUE(res) << tc.what << ": " << res.error().message;
      EXPECT_EQ(*res, *tc.wantID);
    } else {
      ASSERT_FALSE(res) << tc.what;
      EXPECT_EQ(res.error().message, tc.wantErr) << tc.what;
    }
  }
}

TEST(Coda, BaseAddressFromTheEnvironment) {
  fakes::FakeCoda coda("DEVELOP-token", kDoc, kRule);
  domain::CodaConfig cc = conf();
  {
    // The variable is needed only while the configuration is read; the address lives on in cc
    // after the scope ends. The added "/" must not change the request path.
    testsupport::ScopedEnv env("CODA_API_URL", coda.BaseURL() + "/");
    cc.APIURL = domain::ReadConfigFromEnv().Coda.APIURL;
  }
  auto c = NewCoda(cc);
  ASSERT_TRUE(c->CreateApp(app()));
  EXPECT_EQ(coda.Payloads().size(), 1u);
  EXPECT_EQ(coda.Payloads()[0]["id"], "ABC-17");
  // Equal counts of payloads and requests show that the record was sent once, without a retry or a
  // stray call.
  EXPECT_EQ(coda.Requests().size(), 1u);
}

}  // namespace
}  // namespace teambridge::external
