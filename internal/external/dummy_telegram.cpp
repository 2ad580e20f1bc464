#include "internal/external/dummy_telegram.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/endpoint.hpp"

namespace teambridge::external {

namespace http = platform::http;

DummyTelegram::DummyTelegram(domain::TelegramConfig c, std::chrono::milliseconds timeout,
                             std::string api)
    : CommonClient(NewClient()),
      config(std::move(c)),
      apiURL(!api.empty()             ? std::move(api)
             : !config.APIURL.empty() ? config.APIURL
                                      : std::string(platform::kTelegramAPIURL)) {
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
  CommonClient->Client->SetTimeout(timeout);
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
  http::Request req;
  req.method = "POST";
  // The token is part of the path; the HTTP layer keeps paths out of its error texts.
  req.path = apiURL + "/bot" + config.Token + "/sendMessage";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)CommonClient->Client->Do(req);
}

}  // namespace teambridge::external
