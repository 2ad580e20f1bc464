/*
 * Pins the text and JSON that the domain records turn into: state numbers, local times, Discord
 * messages, project cards and JSON keys. Rendered strings are compared whole, so a changed blank
 * or line break fails a test. Times are built in UTC by utc() and rendered in the process time
 * zone, so a test that prints them holds a ZoneGuard to give the same result on any machine.
 */
#include "internal/domain/models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/env.hpp"

namespace teambridge::domain {
namespace {

using namespace std::chrono;

// Sets the process time zone for one test and puts the old one back.
class ZoneGuard {
 public:
  // The variable is set while the member is constructed, and tzset then makes the C library take
  // it over; localtime_r is not required to look at TZ again by itself.
  explicit ZoneGuard(const char* tz) : tz_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ZoneGuard() {
    // The old value must be back before tzset reads it. Left to the member's own destructor, it
    // would return only after this body had run, and the C library would keep the test's zone.
    tz_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end it early.
  std::optional<testsupport::ScopedEnv> tz_;
};

Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return Timestamp{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

TEST(TaskState, Values) {
  EXPECT_EQ(NewTaskState(), 0);
  EXPECT_EQ(InrpogressTaskState(), 1);
  EXPECT_EQ(DoneTaskState(), 2);
  // Anything outside 0 to 2 maps to -1, and a negative input is not passed through: -5 gives -1 as
  // well.
  const std::pair<int, TaskState> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {-1, -1}, {-5, -1}};
  for (auto [in, want] : cases) EXPECT_EQ(State(in), want) << in;
}

TEST(FormatLocal, DefaultTextForm) {
  struct Case {
    const char* tz;
    Timestamp t;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so MSK-3 is three hours ahead and 11:07
  // becomes 14:07. Trailing zeros of the fraction are dropped: 120000 microseconds print as .12,
  // and a whole second has no point at all. The EST5EDT rules cover summer and winter offsets, and
  // 22:00 UTC in MSK-3 rolls over to the next day.
  const Case cases[] = {
      {"MSK-3", utc(2024, 3, 5, 11, 7, 9, 123456), "2024-03-05 14:07:09.123456 +0300 MSK"},
      {"MSK-3", utc(2024, 3, 5, 11, 7, 9, 120000), "2024-03-05 14:07:09.12 +0300 MSK"},
      {"MSK-3", utc(2024, 3, 5, 11, 7, 9, 1), "2024-03-05 14:07:09.000001 +0300 MSK"},
      {"MSK-3", utc(2024, 3, 5, 22, 0, 0), "2024-03-06 01:00:00 +0300 MSK"},
      {"UTC0", utc(2024, 12, 31, 23, 59, 59), "2024-12-31 23:59:59 +0000 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 7, 1, 12, 0, 0), "2024-07-01 08:00:00 -0400 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 1, 1, 12, 0, 0), "2024-01-01 07:00:00 -0500 EST"},
      {"IST-5:30", utc(2024, 1, 1, 0, 0, 0), "2024-01-01 05:30:00 +0530 IST"},
      {"UTC0", utc(999, 6, 1, 1, 2, 3), "0999-06-01 01:02:03 +0000 UTC"},
      // The zero time is UTC whatever the local zone.
      {"MSK-3", platform::kZeroTime, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from the original zone.
    ZoneGuard zone(c.tz);
    EXPECT_EQ(platform::FormatLocal(c.t), c.want) << c.tz;
  }
}

TEST(TaskDiscordMessage, States) {
  // The three timestamps below differ, which shows that a new task prints CreatedAt, a started one
  // UpdatedAt and a closed one DeletedAt.
  ZoneGuard zone("MSK-3");
  Task t;
  t.ID = 17;
  t.Description = "Fix the **login** page\nsecond line";
  t.Assignee = "<@123456789012345678>";
  t.CreatedAt = utc(2024, 3, 5, 11, 7, 9, 123456);
  t.UpdatedAt = utc(2024, 3, 5, 12, 0, 0);
  t.DeletedAt = utc(2024, 3, 6, 9, 30, 15, 500000);

  // Discord quotes everything after ">>> ", so the description, which may span lines, has to come
  // last. The blank before the line break is part of the text.
  EXPECT_EQ(t.DiscordMessage(NewTaskState()),
            "Created at: 2024-03-05 14:07:09.123456 +0300 MSK \n>>> Fix the **login** page\n"
            "second line\n");
  EXPECT_EQ(t.DiscordMessage(InrpogressTaskState()),
            "**TaskID: 17** Started by: <@123456789012345678>\n"
            "\xF0\x9F\x9A\x80 Started at: 2024-03-05 15:00:00 +0300 MSK\n");
  EXPECT_EQ(t.DiscordMessage(DoneTaskState()),
            "**TaskID: 17** Closed by: <@123456789012345678>\n"
            "\xE2\x9C\x85 Closed at: 2024-03-06 12:30:15.5 +0300 MSK\n");
  // An unknown state gives a fixed text instead of an exception.
  for (TaskState s : {-1, 3, 7}) EXPECT_EQ(t.DiscordMessage(s), "task state not provided") << s;
}

TEST(TaskDiscordMessage, UnsetTimesRenderAsZeroTime) {
  ZoneGuard zone("MSK-3");
  Task t;
  t.Description = "d";
  // The guard sets MSK-3, yet the unset time prints with +0000 UTC.
  EXPECT_EQ(t.DiscordMessage(0), "Created at: 0001-01-01 00:00:00 +0000 UTC \n>>> d\n");
  EXPECT_EQ(t.DiscordMessage(2),
            "**TaskID: 0** Closed by: \n\xE2\x9C\x85 Closed at: "
            "0001-01-01 00:00:00 +0000 UTC\n");
}

// Fields without an argument keep their defaults: ID 0, empty strings and zero times.
TEST(NewTask, FillsOnlyTheGivenFields) {
  auto t = NewTask("summary", "description", "@alice", "-100123");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ID, 0);
  EXPECT_EQ(t->Summary, "summary");
  EXPECT_EQ(t->Description, "description");
  EXPECT_EQ(t->Creator, "@alice");
  EXPECT_EQ(t->CreatorLink, "-100123");
  EXPECT_EQ(t->Assignee, "");
  EXPECT_EQ(t->URL, "");
  EXPECT_TRUE(platform::IsZero(t->CreatedAt));
  EXPECT_TRUE(platform::IsZero(t->UpdatedAt));
  EXPECT_TRUE(platform::IsZero(t->DeletedAt));
}

TEST(ProjectDiscordString, Lines) {
  // The optional lines below start with their own line break, so a link that is absent leaves no
  // gap and the card never ends in a line break.
  const std::string head = "## Project `Alpha`:\n> \xF0\x9F\x94\x91 key: TB-1";
  const std::string folder = "\n> \xF0\x9F\x93\x82 folder: https://cloud/f/1";
  const std::string pgit = "\n> \xF0\x9F\x91\xBE project git: https://git/alpha";
  const std::string bgit = "\n> \xF0\x9F\x9A\x80 build git: https://git/alpha-build";
  struct Case {
    const char* name;
    Project p;
    std::string want;
  };
  // The initialisers give project git, build git and folder in that order, while the card prints
  // the folder first. In "build only" the two empty links drop out and the build line follows the
  // key directly.
  const Case cases[] = {
      {"no links", {"1", "TB-1", "Alpha", "42", "", "", ""}, head},
      {"build only", {"1", "TB-1", "Alpha", "42", "", "https://git/alpha-build", ""}, head + bgit},
      {"all three, in card order",
       {"1", "TB-1", "Alpha", "42", "https://git/alpha", "https://git/alpha-build",
        "https://cloud/f/1"},
       head + folder + pgit + bgit},
      {"folder and project git",
       {"1", "TB-1", "Alpha", "42", "https://git/alpha", "", "https://cloud/f/1"},
       head + folder + pgit},
      {"empty name", {"", "K", "", "", "", "", ""}, "## Project ``:\n> \xF0\x9F\x94\x91 key: K"},
      {"markup kept as is",
       {"", "*K*", "`a`", "", "", "", ""},
       "## Project ``a``:\n> \xF0\x9F\x94\x91 key: *K*"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.DiscordString(), c.want) << c.name;
}

TEST(RecordsJson, ProjectKeys) {
  Project p{"7", "TB-7", "Seven", "99", "pg", "bg", "cl"};
  nlohmann::json j = p;
  // The JSON names differ from the fields in places: Key is written as shortName and Folder as
  // cloud. Comparing parsed values ignores key order but still catches an extra or missing key.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"7","shortName":"TB-7","name":"Seven",
      "channel_id":"99","project_git":"pg","build_git":"bg","cloud":"cl"})"));
  Project back = j.get<Project>();
  EXPECT_EQ(back.Key, "TB-7");
  EXPECT_EQ(back.Folder, "cl");
}

TEST(RecordsJson, GitKeysMatchWithoutCase) {
  auto j = nlohmann::json::parse(R"({
    "id": 1296269, "NAME": "alpha", "full_name": "org/alpha", "private": true,
    "url": "https://api/repos/org/alpha", "clone_url": "https://git/org/alpha.git",
    "html_url": "https://git/org/alpha", "Ssh_Url": "git@git:org/alpha.git",
    "owner": {"login": "org"}, "description": null})");
  // NAME and Ssh_Url still find their fields, and keys without a field, such as owner or a null
  // description, are ignored.
  Git g = j.get<Git>();
  EXPECT_EQ(g.Name, "alpha");
  EXPECT_EQ(g.FullName, "org/alpha");
  EXPECT_TRUE(g.Private);
  EXPECT_EQ(g.Url, "https://api/repos/org/alpha");
  EXPECT_EQ(g.CloneUrl, "https://git/org/alpha.git");
  EXPECT_EQ(g.HtmlUrl, "https://git/org/alpha");
  EXPECT_EQ(g.SshUrl, "git@git:org/alpha.git");

