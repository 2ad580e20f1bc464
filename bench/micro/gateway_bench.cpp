// From gateway frame to event record: the text a DISPATCH arrives as, turned into the Interaction a
// handler gets. In process: the parse and decode steps alone. Over loopback: the real gateway
// client reading frames from the fake gateway, frame written to callback run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench/micro/frames.hpp"
#include "platform/discord/gateway.hpp"
#include "platform/discord/types.hpp"
#include "sandbox/fakes/discord/fake_gateway.hpp"

namespace teambridge::bench {
namespace {

namespace pd = platform::discord;
using nlohmann::json;

// The gateway's own steps for one frame: parse, read op/t/s, then the session's decode of d.
void BM_FrameToInteraction(benchmark::State& state, const json& d) {
  const std::string frame = DispatchFrame("INTERACTION_CREATE", d, 42);
  for (auto _ : state) {
    json j = json::parse(frame, nullptr, false);
    const json& op = j["op"];
    std::string type = j["t"].get<std::string>();
    int64_t seq = j["s"].get<int64_t>();
    pd::GatewayEvent ev{std::move(type), std::move(j["d"]), seq};
    auto in = pd::DecodeInteraction(ev.d);
    benchmark::DoNotOptimize(op);
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK_CAPTURE(BM_FrameToInteraction, slash_command, SlashCommand("ping"));
BENCHMARK_CAPTURE(BM_FrameToInteraction, button_press, ButtonPress("task_start"));

// Only the JSON parse of the frame, to show what share the decode adds.
void BM_FrameParseOnly(benchmark::State& state) {
  const std::string frame = DispatchFrame("INTERACTION_CREATE", SlashCommand("ping"), 42);
  for (auto _ : state) {
    json j = json::parse(frame, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_FrameParseOnly);

// The real client against the fake gateway on 127.0.0.1: one DISPATCH at a time, timed from the
// fake's Dispatch call to the client's callback having decoded the interaction.
void BM_GatewayLoopback(benchmark::State& state) {
  fakes::discord::FakeGateway::Options fo;
  fo.token = "bench-token";
  fo.user = json{{"id", "1318999611025653760"}, {"username", "teambridge"}, {"bot", true}};
  fo.applicationId = "1318999611025653760";
  fo.heartbeatInterval = std::chrono::milliseconds(41250);
  fakes::discord::FakeGateway fake(fo);

  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  pd::GatewayOptions go;
  go.token = fo.token;
  go.url = fake.Url();
  go.onDispatch = [&](pd::GatewayEvent& ev) {
    auto in = pd::DecodeInteraction(ev.d);
    benchmark::DoNotOptimize(in);
    {
      std::lock_guard lk(mu);
      ++seen;
    }
    cv.notify_one();
    return true;
  };
  pd::Gateway gw(go);
  if (auto err = gw.Open(std::chrono::seconds(10))) {
    state.SkipWithError(err->message.c_str());
    return;
  }
  const json d = SlashCommand("ping");
  uint64_t want = 0;
  for (auto _ : state) {
    fake.Dispatch("INTERACTION_CREATE", d);
    ++want;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen >= want; });
  }
  gw.Close();
}
BENCHMARK(BM_GatewayLoopback)->UseRealTime();

}  // namespace
}  // namespace teambridge::bench
