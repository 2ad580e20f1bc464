/*
 * Drives the HTTP client over real loopback connections against an in-process fake server and
 * checks what goes out, how replies are decoded and classified, and how waits, cancellation and
 * connection reuse behave. A test queues replies or installs a handler, sends through Client::Do,
 * then compares the returned result with the requests the server recorded. Each test has its own
 * server and clients, so no state passes between tests. Within a test order counts: queued replies
 * are used up one per request, and the record grows until it is cleared. With nothing queued and
 * no handler the server answers 404, which some tests use on purpose.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sandbox/fakes/http/http_server.hpp"
#include "tests/support/net.hpp"

namespace teambridge::platform::http {
namespace {

using fakes::HttpServer;
using fakes::Reply;
using namespace std::chrono_literals;

// The decoding target for both JSON and XML. Its defaults, an empty name and 0, let a test see
// that a record was left untouched.
struct Rec {
  std::string name;
  int n = 0;
};
// Found by nlohmann::json through argument-dependent lookup. at() throws on a missing key and
// get_to() on a wrong type, and the client must turn either into a decode error. The name is read
// first, so a bad name leaves the record unchanged.
void from_json(const nlohmann::json& j, Rec& r) {
  j.at("name").get_to(r.name);
  j.at("n").get_to(r.n);
}
// The XML counterpart. A missing element gives an empty name and not an error, and n keeps its
// default, so the bad XML case below has to fail in parsing, before this is of any use.
MaybeError FromXml(const pugi::xml_document& doc, Rec& r) {
  r.name = doc.child("rec").child_value("name");
  return std::nullopt;
}

// Designated initialisers would trip -Wmissing-field-initializers; this reads as well.
Request req(std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// A port nothing listens on: bound, then closed.
TEST(HttpClient, SendsMethodPathBodyHeadersAndUserAgent) {
  HttpServer srv;
  Client c;
  // The extra slashes must not reach the wire: joined with "/x/y?q=1", the recorded path has to be
  // exactly "/x/y".
  c.SetBaseURL(srv.BaseURL() + "//");
  c.SetHeader("Accept", "application/vnd.github+json");
  c.SetHeader("X-Default", "a");
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string contentLength;
  };
  // The lengths are the bytes of each body, for example 7 for {"a":1}. An empty string means that
  // no Content-Length header is sent at all, which is expected of the methods without a body here.
  for (const Case& tc : std::vector<Case>{{"GET", std::nullopt, ""},
                                          {"POST", R"({"a":1})", "7"},
                                          {"PUT", R"({"permission":"push"})", "21"},
                                          {"PATCH", "x", "1"},
                                          {"DELETE", std::nullopt, ""},
                                          {"MKCOL", std::nullopt, ""},
                                          {"PROPFIND", "<?xml version=\"1.0\"?><a/>", "25"}}) {
    // Drops the previous case's record, so exactly one request is expected below.
    srv.Clear();
    Request r;
    r.method = tc.method;
    r.path = "/x/y?q=1";
    r.body = tc.body;
    // "x-default" differs from the client's "X-Default" only in case. Header names ignore case, so
    // the request's value must replace the default: the server sees "b".
    r.headers = {{"x-default", "b"}, {"X-Extra", "c"}};
    auto res = c.Do(r);
    // No reply was queued, so the 404 and its error are expected. The request is recorded all the
    // same, which is all this test needs.
    ASSERT_TRUE(res.error) << tc.method;
    EXPECT_TRUE(res.error->Is(ErrorKind::kClientError)) << tc.method << ": " << res.error->message;
    EXPECT_EQ(res.response.status, 404);
    EXPECT_EQ(res.response.statusText, "404 Not Found");
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 1u);
    const auto& g = got[0];
    EXPECT_EQ(g.method, tc.method);
    EXPECT_EQ(g.path, "/x/y");
    EXPECT_EQ(g.query, "q=1");
    EXPECT_EQ(g.body, tc.body.value_or(""));
    EXPECT_EQ(g.Header("Content-Length"), tc.contentLength) << tc.method;
    EXPECT_EQ(g.Header("User-Agent"), "teambridge/" TEAMBRIDGE_VERSION);
    EXPECT_EQ(g.Header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(g.Header("X-Default"), "b");
    EXPECT_EQ(g.Header("X-Extra"), "c");
    // An Expect header would ask the server for an interim reply before the body is sent, costing
    // a wait on each such request.
    EXPECT_EQ(g.Header("Expect"), "");
    EXPECT_NE(g.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
  // The last case is the PROPFIND with an XML body. The test set no content type, so this one
  // comes from the client.
  EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "text/xml; charset=utf-8");
}

TEST(HttpClient, AuthenticationDefaultAndPerRequestOverride) {
  HttpServer srv;
  Client c;
  c.SetBaseURL(srv.BaseURL());
  // The default for requests that carry no auth of their own, which here is only "/a".
  c.SetBearerAuth("farm-token");
  c.Do(req("/a"));
  auto b = req("/b");
  b.auth = Auth::Bearer("develop-token");
  c.Do(b);
  auto cc = req("/c");
  // Basic authentication sends the base64 of the name, a colon and the password, so the expected
  // header follows from these two values.
  cc.auth = Auth::Basic("alice", "secret");
  c.Do(cc);
  auto d = req("/d");
  // None differs from leaving auth unset: it suppresses the client's default, so no Authorization
  // header goes out.
  d.auth = Auth::None();
  c.Do(d);
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer farm-token");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer develop-token");
  EXPECT_EQ(got[2].Header("Authorization"), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_EQ(got[3].Header("Authorization"), "");
}

TEST(HttpClient, DecodesByContentType) {
  HttpServer srv;
  Client c;
  c.SetBaseURL(srv.BaseURL());
  struct Case {
    Reply reply;
    bool ok;
    std::string name;
  };
  // JSON sent as text/plain is still decoded, while an XML content type selects the XML decoder.
  // The failing rows cover broken XML, text that is not JSON, and valid JSON whose name has the
  // wrong type.
  std::vector<Case> cases = {
      {Reply::Json(200, R"({"name":"j","n":2})"), true, "j"},
      {Reply{201, {{"Content-Type", "text/plain"}}, R"({"name":"plain","n":1})"}, true, "plain"},
      {Reply{
           200, {{"Content-Type", "application/xml; charset=utf-8"}}, "<rec><name>x</name></rec>"},
       true, "x"},
      {Reply{200, {{"Content-Type", "application/xml"}}, "<rec><name>"}, false, ""},
      {Reply::Json(200, "not json"), false, ""},
      {Reply::Json(200, R"({"name":5,"n":1})"), false, ""},
      {Reply{204, {}, ""}, true, ""},  // 204 is never decoded
  };
  for (auto& tc : cases) {
    srv.Enqueue(tc.reply);
    // A fresh record for each case, so a name left from an earlier reply cannot make a later check
    // pass.
    Rec rec;
    auto r = req("/r");
    r.success = AutoInto(rec);
    auto res = c.Do(r);
    EXPECT_EQ(!res.error, tc.ok) << tc.reply.body;
    if (res.error) {
      EXPECT_TRUE(res.error->Is(ErrorKind::kDecode));
    }
    EXPECT_EQ(rec.name, tc.name);
  }
  // The error record only on >= 400; the refusal stays the error.
  srv.Enqueue(Reply::Json(422, R"({"name":"bad","n":0})"));
  // Two targets for one request show which one is filled. On the 422 only "bad" may be written,
  // and decoding it must not turn the client error into success or into a decode error.
  Rec ok, bad;
  auto r = req("/r");
  r.success = AutoInto(ok);
  r.error = AutoInto(bad);
  auto res = c.Do(r);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kClientError));
  EXPECT_EQ(ok.name, "");
  EXPECT_EQ(bad.name, "bad");
}

TEST(HttpClient, ClassifiesEveryReplyOnce) {
  HttpServer srv;
  Client c;
  c.SetBaseURL(srv.BaseURL());
  // Expected outcome per reply: wait is the delay taken from Retry-After, and retryable tells
  // whether the same request may be tried again.
  struct Case {
    Reply reply;
    std::optional<ErrorKind> kind;  // none: no error
    std::string text;
    std::chrono::milliseconds wait{0};
    bool retryable = false;
  };
  // The 302 is reported and not followed. A Retry-After of "7" becomes 7 s, a date gives no wait,
  // and 99999999 seconds, more than three years, is cut to 24 hours. Only the 429 and the 5xx
  // replies are retryable.
  std::vector<Case> cases = {
      {Reply{200, {}, "{}"}, std::nullopt, "", 0ms, false},
      {Reply{204, {}, ""}, std::nullopt, "", 0ms, false},
      {Reply{404, {}, ""}, ErrorKind::kClientError, "HTTP 404 Not Found", 0ms, false},
      {Reply{302, {{"Location", "/x"}}, ""}, ErrorKind::kClientError, "HTTP 302 Found", 0ms, false},
      {Reply{429, {{"Retry-After", "7"}}, ""}, ErrorKind::kRateLimited,
       "HTTP 429 Too Many Requests", 7s, true},
      {Reply{429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""}, ErrorKind::kRateLimited,
       "HTTP 429 Too Many Requests", 0ms, true},
      {Reply{503, {{"Retry-After", "99999999"}}, ""}, ErrorKind::kServerError,
       "HTTP 503 Service Unavailable", std::chrono::hours(24), true},
      {Reply{500, {}, "x"}, ErrorKind::kServerError, "HTTP 500 Internal Server Error", 0ms, true},
  };
  for (auto& tc : cases) {
    srv.Enqueue(tc.reply);
    auto res = c.Do(req("/c"));
    const std::string what = std::to_string(tc.reply.status);
    ASSERT_EQ(res.error.has_value(), tc.kind.has_value()) << what;
    // A success has no error to look into, and the checks below dereference it.
    if (!tc.kind) continue;
    EXPECT_EQ(res.error->kind, *tc.kind) << what;
    EXPECT_EQ(res.error->message, tc.text) << what;
    EXPECT_EQ(res.error->status, tc.reply.status) << what;
    EXPECT_EQ(res.error->retryAfter, tc.wait) << what;
    EXPECT_EQ(res.error->Retryable(), tc.retryable) << what;
    EXPECT_EQ(res.response.body, tc.reply.body) << what;  // the peer's words stay readable
  }
}

TEST(HttpClient, TransportFailuresAreKindedAndNeverShowThePath) {
  // The marker stands in both the path and the query, so a message that hid only one of them would
  // still be caught.
  const std::string secretPath = "/botSECRET-TOKEN-123/sendMessage?x=SECRET-TOKEN-123";
  HttpServer srv;
  Client c;
  c.SetTimeout(150ms);

  Reply slow;
  // Far longer than the client's 150 ms. Ending in under 2 s shows that the time-out ended the
  // wait and not the server's reply.
  slow.delay = 3s;
  srv.Enqueue(slow);
  auto t0 = std::chrono::steady_clock::now();
  auto res = c.Do(req(srv.BaseURL() + secretPath));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kTimeout)) << res.error->message;
  // With no reply there is no status: 0 and an empty text set a transport failure apart from any
  // HTTP answer.
  EXPECT_EQ(res.response.status, 0);
  EXPECT_EQ(res.response.statusText, "");
  EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos) << res.error->message;

  // The server takes the request and drops the connection without answering, a failure after
  // connecting. The refusing address below fails before that.
  Reply drop;
  drop.drop = true;
  srv.Enqueue(drop);
  res = c.Do(req(srv.BaseURL() + secretPath));
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kTransport));
  EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos) << res.error->message;

  res = c.Do(req(testsupport::RefusingURL() + secretPath));
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kTransport));
  EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos) << res.error->message;

  // Neither can be sent: one has a scheme that is not HTTP, the other is relative while this
  // client has no base URL. Their messages must not quote the address either.
  for (std::string bad : {"ftp://127.0.0.1/SECRET", "/SECRET-relative"}) {
    res = c.Do(req(bad));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos) << res.error->message;
  }
  // A header value with a line break would smuggle a header in; the value is never shown.
  auto inj = req(srv.BaseURL() + "/");
  inj.headers = {{"X-T", "SECRET\r\nX-Evil: 1"}};
  res = c.Do(inj);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message.find("SECRET"), std::string::npos);
}

// A long poll the peer never answers ends by the stop token or by the request's own time-out,
// and the client's next request, on the handle the cancelled one gave back, still works.
TEST(HttpClient, StopTokenOrTimeOutEndsAnUnansweredPoll) {
  HttpServer srv;
  Client c;
  c.SetBaseURL(srv.BaseURL());
  // Longer than the peer's 20 s delay, so the client's default time-out cannot be what ends a wait
  // within the 10 s allowed below.
  c.SetTimeout(30s);
  Reply never;
  never.delay = 20s;

  // stopBefore and stopDuring choose when the stop is requested. With both false, only the
  // request's own time-out can end the call.
  struct Case {
    const char* what;
    bool stopBefore, stopDuring;
    std::optional<std::chrono::milliseconds> timeout;
    ErrorKind kind;
    size_t reached;  // requests the server saw from this case
  };
  const Case cases[] = {
      {"stopped before it starts", true, false, std::nullopt, ErrorKind::kCancelled, 0},
      // On the connection the last request kept: nothing but the stop can end its wait early.
      {"stopped while waiting", false, true, std::nullopt, ErrorKind::kCancelled, 1},
      {"its own time-out, stop possible", false, false, 300ms, ErrorKind::kTimeout, 1},
  };
  for (const auto& tc : cases) {
    // The server's record is not cleared between cases, so counts are taken relative to this
    // value.
    const size_t seen = srv.Requests().size();
    // A request stopped before it starts never reaches the server. A slow reply queued for it
    // would stay in the queue and be served to "/next" instead.
    if (tc.reached > 0) srv.Enqueue(never);
    std::stop_source ss;
    if (tc.stopBefore) ss.request_stop();
    // Waits until the server has seen the request before stopping, so the stop meets a wait in
    // progress and not a request still on its way out.
    std::jthread canceller([&] {
      if (!tc.stopDuring) return;
      srv.WaitRequests(seen + 1, 5s);
      ss.request_stop();
    });
    auto r = req("/getUpdates", "POST");
    // An empty value leaves the client's 30 s in force.
    r.timeout = tc.timeout;
    r.stop = ss.get_token();
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Do(r);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << tc.what;  // not the peer's 20 s
    ASSERT_TRUE(res.error) << tc.what;
    EXPECT_TRUE(res.error->Is(tc.kind)) << tc.what << ": " << res.error->message;
    EXPECT_EQ(srv.Requests().size(), seen + tc.reached) << tc.what;

    // Queued only now, so it cannot be taken by the poll. A handle left in a bad state by the
    // cancelled call would show up in this request.
    srv.Enqueue(Reply::Json(200, "{}"));
    auto next = c.Do(req("/next"));
    EXPECT_FALSE(next.error) << tc.what;
    EXPECT_EQ(next.response.status, 200) << tc.what;
  }
}

TEST(HttpClient, AfterResponseHookSeesEveryOutcome) {
  HttpServer srv;
  Client c;
  c.SetBaseURL(srv.BaseURL());
  c.SetTimeout(200ms);
  std::vector<int> seen;
  // The hook gets the response and a modifiable error after classification, so what it writes
  // there is what Do returns.
  c.SetAfterResponse([&](const Response& r, MaybeError& err) {
    seen.push_back(r.status);
    if (err && r.status >= 400) err = Error("replaced");
  });
  srv.Enqueue(Reply::Json(500, "{}"));
  auto res = c.Do(req("/x"));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message, "replaced");
  // A client whose connection is refused: the hook must run even without a response, with status 0
  // and the error already set.
  Client dead;
  dead.SetBaseURL(testsupport::RefusingURL());
  dead.SetAfterResponse([&](const Response& r, MaybeError& err) {
    seen.push_back(r.status);
    EXPECT_TRUE(err);
  });
  dead.Do(req("/x"));
  // One entry per call proves that the hook ran once for each outcome, in order.
  EXPECT_EQ(seen, (std::vector<int>{500, 0}));
}

TEST(HttpClient, ReusesConnections) {
  HttpServer srv;
  srv.SetHandler([](const fakes::RecordedRequest&) { return Reply::Json(200, "{}"); });
  Client c;
  c.SetBaseURL(srv.BaseURL());
  // Alternates GET and POST, so a connection must be reusable after either kind of request.
  for (int i = 0; i < 100; ++i) {
    auto res = c.Do(req("/n", i % 2 ? "POST" : "GET"));
    ASSERT_FALSE(res.error);
  }
  EXPECT_LE(srv.AcceptedConnections(), 2);
}

TEST(HttpClient, ConcurrentUse) {
  HttpServer srv;
  // Echoes the body, so a thread that received another thread's reply would find a foreign name or
  // number in its record.
  srv.SetHandler([](const fakes::RecordedRequest& r) { return Reply::Json(200, r.body); });
  Client c;
  c.SetBaseURL(srv.BaseURL());
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the counter is
    // shared and therefore atomic.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Rec rec;
        // Doubled braces are literal ones in fmt: for t = 3 and i = 7 the body is
        // {"name":"t3","n":7}.
        std::string body = fmt::format(R"({{"name":"t{}","n":{}}})", t, i);
        // The request is built in place by a lambda called at once. rec is declared outside it
        // because the decoder writes there while Do runs, after the lambda has returned.
        auto res = c.Do([&] {
          auto r = req("/e", "POST");
          r.body = body;
          r.success = AutoInto(rec);
          return r;
        }());
        if (!res.error && rec.name == fmt::format("t{}", t) && rec.n == i) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads with 20 requests each give 160. The connection limit below allows two per thread,
  // far fewer than one per request.
  EXPECT_EQ(good.load(), 160);
  EXPECT_LE(srv.AcceptedConnections(), 16);
}

// A busy bot calls in bursts from many threads: the connections of one burst serve the next.
TEST(HttpClient, KeepsTheConnectionsOfABurstForTheNext) {
  HttpServer srv;
  srv.SetHandler([](const fakes::RecordedRequest&) {
    Reply r = Reply::Json(200, "{}");
    r.delay = 100ms;  // so that the calls of a burst overlap
    return r;
  });
  Client c;
  c.SetBaseURL(srv.BaseURL());
  constexpr int kBurst = 40;
  std::atomic<int> good{0};
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kBurst; ++t)
      ts.emplace_back([&] { good += c.Do(req("/b")).error ? 0 : 1; });
    // All calls of the first burst end before the second starts, so its connections are idle and
    // free to be taken again.
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(good.load(), 2 * kBurst);
  // Both bursts together may open no more connections than one burst has calls. If the client kept
  // only a few idle ones, the second burst would have to open new ones and go past 40.
  EXPECT_LE(srv.AcceptedConnections(), kBurst);
}

TEST(HttpServerFake, StopDoesNotHangOnIdleKeepAlive) {
  auto srv = std::make_unique<HttpServer>();
  Client c;
  c.SetBaseURL(srv->BaseURL());
  // A non-zero status proves that a real exchange took place, without which there would be no idle
  // connection to test.
  ASSERT_NE(c.Do(req("/")).response.status, 0);  // leaves an idle kept-alive connection
  auto t0 = std::chrono::steady_clock::now();
  srv->Stop();
  // The second call checks that stopping a stopped server returns promptly too; both together must
  // fit in the 2 s.
  srv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace teambridge::platform::http
