// The runner's start and stop: the catalogue, the forum's state tags, ping, and the two abnormal
// stops.
#include <gmock/gmock.h>

#include "platform/discord/rest.hpp"
#include "tests/client/discord/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace teambridge::client::discord::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A single visible glyph made of three code points, the middle one a zero-width joiner. It takes 4
// + 3 + 4 = 11 bytes in UTF-8. The tests compare it byte for byte, so dropping the joiner breaks
// both the tag and the notice checks.
const std::string kCook = "\U0001F469\u200D\U0001F373";  // 👩🍳

// There is no field for the option's type, because the test requires the string type of every
// option.
struct optionWant {
  std::string name;
  bool required;
  // nullopt means the option must declare no minimum at all, which differs from a minimum of 0.
  std::optional<int> minLength;
  // Pairs of the label the user picks from and the value the command receives.
  std::vector<std::pair<std::string, std::string>> choices;
};

struct commandWant {
  std::string name;
  std::string description;  // empty: any one-line text naming Coda
  std::vector<optionWant> options;
};

// One run is followed from start to interrupt, since the checks on removal need the ids that
// registration produced.
TEST_F(BotTest, RegistersTheCatalogueInOrderAndRemovesItOnInterrupt) {
  // Capture begins before the start because "Adding commands..." is logged during registration.
  testsupport::LogCapture capture;
  StartBot();

  // Entries are compared by index, so this order is part of the expectation: moving a command in
  // the catalogue means moving it here too.
  const std::vector<commandWant> want = {
      {"ping", "pongs in a reply", {}},
      {"coda_ticket", "", {}},
      {"init_project", "Connect project with Coda ID", {{"key", true, 3, {}}}},
      {"project", "Create new development ticket", {{"project_name", true, 3, {}}}},
      {"info", "Get project's info", {}},
      {"repo",
       "Creates repository of selected type. Name used for projects channels only",
       {{"repo_type",
         true,
         std::nullopt,
         {{"Unity project repo", "project_repo"}, {"XCode build repo", "build_repo"}}},
        {"name", false, 3, {}}}},
      {"folder", "Command for cloud folder creation", {{"name", false, 3, {}}}},
  };
  auto got = fake->Commands();
  // A fatal check, since the loop indexes got by positions taken from want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) {
    SCOPED_TRACE(want[n].name);
    EXPECT_EQ(got[n].name, want[n].name);
    if (want[n].description.empty()) {
      EXPECT_THAT(got[n].description, HasSubstr("Coda"));
      EXPECT_EQ(got[n].description.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(got[n].description, want[n].description);
    }
    ASSERT_EQ(got[n].options.size(), want[n].options.size());
    for (size_t k = 0; k < want[n].options.size(); ++k) {
      const auto& o = got[n].options[k];
      const auto& w = want[n].options[k];
      EXPECT_EQ(o.name, w.name);
      EXPECT_EQ(o.type, pd::kOptionString);
      EXPECT_EQ(o.required, w.required);
      EXPECT_EQ(o.min_length, w.minLength);
      ASSERT_EQ(o.choices.size(), w.choices.size());
      for (size_t c = 0; c < w.choices.size(); ++c) {
        EXPECT_EQ(o.choices[c].name, w.choices[c].first);
        EXPECT_EQ(o.choices[c].value, w.choices[c].second);
      }
    }
  }
  // The ids are copied now because the list of commands is empty once the runner has stopped.
  std::vector<std::string> ids;
  for (const auto& c : got) ids.push_back(c.id);

  // A terminate signal alone does not stop the runner: it still answers.
  platform::signals::SimulateTerminate();
  // Waiting for a full answer gives the signal time to act, so that the look at finished below
  // means something.
  auto ping = fake->InjectCommand(projectChan, alice, "ping");
  ASSERT_TRUE(Eventually([&] {
    auto st = fake->Interaction(ping);
    return st && st->original && st->original->content.starts_with("**Pong to:**");
  }));
  EXPECT_FALSE(finished);

  // StopBot yields an error only when the run ended with one, so a false result is a normal end.
  EXPECT_FALSE(StopBot());
  // Taken after the stop, otherwise the shutdown and removal lines would be missing.
  std::string log = capture.Take();
  EXPECT_TRUE(fake->Commands().empty());
  std::vector<std::string> deleted;
  for (const auto& c : fake->DeletedCommands()) deleted.push_back(c.id);
  // Vector equality also fixes the order: commands are deleted in the order they were registered.
  EXPECT_EQ(deleted, ids);

  // A missing text gives npos, the largest size_t. Without "folder command added", for example,
  // added < shutdown fails. Only a missing last text would slip through the comparisons, which is
  // why removing gets its own check against npos.
  size_t adding = log.find("Adding commands...");
  size_t added = log.find("folder command added");
  size_t shutdown = log.find("Graceful shutdown\n");
  size_t removing = log.find("Removing commands...\n");
  EXPECT_NE(adding, std::string::npos);
  EXPECT_NE(log.find("ping command added\n"), std::string::npos);
  EXPECT_LT(adding, added);
  EXPECT_LT(added, shutdown);
  EXPECT_LT(shutdown, removing);
  EXPECT_NE(removing, std::string::npos);
}

