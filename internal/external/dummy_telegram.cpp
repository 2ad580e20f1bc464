#include "internal/external/dummy_telegram.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/endpoint.hpp"

namespace teambridge::external {

DummyTelegram::DummyTelegram(domain::TelegramConfig c, std::chrono::milliseconds timeout,
                             std::string api)
    : config(std::move(c)),
      apiURL(!api.empty()             ? std::move(api)
             : !config.APIURL.empty() ? config.APIURL
                                      : std::string(platform::kTelegramAPIURL)) {
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
  bot = std::make_unique<platform::telegram::Bot>(config.Token, apiURL, timeout);
}

std::shared_ptr<DummyTelegram> NewDummyClient(domain::TelegramConfig config,
                                              std::chrono::milliseconds timeout) {
  return std::make_shared<DummyTelegram>(std::move(config), timeout);
}

void DummyTelegram::DummyNotification(const std::string& id, const std::string& text) {
  nlohmann::ordered_json msg = {{"chat_id", id},
                                {"text", text},
                                {"disable_notification", true},
                                {"parse_mode", "HTML"},
                                {"disable_web_page_preview", true}};
  (void)bot->Post("sendMessage",
                  msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  {{"Content-Type", "application/json; charset=utf-8"}});
}

}  // namespace teambridge::external
