// The Telegram runner: the Bot API client, the handler, the routes for /init, /ping and /task,
// and the long-polling loop, for as long as its stop token lasts.
//
// Thread safety: Run is called once, on a task of its own; it starts the update tasks itself.
// Failure: Run returns an error when the bot cannot start (a refused token, an unreachable Bot
// API); after a cancellation it returns null once the running handlers are done.
#pragma once

#include <memory>
#include <stop_token>

#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/core/error.hpp"
#include "platform/telegram/poller.hpp"

namespace teambridge::client::telegram {

struct TelegramOptions {
  const domain::TelegramConfig& Telegram;  // the token, the Bot API address and the chats
  std::shared_ptr<controller::WorkflowController> Controller;
  // The long-poll time-out and the waits after a failed poll; tests shorten them.
  platform::telegram::PollerOptions Poller = {};
};

MaybeError Run(std::stop_token ctx, TelegramOptions opts);

}  // namespace teambridge::client::telegram
