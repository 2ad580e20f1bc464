// A minimal Telegram sender: posts a silent HTML message into a chat through the Bot API's
// sendMessage, without the Telegram front end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/external/client.hpp"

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
  std::shared_ptr<external::CommonClient> CommonClient;
  const domain::TelegramConfig config;
  std::string apiURL;
};

std::shared_ptr<DummyTelegram> NewDummyClient(domain::TelegramConfig config,
                                              std::chrono::milliseconds timeout = kTelegramTimeout);

}  // namespace teambridge::external
