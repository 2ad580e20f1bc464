#include <gtest/gtest.h>

#include "internal/external/client.hpp"
#include "internal/helpers/helpers.hpp"
#include "sandbox/fakes/http/http_server.hpp"
#include "tests/internal/external/support.hpp"

namespace teambridge::external {
namespace {

namespace http = platform::http;
using fakes::Reply;
using namespace std::chrono_literals;

struct Rec {
  std::string name;
};
void from_json(const nlohmann::json& j, Rec& r) { j.at("name").get_to(r.name); }

TEST(ResponsePolicy, Table) {
  fakes::HttpServer srv;
  struct Case {
    std::string what;
    std::optional<Reply> reply;  // none: the request goes to a dead address
    bool successRecord = false;
    bool errorRecord = false;
    std::optional<std::string> want;  // exact error text; none: no error
  };
  Reply slow;
  slow.delay = 3s;
  const std::string gh422 = R"({"message":"Repository creation failed."})";
  std::vector<Case> cases = {
      {"204 empty", Reply{204, {}, "", {}, false}, true, true, std::nullopt},
      {"207 xml", Reply{207, {{"Content-Type", "application/xml"}}, "<a/>", {}, false}, false,
       false, std::nullopt},
      {"404 empty, no error record", Reply{404, {}, "", {}, false}, false, false, "bad response"},
      {"404 empty, error record", Reply{404, {}, "", {}, false}, false, true, "bad request"},
      {"422 json", Reply::Json(422, gh422), true, false, "bad response, raw content:\n" + gh422},
      {"302 empty", Reply{302, {{"Location", "/elsewhere"}}, "", {}, false}, false, false,
       "bad response"},
      {"500 text", Reply{500, {{"Content-Type", "text/plain"}}, "oops", {}, false}, false, false,
       "bad response, raw content:\noops"},
      {"refused", std::nullopt, true, true, "bad request"},
      {"time-out", slow, true, true, "bad request"},
      {"dropped", Reply{200, {}, "", {}, true}, false, false, "bad request"},
  };
  for (const auto& tc : cases) {
    auto c = NewClient();
    c->Client->SetTimeout(150ms);
    c->Client->SetBaseURL(tc.reply ? srv.BaseURL() : testsupport::RefusingURL());
    if (tc.reply) srv.Enqueue(*tc.reply);
    Rec ok;
    helpers::ErrorMessage em;
    http::Request r;
    r.path = "/x";
    if (tc.successRecord) r.success = http::AutoInto(ok);
    if (tc.errorRecord) {
      r.error = [&em](const http::Response& resp) -> MaybeError {
        try {
          em.Message = nlohmann::json::parse(resp.body).value("message", "");
          return std::nullopt;
        } catch (const std::exception& e) {
          return Error(e.what());
        }
      };
    }
    auto res = c->Client->Do(r);
    if (!tc.want) {
      EXPECT_FALSE(res.error) << tc.what << ": " << res.error->message;
    } else {
      ASSERT_TRUE(res.error) << tc.what;
      EXPECT_EQ(res.error->message, *tc.want) << tc.what;
    }
  }
}

TEST(ResponsePolicy, UndecodableSuccessShowsDecodeErrorAndBody) {
  fakes::HttpServer srv;
  srv.Enqueue(Reply::Json(200, "not json"));
  auto c = NewClient();
  c->Client->SetBaseURL(srv.BaseURL());
  Rec rec;
  http::Request r;
  r.path = "/x";
  r.success = http::AutoInto(rec);
  auto res = c->Client->Do(r);
  ASSERT_TRUE(res.error);
  const std::string tail = "\nraw content:\nnot json";
  ASSERT_GT(res.error->message.size(), tail.size());
  EXPECT_TRUE(res.error->message.ends_with(tail)) << res.error->message;
  EXPECT_EQ(res.error->message.find("raw content"), res.error->message.size() - tail.size() + 1);
}

TEST(ResponsePolicy, NewClientHasNothingElseSet) {
  fakes::HttpServer srv;
  auto c = NewClient();
  EXPECT_EQ(c->Client->BaseURL(), "");
  c->Client->Do([&] {
    http::Request r;
    r.path = srv.BaseURL() + "/plain";
    return r;
  }());
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "");
  EXPECT_EQ(got[0].Header("User-Agent"), "teambridge/" TEAMBRIDGE_VERSION);
}

TEST(PathSegment, KeepsNamesAndEscapesTheRest) {
  EXPECT_EQ(PathSegment("my-cool_project.v2"), "my-cool_project.v2");
  EXPECT_EQ(PathSegment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
}

}  // namespace
}  // namespace teambridge::external