  nlohmann::json out = g;
  // Only the seven mapped keys are written, so id, owner and description from the input do not
  // survive the round trip. Html_url is spelled differently from the html_url that was read.
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.at("Html_url"), "https://git/org/alpha");
  EXPECT_EQ(out.at("private"), true);

  // A wrong type is an error the client turns into a value, not a silently empty field.
  EXPECT_THROW(nlohmann::json::parse(R"({"name": 5})").get<Git>(), nlohmann::json::exception);
  // An array is refused too; the reader needs an object.
  EXPECT_THROW(nlohmann::json::parse(R"([1])").get<Git>(), nlohmann::json::exception);
}

TEST(RecordsJson, CodaApplicationWritesEveryKeyInOrder) {
  // Compared as text because the order matters here: a default nlohmann::json object sorts its
  // keys, which would put folder before id. Empty fields are written as empty strings, not left
  // out.
  EXPECT_EQ(ToJson(CodaApplication{}),
            R"({"id":"","summary":"","url":"","git":"","git-build":"","folder":""})");
  CodaApplication a{"TB-3", "Three \"q\"", "https://d/3", "g", "gb", "f"};
  EXPECT_EQ(ToJson(a), R"({"id":"TB-3","summary":"Three \"q\"","url":"https://d/3","git":"g",)"
                       R"("git-build":"gb","folder":"f"})");
}

}  // namespace
}  // namespace teambridge::domain