// Run is called on the test's own thread, as a failed opening returns without waiting for an
// interrupt.
TEST_F(BotTest, OpenFailureReturnsTheErrorAndTouchesNothing) {
  conf.Discord.Token = "wrong.token";
  // The result has two levels. An outer error is an exit that ends the process; an outer value
  // holds an optional ordinary error, which is what a refused token must give.
  auto end = discord::Run(conf, DiscordOptions{ctl});
  ASSERT_TRUE(end) << end.error().line;
  MaybeError err = *end;
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, ::testing::StartsWith("cannot open the session: "));
  // The token must not leak into the message, which may end up in logs.
  EXPECT_THAT(err->message, ::testing::Not(HasSubstr("wrong.token")));
  EXPECT_TRUE(fake->Commands().empty());
  EXPECT_TRUE(fake->Channel(forum)->available_tags.empty());
}

// The id stays unset here; the test learns the real ids by reading the forum back from the fake.
pd::ForumTag tag(std::string name, std::string emoji, bool moderated = false) {
  pd::ForumTag t;
  t.name = std::move(name);
  t.emoji_name = std::move(emoji);
  t.moderated = moderated;
  return t;
}

// The expected list holds only name and emoji, because ids of new tags are not known beforehand.
struct forumCase {
  std::string name;
  std::vector<pd::ForumTag> before;
  // name and emoji of every tag afterwards, in order
  std::vector<std::pair<std::string, std::string>> after;
  // The same position is used in both lists, so a kept tag must also keep its place. With {0, 1},
  // after[0] and after[1] must carry the ids of before[0] and before[1].
  std::vector<int> keptIDs;  // positions whose id must be the one the forum had
};

