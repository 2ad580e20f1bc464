// Filing a person's forum post from several places at once (live event, catch-up, retry, another
// process): the thread's key lets exactly one task exist for the post.
#include <mutex>
#include <set>

#include "client/discord/task_forum.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/internal/controller/fixture.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::controller::testing {
namespace {

class FilePostTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    conf.Discord.APIURL = discord.APIURL();
    conf.Discord.Token = discord.Token();
    conf.Discord.IsTaskForum = discord.AddForum("tasks");
    author = discord.AddMember("", "alice");
    taskForum = client::discord::NewRestTaskForum(conf.Discord);
    Rebuild();
  }

  fakes::discord::FakeDiscord discord;
  std::string author;
};

TEST_F(FilePostTest, ConcurrentFilingsOfOnePostStoreOneTask) {
  const std::string thread =
      discord.UserPost(conf.Discord.IsTaskForum, author, "Race", "filed from everywhere");
  // A second controller over a pool of its own stands for another process.
  auto otherPool = platform::pg::Pool::New(db.ConnString(), {.maxConns = 8});
  ASSERT_TRUE(otherPool);
  auto other = NewApp(git, cloud, coda, *otherPool, conf, taskForum);

  auto task = std::make_shared<domain::Task>();
  task->Description = "Race\nfiled from everywhere";
  task->Creator = "<@" + author + ">";
  std::mutex mu;
  std::set<int32_t> ids;
  testsupport::Concurrently(8, [&](int k) {
    ForumPost p{thread, "Race", task, k % 3 == 0};
    TaskResult r = (k % 2 ? other : ctl)->FilePost(*taskForum, p);
    EXPECT_FALSE(r.Err) << r.Err->message;
    ASSERT_TRUE(r.Task);
    std::lock_guard lock(mu);
    ids.insert(r.Task->ID);
  });
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Value("SELECT count(*) FROM tasks"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM forum_posts WHERE thread_id = '" + thread + "'"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM tasks WHERE messageid IS NOT NULL"), "1");

  // Filed: a later path has nothing left to do and says so.
  TaskResult again = ctl->FilePost(*taskForum, {thread, discord.Channel(thread)->name, task});
  EXPECT_FALSE(again.Err);
  EXPECT_TRUE(again.Complete);
  ASSERT_TRUE(again.Task);
  EXPECT_EQ(again.Task->ID, *ids.begin());
}

}  // namespace
}  // namespace teambridge::controller::testing
