// Interaction decode: the record every handler reads, from the d of an INTERACTION_CREATE.
#include <benchmark/benchmark.h>

#include "bench/micro/frames.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::bench {
namespace {

namespace pd = platform::discord;

void BM_DecodeInteraction(benchmark::State& state, const nlohmann::json& d) {
  for (auto _ : state) {
    auto in = pd::DecodeInteraction(d);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK_CAPTURE(BM_DecodeInteraction, slash_command, SlashCommand("ping"));
BENCHMARK_CAPTURE(BM_DecodeInteraction, slash_command_with_options, [] {
  auto d = SlashCommand("repo");
  d["data"]["options"] = {{{"name", "repo_type"}, {"type", 3}, {"value", "project_repo"}},
                          {{"name", "name"}, {"type", 3}, {"value", "mobile client"}}};
  return d;
}());
BENCHMARK_CAPTURE(BM_DecodeInteraction, button_press, ButtonPress("task_start"));

// A malformed payload takes the error path; it must not cost more than a good one.
BENCHMARK_CAPTURE(BM_DecodeInteraction, missing_token, [] {
  auto d = SlashCommand("ping");
  d.erase("token");
  return d;
}());

}  // namespace
}  // namespace teambridge::bench
