// The sandbox as a person meets it: the bot started from its build, a real PostgreSQL, the world
// of stand-ins and its page in a headless Chromium, driven step by step with a screenshot of each.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "sandbox/web_server.hpp"
#include "sandbox/world.hpp"
#include "tests/sandbox/devtools.hpp"
#include "tests/sandbox/process.hpp"
#include "tests/support/pg_server.hpp"

namespace teambridge::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Browser;
using testing::Process;

// An environment variable that is set but empty counts as unset, and the folder under the
// temporary one is used. Nothing is created here; SetUp makes one subfolder for each test.
fs::path artefactDir() {
  if (const char* d = std::getenv("TB_ARTEFACT_DIR"); d != nullptr && *d != '\0') return d;
  return fs::temp_directory_path() / "teambridge-sandbox-artefacts";
}

// The page's little helpers for the steps below, put into the page once it is loaded.
const char* kHelpers = R"js(
window.tb = {
  q: (s) => document.querySelector(s),
  set(sel, value) {
    const e = document.querySelector(sel);
    e.value = value;
    e.dispatchEvent(new Event("change"));
    return true;
  },
  click(sel) { document.querySelector(sel).click(); return true; },
  submit(id) { document.getElementById(id).requestSubmit(); return true; },
  command(name, options) {
    tb.set("#cmd-name", name);
    for (const [k, v] of Object.entries(options)) tb.set(`[data-option="${k}"]`, v);
    return tb.submit("cmd-form");
  },
  // A channel of the projects category, as the list shows it under the category's heading.
  inCategory(suffix) {
    let e = document.querySelector("#channels .cat");
    for (e = e && e.nextElementSibling; e && !e.classList.contains("cat"); e = e.nextElementSibling) {
      if (e.dataset.name && e.dataset.name.endsWith(suffix)) return true;
    }
    return false;
  },
  thread: (prefix) => document.querySelector(`#channels .thread[data-name^="${prefix}"]`),
  tags: (prefix) => [...(tb.thread(prefix)?.querySelectorAll(".tag") || [])].map((t) => t.dataset.tag),
  buttons: () => [...document.querySelectorAll("#messages .dc-btn")].map(
    (b) => b.dataset.customId + (b.disabled ? ":off" : ":on")).join(" "),
};
true
)js";