// Each case gets a forum of its own and a complete start and stop, since the tags are aligned
// during the start.
TEST_F(BotTest, AlignsTheForumTagsWithTheStateTags) {
  // Missing state tags are appended after the existing ones, in the order "В работе", "Готово",
  // "Не начат". Matching goes by name alone: in the last case "Готово" keeps its 🎉 and only the
  // other two are added, giving three tags rather than four.
  const std::vector<forumCase> cases = {
      {"no tags", {}, {{"В работе", kCook}, {"Готово", "✅"}, {"Не начат", "🚧"}}, {}},
      {"other tags",
       {tag("A", "🅰"), tag("B", "")},
       {{"A", "🅰"}, {"B", ""}, {"В работе", kCook}, {"Готово", "✅"}, {"Не начат", "🚧"}},
       {0, 1}},
      {"presets there",
       {tag("Не начат", "🚧", true), tag("В работе", kCook, true), tag("Готово", "✅", true)},
       {{"Не начат", "🚧"}, {"В работе", kCook}, {"Готово", "✅"}},
       {0, 1, 2}},
      {"done with another emoji",
       {tag("Готово", "🎉")},
       {{"Готово", "🎉"}, {"В работе", kCook}, {"Не начат", "🚧"}},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pd::Snowflake f = fake->AddForum("tasks " + c.name, c.before);
    // Read before the bot starts, so these are the ids and flags the forum had on its own.
    auto before = fake->Channel(f)->available_tags;
    conf.Discord.IsTaskForum = f;
    // Emptied so that ids left by the previous case cannot be mistaken for the result of this one.
    taskForum->Tags().Replace({});

    ::testing::internal::CaptureStdout();
    // Only the start runs under the stdout capture, as the tag listing is printed there and not
    // through the log.
    StartBot();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(StopBot());

    auto after = fake->Channel(f)->available_tags;
    std::vector<std::pair<std::string, std::string>> seen;
    std::string listing;
    for (const auto& t : after) {
      seen.emplace_back(t.name, t.emoji_name);
      // Rebuilds the expected output piece by piece. Two tags with ids 5 and 6 would read "N: A,
      // ID: 5N: B, ID: 6".
      listing += "N: " + t.name + ", ID: " + t.id;
      bool preset = t.name == "В работе" || t.name == "Готово" || t.name == "Не начат";
      bool existed = false;
      for (const auto& b : before) existed = existed || b.id == t.id;
      // Only state tags the bot added must be moderated. One that was already there keeps its
      // flag, such as the unmoderated "Готово" of the last case.
      if (preset && !existed) {
        EXPECT_TRUE(t.moderated) << t.name;
      }
    }
    EXPECT_EQ(seen, c.after);
    for (int k : c.keptIDs) {
      EXPECT_EQ(after[k].id, before[k].id);
      EXPECT_EQ(after[k].moderated, before[k].moderated);
    }
    // One unbroken line: no separator between the pieces, none after them.
    EXPECT_THAT(out, HasSubstr(listing));
    EXPECT_EQ(out.find("ID: " + after.back().id + "\n"), std::string::npos);

    // Returns an empty string for an absent name.
    auto idOf = [&](const std::string& name) {
      for (const auto& t : after) {
        if (t.name == name) return t.id;
      }
      return std::string();
    };
    // Each task state must map to the id of its tag in this forum, whether the tag was found or
    // newly made.
    EXPECT_EQ(taskForum->Tags()[domain::NewTaskState()], idOf("Не начат"));
    EXPECT_EQ(taskForum->Tags()[domain::InrpogressTaskState()], idOf("В работе"));
    EXPECT_EQ(taskForum->Tags()[domain::DoneTaskState()], idOf("Готово"));
  }
}

// No channel has the configured id, so reading the forum fails. That failure must stay in the log:
// commands still work, the stop is normal, and no tag ids are stored.
TEST_F(BotTest, AnUnreadableForumIsLoggedAndTheBotServesOn) {
  conf.Discord.IsTaskForum = "4242";
  testsupport::LogCapture capture;
  StartBot();
  auto st = Command(projectChan, alice, "ping", nlohmann::json::object(), 0);
  // The pong replaces the text of the original response, so the test polls that and not the
  // follow-ups.
  ASSERT_TRUE(Eventually([&] {
    auto s = fake->Interaction(st.id);
    return s && s->original && s->original->content.starts_with("**Pong");
  }));
  ASSERT_FALSE(StopBot());
  std::string log = capture.Take();
  EXPECT_THAT(log, HasSubstr("Updating forum chan..."));
  EXPECT_THAT(log, HasSubstr("Unknown Channel"));
  EXPECT_TRUE(taskForum->Tags().Snapshot()->empty());
}

TEST_F(BotTest, PingInAChannelAndInADirectMessage) {
  StartBot();
  auto inChannel = fake->InjectCommand(projectChan, alice, "ping");
  pd::Snowflake dm = fake->AddDM(bob);
  auto inDM = fake->InjectCommand(dm, bob, "ping");

  // The misplaced asterisks in "C**hannelID" belong to the expected text, which is compared in
  // full.
  const std::string pong =
      fmt::format("**Pong to:** <@{}>\n**App ID:** {}\n**Guild ID:** {}\nC**hannelID:** {}", alice,
                  fake->ApplicationID(), fake->GuildID(), projectChan);
  // Declared outside the lambda so that the failure message and the later checks can use the last
  // states polled.
  std::optional<fd::InteractionState> a, b;
  ASSERT_TRUE(Eventually([&] {
    a = fake->Interaction(inChannel);
    b = fake->Interaction(inDM);
    return a && a->original && a->original->content == pong && b && b->original &&
           b->original->content == "Yo, fella! I'm not working in private!";
  })) << (a && a->original ? a->original->content : "")
      << " / " << (b && b->original ? b->original->content : "");
  // Both began as the working notice, seen by the invoker only.
  EXPECT_EQ(a->callback_type, pd::kCallbackChannelMessageWithSource);
  EXPECT_EQ(a->callback_data["content"], kCook + " Cooking your query..");
  // Counted in bytes: 11 for the emoji and 21 for " Cooking your query..".
  EXPECT_EQ(a->callback_data["content"].get<std::string>().size(), 32u);
  // Masked so that other flags on the message do not matter.
  EXPECT_EQ(a->original->flags & pd::kMessageFlagEphemeral, pd::kMessageFlagEphemeral);
  EXPECT_EQ(b->original->flags & pd::kMessageFlagEphemeral, pd::kMessageFlagEphemeral);
  EXPECT_TRUE(a->followups.empty());
  EXPECT_TRUE(b->followups.empty());
  // The server channel came from the gateway's state; the direct message, which the gateway does
  // not announce, from REST.
  EXPECT_EQ(Reads(projectChan), 0u);
  // Exactly one read: the answer to a direct message depends on the channel's kind, which has to
  // be fetched.
  EXPECT_EQ(Reads(dm), 1u);

  // A channel made while the bot runs is known from its CHANNEL_CREATE.
  auto later = fake->AddTextChannel("later");
  auto st = Command(later, alice, "ping", nlohmann::json::object(), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = fake->Interaction(st.id);
    return s && s->original && s->original->content.starts_with("**Pong");
  }));
  EXPECT_EQ(Reads(later), 0u);
}

