#include "platform/pg/leader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/pg_server.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::platform::pg {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Short enough for a test, in the same proportions as the product's.
constexpr LeaderTimings kFast{.renewEvery = 100ms,
                              .proofBound = 400ms,
                              .sessionIdle = 1000ms,
                              .grace = 600ms,
                              .lockWait = 200ms,
                              .statementLimit = 1000ms,
                              .standbyFresh = 1000ms,
                              .reconnectWait = 100ms};

LeaderOptions options(const std::string& group, const std::string& replica, Fence& f) {
  LeaderOptions o;
  o.group = group;
  o.replica = replica;
  o.timings = kFast;
  o.fence = &f;
  return o;
}

// A replica: its own fence, its role changes recorded.
struct Replica {
  Fence fence;
  std::mutex mu;
  std::vector<std::string> changes;  // "active: why" / "standby: why"
  std::unique_ptr<Leader> leader;

  void Start(const testsupport::PgConn& db, const std::string& name) {
    LeaderOptions o = options("g", name, fence);
    o.onChange = [this](LeaderRole r, const std::string& why) {
      std::lock_guard lock(mu);
      changes.push_back((r == LeaderRole::kActive ? "active: " : "standby: ") + why);
    };
    auto l = Leader::Start(db.ConnString(), std::move(o));
    ASSERT_TRUE(l) << l.error().message;
    leader = std::move(*l);
  }
  bool Active() { return leader->Role() == LeaderRole::kActive; }
  std::string Last() {
    std::lock_guard lock(mu);
    return changes.empty() ? "" : changes.back();
  }
};

// Samples the fences of every replica until stopped; counts the instants when two were open.
class OverlapWatch {
 public:
  explicit OverlapWatch(std::vector<Fence*> fences)
      : thread_([this, fences](std::stop_token st) {
          while (!st.stop_requested()) {
            int open = 0;
            for (Fence* f : fences) open += f->Open();
            if (open > 1) ++overlaps_;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  int Overlaps() const { return overlaps_; }

 private:
  std::atomic<int> overlaps_{0};
  std::jthread thread_;
};

class LeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { db = testsupport::PgServer::Get().MigratedDatabase(); }
  testsupport::PgConn db;
};

TEST_F(LeaderTest, OneActiveAndACleanHandOverIsImmediate) {
  Replica a, b;
  a.Start(db, "a");
  ASSERT_TRUE(Eventually([&] { return a.Active(); }, 5s));
  EXPECT_TRUE(a.fence.Open());
  EXPECT_EQ(a.Last(), "active: the first replica of the group");
  b.Start(db, "b");
  OverlapWatch watch({&a.fence, &b.fence});
  // b stands by: it is seen waiting, and never takes over while a proves its leadership.
  EXPECT_TRUE(Eventually([&] { return a.leader->StandbyWaiting(); }, 5s));
  std::this_thread::sleep_for(kFast.grace + kFast.sessionIdle);
  EXPECT_FALSE(b.Active());
  EXPECT_FALSE(b.fence.Open());
  EXPECT_TRUE(a.fence.Open());

  const auto released = std::chrono::steady_clock::now();
  a.leader->Release();
  EXPECT_FALSE(a.fence.Open());
  ASSERT_TRUE(Eventually([&] { return b.Active(); }, 5s));
  // No grace after a clean release: the wait for the lock ends when it is let go.
  EXPECT_LT(std::chrono::steady_clock::now() - released, kFast.grace);
  EXPECT_EQ(b.Last(), "active: the last holder gave the leadership up");
  EXPECT_TRUE(b.fence.Open());
  EXPECT_EQ(watch.Overlaps(), 0);
  // b is alone now: the standby row a left is gone.
  EXPECT_TRUE(Eventually([&] { return !b.leader->StandbyWaiting(); }, 5s));
}

TEST_F(LeaderTest, AHolderWhoseSessionEndsStopsBeforeTheSuccessorActs) {
  Replica a, b;
  a.Start(db, "a");
  ASSERT_TRUE(Eventually([&] { return a.Active(); }, 5s));
  b.Start(db, "b");
  ASSERT_TRUE(Eventually([&] { return a.leader->StandbyWaiting(); }, 5s));
  OverlapWatch watch({&a.fence, &b.fence});
  std::stop_token term = a.leader->Term();

  // As a database restart or an administrator would: a's session ends, its lock with it.
  testsupport::PgServer::Get().Exec(
      db,
      "SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_stat_activity s ON s.pid = "
      "l.pid WHERE l.locktype = 'advisory' AND l.granted AND s.datname = current_database() "
      "AND s.application_name = 'teambridge ha'");
  ASSERT_TRUE(Eventually([&] { return b.Active(); }, 10s));
  EXPECT_TRUE(term.stop_requested());
  EXPECT_FALSE(a.fence.Open());
  EXPECT_EQ(b.Last(), "active: took over from a after its proof lapsed");
  EXPECT_EQ(a.Last().rfind("standby: cannot prove the leadership", 0), 0u) << a.Last();
  EXPECT_EQ(watch.Overlaps(), 0);

  // Once its term's work is done, a stands by again, and follows b's clean release.
  a.leader->Rejoin();
  EXPECT_TRUE(Eventually([&] { return b.leader->StandbyWaiting(); }, 5s));
  EXPECT_FALSE(a.Active());
  b.leader->Release();
  EXPECT_TRUE(Eventually([&] { return a.Active(); }, 5s));
  EXPECT_EQ(watch.Overlaps(), 0);
}

TEST_F(LeaderTest, AStaleClaimIsWaitedOutOnce) {
  // A holder that died without giving up (its lock is long gone, its row is not).
  testsupport::PgServer::Get().Exec(
      db, "INSERT INTO ha_leader (ha_group, holder) VALUES ('g', 'ghost')");
  Replica a;
  const auto started = std::chrono::steady_clock::now();
  a.Start(db, "a");
  ASSERT_TRUE(Eventually([&] { return a.Active(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kFast.grace);
  EXPECT_EQ(a.Last(), "active: took over from ghost after its proof lapsed");
  // Another group is not held up by this one.
  Replica other;
  auto l = Leader::Start(db.ConnString(), options("h", "x", other.fence));
  ASSERT_TRUE(l);
  EXPECT_TRUE(Eventually([&] { return (*l)->Role() == LeaderRole::kActive; }, 5s));
}

TEST_F(LeaderTest, StartFailsWithoutADatabase) {
  Fence f;
  auto l = Leader::Start("postgresql://nobody@127.0.0.1:1/none", options("g", "a", f));
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message.find("cannot open the election connection"), std::string::npos);
}

}  // namespace
}  // namespace teambridge::platform::pg
