// The Discord runner: the bot session, the handler and the router with the route table, the task
// forum's state tags and the slash-command catalogue, for as long as no interrupt has come.
//
// Thread safety: Run is called once, on a task of its own; the session runs every event on its
// worker pool. Failure: Run returns an error when the session cannot be opened or the gateway
// later stops for good (a refused token, disallowed intents); a session
// that cannot be made or a command that cannot be registered or removed gives the process exit
// (status 1 and the log line), returned once the session is closed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/discord/task_forum.hpp"
#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/core/error.hpp"
#include "platform/core/exit.hpp"
#include "platform/discord/session.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::client::discord {

struct DiscordOptions {
  std::shared_ptr<controller::WorkflowController> Controller;
  // The bot session's workers, time-outs and gateway back-off; tests shorten the waits. The
  // addresses and proxy left empty are taken from the configuration.
  platform::discord::SessionOptions Session = {};
  // The process's task forum, made for the same token: the session uses its REST client (one
  // rate limiter for the bot's token) and the state tags are published into it. Null: the session
  // makes a REST client of its own, and the tags stay with this run.
  std::shared_ptr<RestTaskForum> Forum = nullptr;
  // Ends the run as the interrupt does (an HA replica's term); unset: only the interrupt.
  std::stop_token Stop = {};
  // Asked at the stop: true leaves the slash commands registered (another replica takes over).
  std::function<bool()> KeepCommands = nullptr;
};

// Option names and repository types shared with the provisioning handlers.
inline constexpr const char* nameOption = "name";
inline constexpr int minLength = 3;
inline constexpr const char* repoType = "repo_type";
inline constexpr const char* projectRepo = "project_repo";
inline constexpr const char* buildRepo = "build_repo";

// The slash-command catalogue, in registration order.
const std::vector<platform::discord::ApplicationCommand>& commands();

// The task-state forum tags, in the order they are added to a forum that lacks them.
const std::vector<platform::discord::ForumTag>& tagsPreset();

// Runs until the interrupt signal (or `Stop`), or until the gateway stops for good (its error,
// after which the commands stay registered); see the file comment. A step that fails once the
// stop has come is no failure: the run just ends.
std::expected<MaybeError, ProcessExit> Run(domain::Config& conf, DiscordOptions opts);

// `opts` with the Discord addresses and the proxy of `conf` where it leaves them empty.
platform::discord::SessionOptions sessionOptions(const domain::Config& conf,
                                                 platform::discord::SessionOptions opts);

// The bot session for `token` (sent as "Bot " and the token); the process exit when it cannot be
// made.
std::expected<std::unique_ptr<platform::discord::Session>, ProcessExit> initBotWith(
    const std::string& token, platform::discord::SessionOptions opts = {});

// Adds the missing state tags to the task forum, leaving every other tag as it is, publishes the
// state-to-tag-id map into `tags` and returns the forum's tags as Discord now has them.
Result<std::vector<platform::discord::ForumTag>> updateForum(domain::Config& conf,
                                                             platform::discord::Session& s,
                                                             TagMap& tags);

// Registers the catalogue as global commands of the bot's application, in order; returns them
// with their ids. A refusal gives the process exit.
std::expected<std::vector<platform::discord::ApplicationCommand>, ProcessExit> commandRegistration(
    platform::discord::Session& s, const std::vector<platform::discord::ApplicationCommand>& cmds);

}  // namespace teambridge::client::discord
