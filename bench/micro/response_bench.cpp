// Response encode: what the bot sends back. The records' JSON encode alone, the rate-limit route
// of a request, and the REST client's whole call (body, limiter, libcurl) against a loopback
// server that answers at once, the working notice, its edit and a follow-up.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "client/discord/task_forum.hpp"
#include "internal/controller/task_message.hpp"
#include "platform/discord/ratelimit.hpp"
#include "platform/discord/rest.hpp"
#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::bench {
namespace {

namespace pd = platform::discord;
using nlohmann::json;

constexpr const char* kInteractionID = "1319016253950525440";
constexpr const char* kAppID = "1318999611025653760";
// The same text serves the callback, the edit and the follow-up, so the three calls carry a token
// of equal length.
constexpr const char* kToken =
    "aW50ZXJhY3Rpb246MTMxOTAxNjI1Mzk1MDUyNTQ0MDoxMzE5MDE2MjUzOTUwNTI1NDQx";

void BM_EncodeTaskButtons(benchmark::State& state) {
  // Built once outside the loop, so the timing covers only placing the rows under "components" and
  // dumping them.
  const auto rows = client::discord::TaskRows(controller::VariantBButtons());
  for (auto _ : state) {
    std::string body = json{{"components", rows}}.dump();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeTaskButtons);

void BM_RouteOfCallback(benchmark::State& state) {
  const std::string path =
      std::string("/interactions/") + kInteractionID + "/" + kToken + "/callback";
  for (auto _ : state) {
    auto r = pd::RouteOf("POST", path);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouteOfCallback);

// The message Discord returns for an edit or a follow-up, which the client decodes.
const std::string& messageReply() {
  // Serialised on the first reply and kept; later replies reuse the text, which keeps the fake
  // server's share of the measured time small. Initialisation of a local static is thread-safe,
  // whichever thread asks first.
  static const std::string body = json{
      {"id", "1319016253950525441"},
      {"channel_id", "1318999610971127808"},
      {"type", 20},
      {"content", "**Pong to:** <@1318999610858881024>"},
      {"flags", 64},
      {"author", {{"id", kAppID}, {"username", "teambridge"}, {"bot", true}}},
      {"components", json::array()},
      {"embeds", json::array()},
      {"attachments", json::array()}}.dump();
  return body;
}

// Members are destroyed in reverse order, so rest goes before the server it talks to. Keep server
// declared first.
struct Loopback {
  fakes::HttpServer server;
  std::unique_ptr<pd::Rest> rest;
  Loopback() {
    server.SetHandler([](const fakes::RecordedRequest& r) {
      // The callback route gets an empty 204, as InteractionRespond hands back only an error. Any
      // other path gets the message that the edit and the follow-up decode.
      if (r.path.find("/callback") != std::string::npos) return fakes::Reply{204, {}, ""};
      return fakes::Reply::Json(200, messageReply());
    });
    pd::RestOptions o;
    o.baseURL = server.BaseURL() + "/api/v10";
    o.globalPerSecond = 0;
    rest = std::make_unique<pd::Rest>("bench-token", o);
  }
};

Loopback& loopback() {
  // One server and client serve all three REST benchmarks and their repeated runs. Each fetches
  // them before its loop, so the set-up is not timed.
  static Loopback l;
  return l;
}

void BM_RestWorkingNotice(benchmark::State& state) {
  auto& l = loopback();
  pd::InteractionResponse notice;
  notice.data =
      pd::InteractionResponseData{"👩🍳 Cooking your query..", pd::kMessageFlagEphemeral, {}};
  for (auto _ : state) {
    // Here a true value is the error, unlike the edit and follow-up, where a false one is.
    // SkipWithError does not leave the loop by itself, hence the break.
    if (auto err = l.rest->InteractionRespond(kInteractionID, kToken, notice)) {
      state.SkipWithError(err->message.c_str());
      break;
    }
  }
  // The server outlives this run, so it is cleared for the next one, outside the timed loop and
  // also after a failed call.
  l.server.Clear();
}
// Much of a call is spent waiting on the loopback server, which this thread's CPU time would miss.
BENCHMARK(BM_RestWorkingNotice)->UseRealTime();

void BM_RestEditOriginal(benchmark::State& state) {
  auto& l = loopback();
  pd::WebhookEdit edit;
  edit.content = "**Pong to:** <@1318999610858881024>\n**App ID:** 1318999611025653760";
  for (auto _ : state) {
    auto m = l.rest->InteractionResponseEdit(kAppID, kToken, edit);
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
  }
  l.server.Clear();
}
BENCHMARK(BM_RestEditOriginal)->UseRealTime();

void BM_RestFollowup(benchmark::State& state) {
  auto& l = loopback();
  pd::WebhookParams p;
  // The inner quotes make the JSON encoder escape them in the body.
  p.content = "Project ABC-17 \"game\"";
  for (auto _ : state) {
    auto m = l.rest->FollowupMessageCreate(kAppID, kToken, p);
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
  }
  l.server.Clear();
}
BENCHMARK(BM_RestFollowup)->UseRealTime();

}  // namespace
}  // namespace teambridge::bench
