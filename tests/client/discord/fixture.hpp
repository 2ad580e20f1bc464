// The Discord runner as start-up runs it, on a thread of its own, against the fake Discord, a real
// controller over a fresh database, and helpers to wait for what a user would see.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/discord/discord.hpp"
#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/pg/pool.hpp"
#include "platform/signals/signals.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "tests/support/database.hpp"
#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"

namespace teambridge::client::discord::testing {

namespace fd = fakes::discord;
namespace pd = platform::discord;
using namespace std::chrono_literals;

inline constexpr const char* kWebURL = "https://discord.test";

using testsupport::Eventually;

class BotTest : public ::testing::Test, protected testsupport::DatabaseFixture {
 protected:
  void SetUp() override {
    SetUpDiscord();
    SetUpDatabase();
  }

  static fd::FakeDiscord::Options FakeOptions() {
    fd::FakeDiscord::Options o;
    o.requireRegisteredCommands = true;
    return o;
  }

  void SetUpDiscord(fd::FakeDiscord::Options o = FakeOptions()) {
    fake = std::make_unique<fd::FakeDiscord>(o);
    conf.Discord.APIURL = fake->APIURL();
    conf.Discord.GatewayURL = fake->GatewayURL();
    conf.Discord.WebURL = kWebURL;

    alice = fake->AddMember("", "alice");
    bob = fake->AddMember("", "bob");
    category = fake->AddCategory("Projects");
    projectChan = fake->AddTextChannel("game", category);
    lobby = fake->AddTextChannel("lobby");
    forum = fake->AddForum("tasks");

    conf.Discord.Token = fake->Token();
    conf.Discord.IsProjectChannel = category;
    conf.Discord.IsTaskForum = forum;
  }

  void SetUpDatabase() {
    OpenDatabase(8);
    if (HasFatalFailure()) return;
    Rebuild();
  }

  void TearDown() override {
    if (runner.joinable()) (void)StopBot();  // a test that cares has stopped it itself
  }

  // The controller, and the process's task forum for the token configured now.
  void Rebuild() {
    taskForum = NewRestTaskForum(conf.Discord);
    ctl = controller::NewApp(git, cloud, coda, pool, conf, taskForum);
  }

  // Options for a REST client of the test's own on the fake.
  pd::RestOptions RestToFake() const {
    pd::RestOptions o;
    o.baseURL = fake->APIURL();
    return o;
  }

  // Starts the runner and waits until the whole catalogue is registered.
  void StartBot() {
    finished = false;
    result.reset();
    exited.reset();
    runner = std::jthread([this] {
      auto end = discord::Run(conf, DiscordOptions{ctl, session, taskForum});
      if (!end) exited = end.error();
      result = end ? *end : MaybeError(Error(end.error().line));
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] {
      return fake->Commands().size() == commands().size() || finished;
    })) << "the bot did not register its commands";
    ASSERT_FALSE(finished) << (result ? result->message : "Run returned");
  }

  MaybeError StopBot() {
    platform::signals::SimulateInterrupt();
    runner.join();
    return result;
  }

  // A slash command as `user` types it; waits until the handler has posted `followups` follow-ups.
  fd::InteractionState Command(const pd::Snowflake& channel, const pd::Snowflake& user,
                               const std::string& name,
                               const nlohmann::json& options = nlohmann::json::object(),
                               size_t followups = 1) {
    auto id = fake->InjectCommand(channel, user, name, options);
    EXPECT_FALSE(id.empty()) << "Discord refused /" << name;
    std::optional<fd::InteractionState> st;
    EXPECT_TRUE(Eventually([&] {
      st = fake->Interaction(id);
      return st && st->followups.size() >= followups;
    })) << "/"
        << name << " got " << (st ? st->followups.size() : 0) << " follow-ups";
    return st.value_or(fd::InteractionState{});
  }

  // How often the bot read the channel through REST.
  size_t Reads(const pd::Snowflake& channel) const {
    size_t n = 0;
    for (const auto& r : fake->Requests()) {
      if (r.method == "GET" && r.path == "/api/v10/channels/" + channel) ++n;
    }
    return n;
  }

  // The contents of the follow-ups, in order.
  static std::vector<std::string> Contents(const fd::InteractionState& st) {
    std::vector<std::string> out;
    for (const auto& m : st.followups) out.push_back(m.content);
    return out;
  }

  std::unique_ptr<fd::FakeDiscord> fake;
  pd::Snowflake alice, bob, category, projectChan, lobby, forum;

  std::shared_ptr<adapters::IGit> git;
  std::shared_ptr<adapters::ICloud> cloud;
  std::shared_ptr<adapters::ICoda> coda;
  domain::Config conf;
  std::shared_ptr<RestTaskForum> taskForum;
  std::shared_ptr<controller::WorkflowController> ctl;

  pd::SessionOptions session;  // what the runner's bot session is built with
  std::jthread runner;
  MaybeError result;
  MaybeExit exited;  // the process exit Run returned, if any
  std::atomic<bool> finished{false};
};

}  // namespace teambridge::client::discord::testing
