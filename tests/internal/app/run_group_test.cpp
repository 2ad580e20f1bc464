#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/app/app.hpp"

namespace teambridge::app {
namespace {

using namespace std::chrono_literals;

TEST(EnvFile, Table) {
  EXPECT_EQ(EnvFile(-1), "prod.env");
  EXPECT_EQ(EnvFile(0), ".env");
  EXPECT_EQ(EnvFile(1), "../docker/prod.env");
  EXPECT_EQ(EnvFile(7), "prod.env");
  EXPECT_EQ(EnvFile(-2), "prod.env");
}

TEST(ConnString, EncodesWhatWouldChangeTheURI) {
  struct Case {
    domain::DBConfig db;
    const char* want;
  };
  const Case cases[] = {
      {{"db.local", "5432", "teambridge", "bot", "secret", ""},
       "postgresql://bot:secret@db.local:5432/teambridge"},
      {{"127.0.0.1", "5432", "tb", "u:s/e@r", "p:a/s@s?#%", ""},
       "postgresql://u%3As%2Fe%40r:p%3Aa%2Fs%40s%3F%23%25@127.0.0.1:5432/tb"},
      {{"h", "1", "n", "u", "p", "verify-full"}, "postgresql://u:p@h:1/n?sslmode=verify-full"},
      {{"/var/run/postgresql", "5432", "my db", "u", "", ""},
       "postgresql://u:@%2Fvar%2Frun%2Fpostgresql:5432/my%20db"},
      {{"", "", "", "", "", ""}, "postgresql://:@:/"},
      // Kept as given, so that the pool rejects it in its own words.
      {{"h", "abc", "n", "u", "p", ""}, "postgresql://u:p@h:abc/n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnString(c.db), c.want);
}

TEST(RunGroup, NoFunctionsReturnsAtOnce) {
  std::stop_source never;
  EXPECT_FALSE(runGroup(never.get_token(), {}).has_value());
}

TEST(RunGroup, FirstErrorCancelsTheOthersAndLaterErrorsAreDropped) {
  std::stop_source root;
  std::atomic<bool> slowSawCancel{false};
  auto r = runGroup(root.get_token(),
                    {
                        [&](std::stop_token st) -> MaybeError {
                          // Ends only when cancelled, then fails in its own words.
                          std::mutex m;
                          std::condition_variable_any cv;
                          std::unique_lock lock(m);
                          cv.wait_for(lock, st, 10s, [] { return false; });
                          slowSawCancel = st.stop_requested();
                          return Error("later error");
                        },
                        [](std::stop_token) -> MaybeError { return Error("first error"); },
                    });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "first error");
  EXPECT_TRUE(slowSawCancel);
  EXPECT_FALSE(root.stop_requested());  // the group's cancellation does not reach the parent
}

TEST(RunGroup, WaitsForEveryFunctionEvenOneThatIgnoresTheToken) {
  std::stop_source root;
  std::atomic<bool> finished{false};
  auto r = runGroup(root.get_token(),
                    {
                        [](std::stop_token) -> MaybeError { return Error("fails at once"); },
                        [&](std::stop_token) -> MaybeError {
                          std::this_thread::sleep_for(50ms);
                          finished = true;
                          return std::nullopt;
                        },
                    });
  EXPECT_TRUE(finished);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "fails at once");
}

TEST(RunGroup, ParentCancellationReachesEveryFunction) {
  std::stop_source root;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    root.request_stop();
  });
  auto waitForStop = [](std::stop_token st) -> MaybeError {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, st, 10s, [] { return false; }) && !st.stop_requested()) {
      return Error("not cancelled");
    }
    return std::nullopt;
  };
  auto r = runGroup(root.get_token(), {waitForStop, waitForStop, waitForStop});
  canceller.join();
  EXPECT_FALSE(r.has_value()) << r->message;

  // Already cancelled: the functions still run, with a cancelled token.
  std::atomic<int> sawCancelled{0};
  r = runGroup(root.get_token(), {[&](std::stop_token st) -> MaybeError {
                 if (st.stop_requested()) ++sawCancelled;
                 return std::nullopt;
               }});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(sawCancelled.load(), 1);
}

TEST(RunGroup, AThrowingFunctionIsAnError) {
  std::stop_source root;
  auto r = runGroup(root.get_token(),
                    {[](std::stop_token) -> MaybeError { throw std::runtime_error("boom"); }});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "task failed: boom");
}

}  // namespace
}  // namespace teambridge::app