// Under Discord's limits a burst of commands whose channel the bot must read through REST waits for
// the channel's bucket instead of being refused: every one is answered and Discord refuses none.
TEST_F(BotTest, ABurstOnOneBucketIsAnsweredWithoutA429) {
  // The bot starts before the limits are set, so registration is not slowed by them.
  StartBot();
  fd::RateLimitOptions lim;
  lim.enabled = true;
  lim.routeLimit = 50;  // the removal of the commands at the end need not wait
  // With 3 reads per 300 ms, the 12 commands need four windows, so the last read comes about 900
  // ms after the first.
  lim.routes = {{"GET /channels/:id", 3, 300ms}};
  fake->SetRateLimits(lim);
  pd::Snowflake dm = fake->AddDM(bob);
  std::vector<pd::Snowflake> ids;
  for (int k = 0; k < 12; ++k) ids.push_back(fake->InjectCommand(dm, bob, "ping"));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& id : ids) {
      auto st = fake->Interaction(id);
      if (!st || !st->original || st->original->content != "Yo, fella! I'm not working in private!")
        return false;
    }
    return true;
  }));
  // One read per command: nothing is cached between them and nothing is repeated.
  EXPECT_EQ(Reads(dm), ids.size());
  EXPECT_EQ(fake->Refused().total, 0);
}

// The abnormal stops end the process: the runner returns the exit (status and fatal line) for the
// entry point, which alone ends the process. Registration needs no database.
class AbnormalStop : public BotTest {
 protected:
  // Replaces the base SetUp instead of extending it, so only the Discord side is prepared.
  void SetUp() override { SetUpDiscord(); }
};

TEST_F(AbnormalStop, ARefusedRegistrationEndsTheProcess) {
  // Matches by path prefix and fails a single request, which is the registration of ping, the
  // first command in the catalogue.
  fake->FailNext("POST", "/applications/", 500, R"({"message": "boom", "code": 0})", 1);
  // the first command is refused; the runner comes back at once with the exit
  auto end = discord::Run(conf, DiscordOptions{ctl});
  // Here the outer level holds the error, unlike a failed opening, which returns an ordinary one.
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().status, 1);
  EXPECT_THAT(end.error().line, ::testing::ContainsRegex("^Cannot create 'ping' command: .*boom"));
}

// Index 2 of the catalogue is init_project, after ping and coda_ticket, hence the name expected in
// the fatal line.
TEST_F(AbnormalStop, ARefusedRemovalEndsTheProcessAfterClosingTheSession) {
  StartBot();
  // the third deletion is refused
  fake->FailNext(
      "DELETE", "/applications/" + fake->ApplicationID() + "/commands/" + fake->Commands().at(2).id,
      404, R"({"message": "Unknown application command", "code": 10063})", 1);
  // The stop is done by hand because this run must end with an exit, not with the normal end that
  // StopBot is used for elsewhere.
  platform::signals::SimulateInterrupt();
  // The join comes before exited is read, so the runner has finished by then.
  runner.join();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status, 1);
  EXPECT_THAT(exited->line, ::testing::ContainsRegex(
                                "^Cannot delete 'init_project' command: .*Unknown application"));
}

}  // namespace
}  // namespace teambridge::client::discord::testing
