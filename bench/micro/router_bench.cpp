// Router match: Serve over the bot's route table shape (one group of seven slash commands behind
// two middleware, two plain button routes), with handlers that do nothing, so what is timed is
// the matching and the per-event wrapping.
#include <benchmark/benchmark.h>

#include "bench/micro/frames.hpp"
#include "client/discord/discord_router/router.hpp"
#include "platform/discord/session.hpp"

namespace teambridge::bench {
namespace {

namespace pd = platform::discord;
namespace dr = client::discord::discord_router;

struct Table {
  pd::Session session{"bench-token"};
  dr::Router router{dr::NewApp()};
  uint64_t ran = 0;

  Table() {
    auto pass = [](dr::HandlerFunc f) -> dr::HandlerFunc {
      return [f = std::move(f)](pd::Session& s, const pd::Interaction& i) { f(s, i); };
    };
    auto count = [this](pd::Session&, const pd::Interaction&) { ++ran; };
    auto& g = router.Use({pass, pass});
    for (const char* name :
         {"ping", "project", "info", "repo", "folder", "init_project", "coda_ticket"})
      g.Route(name, count);
    router.Route("task_start", count).Route("task_close", count);
  }
};

pd::Interaction decoded(const nlohmann::json& d) { return pd::DecodeInteraction(d).value(); }

void BM_RouterServe(benchmark::State& state, const nlohmann::json& d) {
  static Table t;
  const pd::Interaction in = decoded(d);
  for (auto _ : state) {
    t.router.Serve(t.session, in);
  }
  benchmark::DoNotOptimize(t.ran);
}
BENCHMARK_CAPTURE(BM_RouterServe, first_command, SlashCommand("ping"));
BENCHMARK_CAPTURE(BM_RouterServe, last_command, SlashCommand("coda_ticket"));
BENCHMARK_CAPTURE(BM_RouterServe, button, ButtonPress("task_close"));
BENCHMARK_CAPTURE(BM_RouterServe, no_match, SlashCommand("unknown"));

void BM_RouteEntryMatch(benchmark::State& state) {
  const dr::RouteEntry e{"coda_ticket", {}};
  const pd::Interaction in = decoded(SlashCommand("coda_ticket"));
  for (auto _ : state) {
    bool m = e.Match(in);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RouteEntryMatch);

}  // namespace
}  // namespace teambridge::bench
