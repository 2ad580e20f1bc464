// Fixtures of the Telegram front-end tests: a fake Bot API and a bot for it; for task intake also
// a fresh migrated database, a fake Discord with the task forum and a controller over both.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "client/discord/task_forum.hpp"
#include "client/telegram/telegram_handler/handler.hpp"
#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/pg/pool.hpp"
#include "platform/telegram/bot.hpp"
#include "platform/telegram/types.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "tests/support/database.hpp"
#include "tests/support/values.hpp"

namespace teambridge::client::telegram::testing {

namespace tg = platform::telegram;
using fakes::telegram::FakeBotAPI;
using fakes::telegram::MessageSpec;

inline constexpr int64_t kAdmin = 4242;
inline constexpr const char* kInvite = "https://discord.gg/teambridge";
inline constexpr const char* kLogChat = "-100500";

using testsupport::TextMessage;

class TelegramTest : public ::testing::Test {
 protected:
  TelegramTest() : bot(std::make_shared<tg::Bot>(api.Token(), api.BaseURL())) {
    conf.Telegram.Token = api.Token();
    conf.Telegram.AdminID = kAdmin;
    conf.Telegram.InviteLink = kInvite;
  }

  // The update a handler gets for this message, read as the poller reads it.
  telegram_handler::Update update(MessageSpec m) {
    if (m.messageId == 0) m.messageId = nextMessage++;
    auto msg = tg::ParseMessage(FakeBotAPI::MakeMessage(m));
    EXPECT_TRUE(msg) << msg.error().message;
    telegram_handler::Update u;
    u.update.updateId = m.messageId;
    u.update.message = *msg;
    u.me = tg::User{777000, true, "TeamBridge", "TeamBridgeBot"};
    u.bot = bot;
    return u;
  }

  std::shared_ptr<telegram_handler::Handler> handler(std::string logChat = kLogChat) {
    return std::make_shared<telegram_handler::Handler>(ctl, conf.Telegram, std::move(logChat));
  }

  FakeBotAPI api;
  std::shared_ptr<tg::Bot> bot;
  domain::Config conf;
  std::shared_ptr<controller::WorkflowController> ctl;
  int64_t nextMessage = 10;
};

// Adds the database, the fake Discord with the task forum and the controller.
class IntakeTest : public TelegramTest, protected testsupport::DatabaseFixture {
 protected:
  void SetUp() override {
    OpenDatabase(4);
    if (HasFatalFailure()) return;
    conf.Discord.APIURL = discord.APIURL();
    forum = discord.AddForum("tasks", testsupport::ForumTags({"new", "in progress", "done"}));
    auto f = discord.Channel(forum);
    ASSERT_TRUE(f && f->available_tags.size() == 3);
    tagNew = f->available_tags[0].id;
    conf.Discord.Token = discord.Token();
    conf.Discord.IsTaskForum = forum;
    auto taskForum = client::discord::NewRestTaskForum(conf.Discord);
    taskForum->Tags().Replace(
        {{0, tagNew}, {1, f->available_tags[1].id}, {2, f->available_tags[2].id}});
    ctl = controller::NewApp(nullptr, nullptr, nullptr, pool, conf, taskForum);
  }

  // Threads of the task forum.
  std::vector<fakes::discord::ChannelState> threads() {
    std::vector<fakes::discord::ChannelState> out;
    for (auto& c : discord.Channels()) {
      if (c.parent_id == forum) out.push_back(c);
    }
    return out;
  }

  fakes::discord::FakeDiscord discord;
  std::string forum;
  std::string tagNew;
};

// Adds what the runner is configured with: the fake Bot API's address and the log chat.
class RunnerFixture : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    conf.Telegram.APIURL = api.BaseURL();
    conf.Telegram.LogChat = kLogChat;
  }
};

}  // namespace teambridge::client::telegram::testing
