// The state-tag map the runner publishes while tasks are filed.
#include "client/discord/task_forum.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace teambridge::client::discord::testing {
namespace {

// Readers running while the map is replaced see the empty map or the whole new one.
TEST(TagMap, ReplacementIsSeenWhole) {
  TagMap d;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto m = d.Snapshot();
        if (m->size() != 0 && m->size() != 3) ++torn;
        if (m->size() == 3 && (m->at(0) != "t0" || m->at(2) != "t2")) ++torn;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    d.Replace({{0, "t0"}, {1, "t1"}, {2, "t2"}});
    d.Replace({});
  }
  d.Replace({{0, "t0"}, {1, "t1"}, {2, "t2"}});
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(d[1], "t1");
  EXPECT_EQ(d[-1], "");

  // A copy is a snapshot, not a shared map.
  TagMap copy = d;
  d.Replace({});
  EXPECT_EQ(copy[2], "t2");
}

}  // namespace
}  // namespace teambridge::client::discord::testing
