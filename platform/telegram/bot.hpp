// A Bot API client: the few methods this bot calls, each a JSON POST to
// <base>/bot<token>/<method>, read from the {ok, result, description, error_code, parameters}
// envelope.
//
// Thread safety: immutable after construction; any number of threads may call it at once.
// Failure: calls never throw; an error names the method and Telegram's description or the
// transport failure, never the address (the token is part of it) nor the token itself. A refusal
// carries Telegram's error_code as its status and flood control's wait as its `retryAfter`.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/client.hpp"
#include "platform/telegram/types.hpp"

namespace teambridge::platform::telegram {

struct SendMessageParams {
  // The chat's number, or its id as a caller was given it (sent as text, which Telegram takes too).
  std::variant<int64_t, std::string> chatId = int64_t{0};
  std::string text;
  std::optional<int64_t> replyTo;  // the message answered, if any
  std::string parseMode;           // "HTML", or empty for plain text
  bool disablePreview = false;
  bool silent = false;  // delivered without a notification sound
  // Only the keys servers before Bot API 7.0 know (reply_to_message_id, disable_web_page_preview),
  // without their newer spellings: for a caller whose record of keys is fixed.
  bool olderKeysOnly = false;
};

// The one sendMessage body: chat_id, text, disable_notification, parse_mode, the preview keys and
// the reply keys, in this order, each optional one only when asked for.
std::string SendMessageBody(const SendMessageParams& p);

// One getUpdates reply. Every element moves the offset on, a malformed one included, so that no
// update is fetched forever.
struct UpdateBatch {
  std::vector<Update> updates;                       // the readable ones, in order
  std::vector<Error> malformed;                      // one per element that could not be read
  std::vector<std::optional<int64_t>> malformedIds;  // the update_id of each, when readable
  int64_t nextOffset = 0;  // highest update_id seen plus one; 0 when no id could be read
};

class Bot {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // `baseURL` is the Bot API server ("https://api.telegram.org" or a fake); `timeout` bounds
  // every call except getUpdates, which is given its own.
  Bot(std::string token, std::string baseURL, std::chrono::milliseconds timeout = kDefaultTimeout);

  Result<User> GetMe(std::stop_token stop = {}) const;
  MaybeError DeleteWebhook(std::stop_token stop = {}) const;
  Result<UpdateBatch> GetUpdates(int64_t offset, int timeoutSeconds, int limit,
                                 std::chrono::milliseconds httpTimeout,
                                 std::stop_token stop = {}) const;
  MaybeError SendMessage(const SendMessageParams& p, std::stop_token stop = {}) const;
  // Any method with a JSON body the caller wrote (its fields in its own order), `headers` added
  // to the defaults; the reply is read as for the calls above.
  Result<nlohmann::json> Post(const std::string& method, std::string body,
                              http::Headers headers = {}, std::stop_token stop = {}) const;

 private:
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                              std::chrono::milliseconds timeout, std::stop_token stop) const;
  Result<nlohmann::json> post(const std::string& method, std::string body, http::Headers headers,
                              std::chrono::milliseconds timeout, std::stop_token stop) const;

  std::string token;
  std::string path;  // "/bot<escaped token>/"
  http::Client client;
  std::chrono::milliseconds timeout;
};

}  // namespace teambridge::platform::telegram
