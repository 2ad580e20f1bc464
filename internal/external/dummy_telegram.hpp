// A minimal Telegram sender: posts a silent HTML message into a chat through the Bot API's
// sendMessage, over the Bot client (which escapes the token in the path), without the Telegram
// front end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/external/client.hpp"
#include "platform/telegram/bot.hpp"

namespace teambridge::external {

inline constexpr std::chrono::milliseconds kTelegramTimeout{5000};

// Thread safety: safe for concurrent use; holds no mutable state.
// Failure: every failure is silent (fire and forget); a call returns after at most the time-out.
class DummyTelegram : public adapters::IDummyTelegram {
 public:
  // `apiURL` empty: the configured Bot API (`config.APIURL`), else its public address.
  DummyTelegram(domain::TelegramConfig config, std::chrono::milliseconds timeout,
                std::string apiURL = {});

  void DummyNotification(const std::string& id, const std::string& text) override;

 private:
  const domain::TelegramConfig config;
  std::string apiURL;
  std::unique_ptr<platform::telegram::Bot> bot;
};

std::shared_ptr<DummyTelegram> NewDummyClient(domain::TelegramConfig config,
                                              std::chrono::milliseconds timeout = kTelegramTimeout);

}  // namespace teambridge::external
