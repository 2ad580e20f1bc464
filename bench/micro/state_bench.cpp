// The channel state's cost per gateway event as the state grows: a THREAD_UPDATE of one thread in
// a guild that holds `range` threads. A change copies only the shard it touches.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/discord/state.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::bench {
namespace {

namespace pd = platform::discord;
using nlohmann::json;

json threadEvent(int id) {
  return json{{"id", std::to_string(1000000 + id)},
              {"type", pd::kChannelPublicThread},
              {"guild_id", "9"},
              {"parent_id", "20"},
              {"name", "Task ID: " + std::to_string(id)}};
}

void BM_StateThreadUpdate(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  pd::State st;
  for (int i = 0; i < threads; ++i) st.OnEvent("THREAD_CREATE", threadEvent(i));
  const json ev = threadEvent(threads / 2);
  for (auto _ : state) st.OnEvent("THREAD_UPDATE", ev);
}
BENCHMARK(BM_StateThreadUpdate)->Arg(100)->Arg(2000)->Arg(20000);

}  // namespace
}  // namespace teambridge::bench
