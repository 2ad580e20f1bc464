/*
 * Sends silent HTML notices to a Telegram chat through a Bot that the constructor builds once and
 * each notice reuses.
 */
#include "internal/external/dummy_telegram.hpp"

#include "platform/core/endpoint.hpp"

namespace teambridge::external {

// The header declares config before apiURL, so config is already built when the initialiser of
// apiURL reads it; swapping the declarations would break this.
DummyTelegram::DummyTelegram(domain::TelegramConfig c, std::chrono::milliseconds timeout,
                             std::string api)
    : config(std::move(c)),
      apiURL(!api.empty()             ? std::move(api)
             : !config.APIURL.empty() ? config.APIURL
                                      : std::string(platform::kTelegramAPIURL)) {
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
  // Made after the trimming, so the bot gets "host/api" for a configured "host/api//".
  bot = std::make_unique<platform::telegram::Bot>(config.Token, apiURL, timeout);
}

std::shared_ptr<DummyTelegram> NewDummyClient(domain::TelegramConfig config,
                                              std::chrono::milliseconds timeout) {
  return std::make_shared<DummyTelegram>(std::move(config), timeout);
}

void DummyTelegram::DummyNotification(const std::string& id, const std::string& text) {
  platform::telegram::SendMessageParams msg;
  msg.chatId = id;  // unchanged, as text
  msg.text = text;
  msg.silent = true;
  // The text is passed on unescaped, so the caller must escape a literal "<" or "&" itself.
  msg.parseMode = "HTML";
  msg.disablePreview = true;
  msg.olderKeysOnly = true;  // the notice's keys are fixed
  // Fire and forget: no outcome of the notice is looked at.
  (void)bot->Post("sendMessage", platform::telegram::SendMessageBody(msg),
                  {{"Content-Type", "application/json; charset=utf-8"}});
}

}  // namespace teambridge::external