// The fixture behind these tests. The test framework builds a new object for each test, so each
// has its own world, bot, browser and database, and the screenshot counter starts again at zero.
// The steps inside one test share all of these and build on each other.
class SandboxPage : public ::testing::Test {
 protected:
  // The order matters: the page's server must be up before its URL goes into the bot's settings,
  // and the settings file must be complete before the bot starts. A failed ASSERT ends SetUp and
  // the test's body is not run, but TearDown still is, so it has to cope with a half-built
  // fixture.
  void SetUp() override {
    chromium_ = Browser::Find();
    // The skip leaves SetUp before anything is started or any folder is named, so work_ is still
    // empty when TearDown runs.
    if (chromium_.empty()) GTEST_SKIP() << "no chromium (set CHROMIUM or install it)";
    out_ = artefactDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Pictures and logs of an earlier run are cleared first, so what lies here afterwards belongs
    // to this run. The folder carries the test's name, which keeps the tests from clearing each
    // other's.
    fs::remove_all(out_);
    fs::create_directories(out_);
    // The process id keeps parallel test processes apart, since an unseeded rand() gives the same
    // sequence in each; rand() keeps the tests within one process apart.
    work_ = fs::temp_directory_path() /
            ("tb-sandbox-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(work_ / "run" / "cmd");
    // The bot's working folder will be run/cmd, so this link makes the relative path ../internal
    // lead to the folder two levels above the migrations.
    fs::create_directory_symlink(fs::path(testsupport::MigrationDir()).parent_path().parent_path(),
                                 work_ / "run" / "internal");

    // The result is an optional error, so no value means success. URL() is asked for only after
    // this call.
    ASSERT_FALSE(page_.Start(0).has_value());
    auto db = testsupport::PgServer::Get().FreshDatabase();
    // Through the world's relay, as scripts/sandbox runs it, so the page could stop it.
    ASSERT_EQ(world_.RelayDatabase(static_cast<uint16_t>(std::stoi(db.port))), "");
    // This must be the same path that bot_.Start gets as its output below, or the page's log would
    // not show the bot's lines.
    world_.WatchLog((out_ / "bot.log").string());
    std::ofstream env(work_ / "run" / "cmd" / "prod.env");
    // The world supplies its settings, one per line. User, password and name are added from the
    // fresh database; its port is not written here, because the bot is to go through the relay.
    for (const auto& line : world_.BotSettings(page_.URL())) env << line << "\n";
    env << "DB_USER=" << db.user << "\nDB_PASS=" << db.password << "\nDB_NAME=" << db.dbname
        << "\n";
    // Closed by hand so that the whole file is on disk before the bot starts; the destructor would
    // do it only at the end of SetUp.
    env.close();

    const char* bin = std::getenv("TEAMBRIDGE_BINARY");
    ASSERT_NE(bin, nullptr) << "TEAMBRIDGE_BINARY is not set";
    // No settings are passed as environment, and Process::Start drops inherited ones with the
    // bot's names, so prod.env in the working folder is what decides.
    ASSERT_EQ(bot_.Start(bin, {}, {}, work_ / "run" / "cmd", out_ / "bot.log"), "");
    ASSERT_EQ(browser_.Start(chromium_, work_), "");
    // The bot is up once it has registered its seven commands.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms for up to 30 seconds. The check that the bot still runs comes first, so a
    // bot that dies on start fails the test at once, with the path of its log, and not after the
    // full wait.
    while (world_.State("")["commands"].size() < 7) {
      ASSERT_TRUE(bot_.Running()) << "the bot ended; see " << out_ / "bot.log";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bot registered no commands";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void TearDown() override {
    // The interrupt makes the bot remove its commands, from a Discord that is still there.
    bot_.Stop(SIGINT);
    // The browser goes before the folder is removed, because its profile lies under work_.
    browser_.Stop();
    page_.Stop();
    std::error_code ec;
    // Empty after a skip. The error code keeps a file that can't be removed from throwing and
    // failing a test that passed.
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  // Runs a step's script, waits for what it should show, and keeps a screenshot of it.
  void step(const std::string& name, const std::string& action, const std::string& expect) {
    std::string err;
    if (!action.empty()) {
      // The script must give exactly true, which is why the helpers return true and longer scripts
      // end in "; true". An exception in the page arrives as the text in err. With an empty action
      // the step only waits.
      ASSERT_EQ(browser_.Eval(action, &err), nlohmann::json(true)) << name << ": " << err;
    }
    // The result is kept and not asserted yet, so that the screenshot is taken for a failed step
    // too, where it is needed most.
    bool shown = browser_.WaitFor(expect);
    // The counter goes up before use and is padded to two digits, so the first step gives
    // "01-commands.png" and the files sort in the order of the steps.
    EXPECT_EQ(browser_.Screenshot(out_ / fmt::format("{:02}-{}.png", ++steps_, name)), "");
    // The buttons go into the message because they show how far a task got. A fatal failure leaves
    // only this function; the calling test carries on with its next line.
    ASSERT_TRUE(shown) << name << ": the page never showed " << expect
                       << "\nbuttons: " << browser_.Eval("tb.buttons()") << "\nsee " << out_;
  }

  // The page loaded, with the helpers above in it.
  void open() {
    // The page sets its ready mark itself, and the helpers go in after that. Loading the page
    // again would drop them, as they live on its window object.
    ASSERT_EQ(browser_.Navigate(page_.URL() + "/"), "");
    ASSERT_TRUE(browser_.WaitFor("document.body.dataset.ready === '1'"));
    std::string err;
    // The script ends in a bare true because the helper object holds functions and would not make
    // a useful value to compare.
    ASSERT_EQ(browser_.Eval(kHelpers, &err), nlohmann::json(true)) << err;
  }

  // Gives an empty string for a key that no person in the world has.
  std::string discordID(const std::string& key) {
    for (const auto& p : world_.People()) {
      if (p.key == key) return p.discordID;
    }
    return {};
  }

  // Declared before page_, which keeps a reference to it. Members are destroyed in reverse order,
  // so the world outlives the server, the bot and the browser.
  World world_;
  WebServer page_{world_, DefaultWebDir()};
  Process bot_;
  Browser browser_;
  std::string chromium_;
  fs::path out_, work_;
  int steps_ = 0;
};

// One long story in which the order of steps counts: the project's channel is needed for the
// repository, folder and ticket, and the database is fresh, so the forum post becomes task 1 and
// the Telegram message task 2.
TEST_F(SandboxPage, AWalkThroughBothFrontEnds) {
  ASSERT_EQ(browser_.Navigate(page_.URL() + "/"), "");
  ASSERT_TRUE(browser_.WaitFor("document.body.dataset.ready === '1'"));
  std::string err;
  ASSERT_EQ(browser_.Eval(kHelpers, &err), nlohmann::json(true)) << err;

  // Compares the whole list, so a command that is added, removed or moved fails here. A new
  // command also changes the count that SetUp waits for.
  step("commands", "",
       "[...document.querySelectorAll('#cmd-name option')].map(o => o.value).join(' ') === "
       "'ping coda_ticket init_project project info repo folder'");

  // The channel's name is made from the project's: "My New Game!" becomes lower case with hyphens
  // and without the exclamation mark. Only the ending is compared, as the name has a part in front
  // of it.
  step("project", "tb.command('project', {project_name: 'My New Game!'})",
       "tb.inCategory('-my-new-game')");

  // The bot's project card as Discord shows it: a heading with the name in inline code.
  step("project-card", "tb.click('#channels .ch[data-name$=\"-my-new-game\"]')",
       "[...document.querySelectorAll('#messages .body h2 code')].some(c => "
       "c.textContent === 'My New Game!')");
  // The two commands are sent one after the other without a wait between them, so the condition
  // asks for the results of both. Items with the hint class are left out of the count, and exactly
  // one of each must remain.
  step("repo-and-folder",
       "tb.click('#channels .ch[data-name$=\"-my-new-game\"]'); "
       "tb.command('repo', {repo_type: 'project_repo'}); tb.command('folder', {}); true",
       "document.querySelectorAll('#repos li:not(.hint)').length === 1 && "
       "document.querySelectorAll('#folders li:not(.hint)').length === 1 && "
       "document.querySelectorAll('#messages .msg.ephemeral .only').length > 0");
  // Runs in the channel chosen by the step before. Until an item is there the optional chaining
  // gives undefined, and the comparison with true turns that into false and not into an error.
  step("coda", "tb.command('coda_ticket', {})",
       "document.querySelector('#coda li:not(.hint)')?.textContent.includes('/tb-1') === true");

  // What a person writes stays text: the tag in the post is shown, not applied.
  step("forum-post",
       "tb.set('#who', 'alice'); tb.click('#channels .ch[data-type=\"15\"]'); "
       "tb.set('#post-title', 'Fix the login page'); "
       "tb.set('#post-content', 'It breaks on <b>submit</b>'); tb.submit('post-form')",
       "!!tb.thread('Task ID: 1,')");
  // The helper writes each button as its id plus ":on" or ":off", joined by spaces, so one
  // comparison covers which buttons exist, their order and their state. The post must hold the
  // letters of the tag while having no bold element inside.
  step("task-buttons", "tb.click('#channels .thread[data-name^=\"Task ID: 1,\"]')",
       "tb.buttons() === 'task_start:on task_close:off' && "
       "tb.tags('Task ID: 1,').join() === 'Не начат' && "
       "[...document.querySelectorAll('#messages .body')].some(b => "
       "b.textContent.includes('<b>submit</b>') && !b.querySelector('b'))");

  // Another person than the post's writer takes the task. The start button must be gone from the
  // message, not merely disabled, and the forum tag moves from "not started" to "in progress".
  step("started", "tb.set('#who', 'bob'); tb.click('.dc-btn[data-custom-id=\"task_start\"]')",
       "tb.buttons() === 'task_close:on' && tb.tags('Task ID: 1,').join() === 'В работе'");
  // The person chosen is still bob. The close button stays in the message but disabled, and the
  // tag changes to "done".
  step("closed", "tb.click('.dc-btn[data-custom-id=\"task_close\"]')",
       "tb.buttons() === 'task_close:off' && tb.tags('Task ID: 1,').join() === 'Готово'");

  // The doubled backslash reaches JavaScript as a line break, so the first line is the task's
  // title and the second its text. The comma in the thread's prefix matters: "Task ID: 2," does
  // not match task 20.
  step("telegram-task",
       "tb.set('#who', 'admin'); tb.set('#tg-chat', 'private'); "
       "tb.set('#tg-text', '/task Order coffee\\nThe machine is empty'); tb.submit('tg-form')",
       "!!tb.thread('Task ID: 2,') && "
       "document.querySelector('#tg-messages .tg-msg.bot code')?.textContent === '2' && "
       "document.querySelector('#tg-messages .tg-msg.bot a')?.textContent === 'discord'");
  // The README's screenshot (docs/sandbox.png): the task filed from Telegram, open in the forum.
  step("telegram-thread", "tb.click('#channels .thread[data-name^=\"Task ID: 2,\"]')",
       "[...document.querySelectorAll('#messages .body')].some(b => "
       "b.textContent.includes('The machine is empty'))");
  // Started in Discord, reported in the Telegram chat it was filed from.
  step("telegram-notified", "tb.click('.dc-btn[data-custom-id=\"task_start\"]')",
       "[...document.querySelectorAll('#tg-messages .tg-msg.bot')].some(m => "
       "m.textContent === 'TeamBridgeBotTask ID: 2 взята в работу')");
}

// The bot's Telegram HTML keeps Telegram's own tags and nothing else.
TEST_F(SandboxPage, TelegramHTMLKeepsOnlyTelegramsTags) {
  // Loads the page without the helpers, since this test calls only the page's own telegramHTML.
  ASSERT_EQ(browser_.Navigate(page_.URL() + "/"), "");
  ASSERT_TRUE(browser_.WaitFor("document.body.dataset.ready === '1'"));
  // Input and the innerHTML expected for it. innerHTML writes text back with entities, so "&lt;"
  // in the result means a visible "<" and not a tag. An unclosed tag is closed, a closing tag
  // without an opening one becomes text, and a link that is not to the web loses its address and
  // becomes a span.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<b>bold</b> <i>it</i> <code>42</code>", "<b>bold</b> <i>it</i> <code>42</code>"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"<a href=\"javascript:alert(1)\">j</a>", "<span>j</span>"},
      {"<a href=\"https://example.org/?a=1&amp;b=2\">x</a>",
       "<a href=\"https://example.org/?a=1&amp;b=2\" target=\"_blank\" "
       "rel=\"noopener noreferrer\">x</a>"},
      {"&lt;i&gt; 1 &amp; 2", "&lt;i&gt; 1 &amp; 2"},
      {"<b>open", "<b>open</b>"},
      {"</i>stray", "&lt;/i&gt;stray"},
  };
  for (const auto& c : cases) {
    // Dumping it as JSON gives a quoted and escaped string that is also a valid JavaScript
    // literal, so quotes in the markup can't break the script around it.
    nlohmann::json in = c.in;
    std::string err;
    auto got = browser_.Eval(
        "(() => { const d = document.createElement('div'); "
        "d.append(telegramHTML(" +
            in.dump() + ")); return d.innerHTML; })()",
        &err);
    EXPECT_EQ(got, nlohmann::json(c.out)) << c.in << " " << err;
  }
}

// Each text as Discord's client shows it (the rules in the reference of Discord's markup); what
// is not markup stays text.
TEST_F(SandboxPage, DiscordMarkupAsTheClientShowsIt) {
  open();
  // The mention cases need ids that exist in this world, so they are looked up and not written
  // down. The ids 999 and 123 in the cases stand for a person and a role the page doesn't know.
  const std::string alice = discordID("alice"), bob = discordID("bob");
  std::string general;
  for (const auto& c : world_.State("")["channels"]) {
    if (c["name"] == "general") general = c["id"];
  }
  ASSERT_FALSE(general.empty());
  // The attributes expected on each link, kept once because they appear in several results.
  const std::string a = R"(target="_blank" rel="noopener noreferrer")";
  // Line breaks in the expected text stand as separate "\n" pieces, because a raw string would
  // take the backslash and the letter as they are.
  const struct {
    std::string in;
    std::string pings;  // the message's pings as the stand-in worked them out
    std::string out;    // the innerHTML of the rendered text
  } cases[] = {
      {"**bold** *it* _it_ __under__ ~~gone~~", "null",
       R"(<span class="md-text"><strong>bold</strong> <em>it</em> <em>it</em> <u>under</u> )"
       R"(<s>gone</s></span>)"},
      {"***both*** __***all***__", "null",
       R"(<span class="md-text"><strong><em>both</em></strong> )"
       R"(<u><strong><em>all</em></strong></u></span>)"},
      // "_" only at word boundaries, "*" anywhere.
      {"snake_case_name and a*b*c", "null",
       R"(<span class="md-text">snake_case_name and a<em>b</em>c</span>)"},
      {"`**not bold**` and \\*\\*escaped\\*\\* \\<@1>", "null",
       R"(<span class="md-text"><code>**not bold**</code> and **escaped** &lt;@1&gt;</span>)"},
      {"```js\nlet a = **1**; \\*\n```\nafter", "null",
       R"(<pre><code data-lang="js">let a = **1**; \*</code></pre><span class="md-text">after</span>)"},
      {"# Big\n## Project `My New Game!`:\n### Small\n#### not a heading\n#nospace", "null",
       R"(<h1>Big</h1><h2>Project <code>My New Game!</code>:</h2><h3>Small</h3>)"
       R"(<span class="md-text">#### not a heading)"
       "\n"
       R"(#nospace</span>)"},
      {"-# small print", "null", R"(<small class="sub">small print</small>)"},
      {"> one line\n> two\nnot quoted\n>no space", "null",
       R"(<blockquote><span class="md-text">one line)"
       "\n"
       R"(two</span></blockquote><span class="md-text">not quoted)"
       "\n"
       R"(&gt;no space</span>)"},
      {"before\n>>> all\n# of\nthis", "null",
       R"(<span class="md-text">before</span><blockquote><span class="md-text">all</span>)"
       R"(<h1>of</h1><span class="md-text">this</span></blockquote>)"},
      {"- one\n  - nested\n- **two**\n\n1. first\n2. second", "null",
       R"(<ul><li>one<ul><li>nested</li></ul></li><li><strong>two</strong></li></ul>)"
       R"(<span class="md-text"></span><ol start="1"><li>first</li><li>second</li></ol>)"},
      {"[the *docs*](https://example.org/a) <https://example.org/b>", "null",
       R"(<span class="md-text"><a href="https://example.org/a" title="https://example.org/a" )" +
           a +
           R"(>the <em>docs</em></a> <a href="https://example.org/b" )"
           R"(title="https://example.org/b" )" +
           a + R"(>https://example.org/b</a></span>)"},
      // Only web links become links.
      {"[x](javascript:alert(1)) <img src=x onerror=alert(1)>", "null",
       R"(<span class="md-text">[x](javascript:alert(1)) &lt;img src=x onerror=alert(1)&gt;</span>)"},
      {"||secret||", "null", R"(<span class="md-text"><span class="spoiler">secret</span></span>)"},
      // Mentions as names; highlighted only where the message pings.
      {"<@" + alice + "> <@!" + bob + "> <#" + general + "> <@&123> <@999> @everyone",
       R"({"everyone": false, "users": [")" + alice + R"("], "roles": []})",
       R"(<span class="md-text"><span class="mention user ping">@alice</span> )"
       R"(<span class="mention user">@bob</span> <span class="mention channel">#general</span> )"
       R"(<span class="mention role">@unknown-role</span> )"
       R"(<span class="mention user">@unknown-user</span> )"
       R"(<span class="mention everyone">@everyone</span></span>)"},
      {"<@&123> @here", R"({"everyone": true, "users": [], "roles": ["123"]})",
       R"(<span class="md-text"><span class="mention role ping">@unknown-role</span> )"
       R"(<span class="mention everyone ping">@here</span></span>)"},
  };
  // The text is dumped into a JavaScript literal, while the pings are pasted in as they are, being
  // JSON or null already. With only alice among the pinged users, her mention gets the ping class
  // and bob's does not, although both are in the same text.
  for (const auto& c : cases) {
    std::string err;
    auto got = browser_.Eval(
        "(() => { const d = document.createElement('div'); "
        "d.append(discordMarkdown(" +
            nlohmann::json(c.in).dump() + ", markdownContext({pings: " + c.pings +
            "}))); return d.innerHTML; })()",
        &err);
    EXPECT_EQ(got, nlohmann::json(c.out)) << c.in << " " << err;
  }

  // Timestamps in the viewer's locale (the test's browser: en-US); noon UTC, so the date is the
  // same in every time zone but the farthest.
  const struct {
    // An empty datetime means that it isn't compared. The relative case closes the script's quote
    // and computes its own time: 7230 seconds is two hours and thirty seconds, which leaves room
    // for the delay before it is rendered as "in 2 hours".
    std::string in, datetime, text;
  } times[] = {
      {"<t:1700049600:D>", "2023-11-15T12:00:00.000Z", "November 15, 2023"},
      {"<t:1700049600:d>", "2023-11-15T12:00:00.000Z", "11/15/2023"},
      {"<t:' + (Math.floor(Date.now() / 1000) + 7230) + ':R>", "", "in 2 hours"},
      {"<t:nope>", "", "<t:nope>"},
  };
  for (const auto& t : times) {
    std::string err;
    // The input goes between single quotes without escaping, which the relative case relies on to
    // put an expression there. Without a time element the first value is an empty string, as for
    // the malformed timestamp that stays text.
    auto got = browser_.Eval(
        "(() => { const d = document.createElement('div'); "
        "d.append(discordMarkdown('" +
            t.in +
            "', markdownContext(null))); const e = d.querySelector('time'); "
            "return [e ? e.getAttribute('datetime') : '', d.textContent]; "
            "})()",
        &err);
    // Fatal, because the lines below index into the array and a failed script gives none.
    ASSERT_TRUE(got.is_array()) << t.in << " " << err;
    if (!t.datetime.empty()) {
      EXPECT_EQ(got[0], t.datetime) << t.in;
    }
    EXPECT_EQ(got[1], t.text) << t.in;
  }
}

// From a phone to a wide screen the panes fit the window and the command box is whole; the
// keyboard sends and recalls; the icon is there.
TEST_F(SandboxPage, UsableFromPhoneToWideScreen) {
  open();
  // Returns "whole" or a sentence naming the first element that is cut off, so a failure says what
  // to look at. The one pixel of slack at the pane's edges allows for fractional positions.
  const char* whole =
      "(() => { const w = innerWidth; "
      "if (document.documentElement.scrollWidth > w) return 'the page is wider than the window'; "
      "for (const e of document.querySelectorAll('#cmd-form select, #cmd-form input, #cmd-send, "
      "#say-text, #say-send, #tg-send')) { const r = e.getBoundingClientRect(); "
      "const p = e.closest('.pane').getBoundingClientRect(); "
      "if (r.width < 20 || r.left < p.left - 1 || r.right > p.right + 1 || r.right > w) "
      "return (e.id || e.dataset.option) + ' is cut off'; } return 'whole'; })()";
  // Selecting this command puts its option field into the form, so the measurement covers an
  // option as well.
  ASSERT_EQ(browser_.Eval("tb.set('#cmd-name', 'project')"), nlohmann::json(true));
  for (const auto& [name, w, h] : {std::tuple{"narrow", 360, 740}, std::tuple{"medium", 800, 900},
                                   std::tuple{"wide", 1600, 900}}) {
    ASSERT_EQ(browser_.SetViewport(w, h), "");
    std::string shown;
    // Up to twenty tries, 100 ms apart, give the layout about two seconds to settle after the
    // resize. A width that still fails doesn't stop the others from being checked.
    for (int i = 0; i < 20 && shown != "whole"; ++i) {
      shown = browser_.Eval(whole).get<std::string>();
      if (shown != "whole") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(shown, "whole") << name << " " << w << "px";
    EXPECT_EQ(browser_.Screenshot(out_ / fmt::format("{}-{}px.png", name, w)), "");
  }
  // fetch gives a promise, which Eval awaits, so status and type arrive as one string.
  EXPECT_EQ(browser_.Eval("fetch('/favicon.ico').then(r => r.status + ' ' + "
                          "r.headers.get('content-type'))"),
            nlohmann::json("200 image/svg+xml"));

  // Enter in the option field sends the command; Up in the emptied field brings it back.
  std::string err;
  // The field is filled and then focused, because the key press goes to whatever element has the
  // focus.
  ASSERT_EQ(browser_.Eval("tb.set('[data-option=\"project_name\"]', 'Keyboard Game'); "
                          "tb.q('[data-option=\"project_name\"]').focus(); true",
                          &err),
            nlohmann::json(true))
      << err;
  ASSERT_EQ(browser_.PressKey("Enter"), "");
  step("enter-sends", "", "tb.inCategory('-keyboard-game')");
  // Sending must have emptied the field; otherwise the recall below could pass merely because the
  // old text was still there.
  ASSERT_EQ(browser_.Eval("tb.q('[data-option=\"project_name\"]').value"), nlohmann::json(""));
  ASSERT_EQ(browser_.Eval("tb.q('[data-option=\"project_name\"]').focus(); true"),
            nlohmann::json(true));
  ASSERT_EQ(browser_.PressKey("ArrowUp"), "");
  // The recall must bring back the command together with its option, so both are read.
  EXPECT_EQ(browser_.Eval("tb.q('#cmd-name').value + ' ' + "
                          "tb.q('[data-option=\"project_name\"]').value"),
            nlohmann::json("project Keyboard Game"));
}

// The operator's side: the bot's log and health, and Coda made slow on purpose: the person sees
// the working notice at once and the answer after the wait, the operator the waiting call and
// the switch in the log; switched off, Coda answers at once again.
TEST_F(SandboxPage, OperatorPaneAndASlowCoda) {
  open();
  step("operator", "",
       "[...document.querySelectorAll('#log .line.bot')].some(l => l.textContent.includes("
       "'started')) && tb.q('#health .health')?.dataset.state === 'ok' && "
       "tb.q('[data-figure=\"ready\"] b')?.textContent === 'ready' && "
       "document.querySelectorAll('#calls tr[data-service=\"discord\"]').length > 0");
  // The project is made while Coda still answers normally; its channel is where the ticket
  // commands are sent.
  step("project", "tb.command('project', {project_name: 'Slow Game'})",
       "tb.inCategory('-slow-game')");
  // Waits for both signs of the switch, the mark on the control and the warning in the log, so
  // that the command sent next surely meets a slow Coda.
  step("coda-slow",
       "tb.click('#channels .ch[data-name$=\"-slow-game\"]'); "
       "tb.click('[data-fault=\"coda_slow\"] input'); true",
       "tb.q('[data-fault=\"coda_slow\"]').classList.contains('on') && "
       "[...document.querySelectorAll('#log .line.sandbox.warning')].some(l => "
       "l.textContent.includes('Coda slow'))");
  // Counts the bot's messages other than the working notice. It is kept as text because it is also
  // built into longer conditions below.
  const std::string followups =
      "[...document.querySelectorAll('#messages .msg')].filter(m => "
      "m.querySelector('.who')?.textContent === 'teambridge' && "
      "!m.textContent.includes('Cooking your query')).length";
  // The count before the command; the answer is recognised by the count rising above it.
  const int before = browser_.Eval(followups).get<int>();
  // Taken before the command is sent, so the time measured below covers the whole wait.
  auto sent = std::chrono::steady_clock::now();
  // Status 0 marks a call that has no answer yet. The notice and the open call must be visible
  // together.
  step("working-notice", "tb.command('coda_ticket', {})",
       "[...document.querySelectorAll('#messages .msg.ephemeral')].some(m => "
       "m.textContent.includes('Cooking your query')) && "
       "tb.q('#calls tr[data-service=\"coda\"]')?.dataset.status === '0'");
  // The answer comes only once Coda does; meanwhile the call shows as waiting.
  EXPECT_EQ(browser_.Eval(followups), nlohmann::json(before));
  // "waiting " is eight characters long, so slice(8) leaves the number: "waiting 3 s" gives 3.
  // Asking for at least 3 shows that the figure goes on counting while the call is open.
  step("waiting", "",
       "tb.q('#calls tr[data-service=\"coda\"] .took')?.textContent.startsWith('waiting') && "
       "parseInt(tb.q('#calls tr[data-service=\"coda\"] .took').textContent.slice(8)) >= 3");
  // Thirty seconds and not the default fifteen, because the answer itself takes about that long.
  ASSERT_TRUE(
      browser_.WaitFor(followups + " > " + std::to_string(before), std::chrono::seconds(30)));
  // A lower bound only: it proves that the answer was really held back, not that it came in time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(14));
  step("answered", "", "tb.q('#calls tr[data-service=\"coda\"]')?.dataset.status !== '0'");

  // The same click on the checkbox switches it off again.
  step("coda-normal", "tb.click('[data-fault=\"coda_slow\"] input'); true",
       "!tb.q('[data-fault=\"coda_slow\"]').classList.contains('on')");
  // Counted anew, since the slow answer has raised the number.
  const int after = browser_.Eval(followups).get<int>();
  // The row looked at must now show 202, so this is the new call with its answer and not the one
  // that was waiting.
  step("coda-fast", "tb.command('coda_ticket', {})",
       followups + " > " + std::to_string(after) +
           " && tb.q('#calls tr[data-service=\"coda\"]')?.dataset.status === '202'");
}

}  // namespace
}  // namespace teambridge::sandbox
