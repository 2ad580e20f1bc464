// The sandbox as a person meets it: the bot started from its build, a real PostgreSQL, the world
// of stand-ins and its page in a headless Chromium, driven step by step with a screenshot of each.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

class SandboxPage : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = Browser::Find();
    if (chromium_.empty()) GTEST_SKIP() << "no chromium (set CHROMIUM or install it)";
    out_ = artefactDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(out_);
    fs::create_directories(out_);
    work_ = fs::temp_directory_path() /
            ("tb-sandbox-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(work_ / "run" / "cmd");
    fs::create_directory_symlink(fs::path(testsupport::MigrationDir()).parent_path().parent_path(),
                                 work_ / "run" / "internal");

    ASSERT_FALSE(page_.Start(0).has_value());
    auto db = testsupport::PgServer::Get().FreshDatabase();
    std::ofstream env(work_ / "run" / "cmd" / "prod.env");
    for (const auto& line : world_.BotSettings(page_.URL())) env << line << "\n";
    env << "DB_HOST=" << db.host << "\nDB_PORT=" << db.port << "\nDB_USER=" << db.user
        << "\nDB_PASS=" << db.password << "\nDB_NAME=" << db.dbname << "\n";
    env.close();

    const char* bin = std::getenv("TEAMBRIDGE_BINARY");
    ASSERT_NE(bin, nullptr) << "TEAMBRIDGE_BINARY is not set";
    ASSERT_EQ(bot_.Start(bin, {}, {}, work_ / "run" / "cmd", out_ / "bot.log"), "");
    ASSERT_EQ(browser_.Start(chromium_, work_), "");
    // The bot is up once it has registered its seven commands.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (world_.State("")["commands"].size() < 7) {
      ASSERT_TRUE(bot_.Running()) << "the bot ended; see " << out_ / "bot.log";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bot registered no commands";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void TearDown() override {
    // The interrupt makes the bot remove its commands, from a Discord that is still there.
    bot_.Stop(SIGINT);
    browser_.Stop();
    page_.Stop();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  // Runs a step's script, waits for what it should show, and keeps a screenshot of it.
  void step(const std::string& name, const std::string& action, const std::string& expect) {
    std::string err;
    if (!action.empty()) {
      ASSERT_EQ(browser_.Eval(action, &err), nlohmann::json(true)) << name << ": " << err;
    }
    bool shown = browser_.WaitFor(expect);
    EXPECT_EQ(browser_.Screenshot(out_ / fmt::format("{:02}-{}.png", ++steps_, name)), "");
    ASSERT_TRUE(shown) << name << ": the page never showed " << expect
                       << "\nbuttons: " << browser_.Eval("tb.buttons()") << "\nsee " << out_;
  }

  World world_;
  WebServer page_{world_, DefaultWebDir()};
  Process bot_;
  Browser browser_;
  std::string chromium_;
  fs::path out_, work_;
  int steps_ = 0;
};

TEST_F(SandboxPage, AWalkThroughBothFrontEnds) {
  ASSERT_EQ(browser_.Navigate(page_.URL() + "/"), "");
  ASSERT_TRUE(browser_.WaitFor("document.body.dataset.ready === '1'"));
  std::string err;
  ASSERT_EQ(browser_.Eval(kHelpers, &err), nlohmann::json(true)) << err;

  step("commands", "",
       "[...document.querySelectorAll('#cmd-name option')].map(o => o.value).join(' ') === "
       "'ping coda_ticket init_project project info repo folder'");

  step("project", "tb.command('project', {project_name: 'My New Game!'})",
       "tb.inCategory('-my-new-game')");

  step("repo-and-folder",
       "tb.click('#channels .ch[data-name$=\"-my-new-game\"]'); "
       "tb.command('repo', {repo_type: 'project_repo'}); tb.command('folder', {}); true",
       "document.querySelectorAll('#repos li:not(.hint)').length === 1 && "
       "document.querySelectorAll('#folders li:not(.hint)').length === 1 && "
       "document.querySelectorAll('#messages .msg.ephemeral .only').length > 0");
  step("coda", "tb.command('coda_ticket', {})",
       "document.querySelector('#coda li:not(.hint)')?.textContent.includes('/tb-1') === true");

  // What a person writes stays text: the tag in the post is shown, not applied.
  step("forum-post",
       "tb.set('#who', 'alice'); tb.click('#channels .ch[data-type=\"15\"]'); "
       "tb.set('#post-title', 'Fix the login page'); "
       "tb.set('#post-content', 'It breaks on <b>submit</b>'); tb.submit('post-form')",
       "!!tb.thread('Task ID: 1,')");
  step("task-buttons", "tb.click('#channels .thread[data-name^=\"Task ID: 1,\"]')",
       "tb.buttons() === 'task_start:on task_close:off' && "
       "tb.tags('Task ID: 1,').join() === 'Не начат' && "
       "[...document.querySelectorAll('#messages .body')].some(b => "
       "b.textContent.includes('<b>submit</b>') && !b.querySelector('b'))");

  step("started", "tb.set('#who', 'bob'); tb.click('.dc-btn[data-custom-id=\"task_start\"]')",
       "tb.buttons() === 'task_close:on' && tb.tags('Task ID: 1,').join() === 'В работе'");
  step("closed", "tb.click('.dc-btn[data-custom-id=\"task_close\"]')",
       "tb.buttons() === 'task_close:off' && tb.tags('Task ID: 1,').join() === 'Готово'");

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
  ASSERT_EQ(browser_.Navigate(page_.URL() + "/"), "");
  ASSERT_TRUE(browser_.WaitFor("document.body.dataset.ready === '1'"));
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

}  // namespace
}  // namespace teambridge::sandbox
