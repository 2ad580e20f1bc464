// A fake Telegram Bot API server on 127.0.0.1: getMe, deleteWebhook, getUpdates with long polling
// and offset confirmation as the real server does them, and sendMessage, which is recorded and
// checked as Telegram checks HTML. It can be told to fail the way the real one fails.
//
// Thread safety: every method may be called from any thread while requests are served.
// Failure: a wrong token gets 401, an unknown method 404, as from the real server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::fakes::telegram {

// A message as Telegram delivers it; 0 ids are filled in by the fake.
struct MessageSpec {
  int64_t chatId = 100;
  std::string chatType = "private";
  int64_t fromId = 100;
  std::string userName = "alice";  // empty: a user without a user name
  bool noSender = false;           // no "from" at all
  std::string text;
  std::string caption;  // with a photo when set
  bool photo = false;   // a photo (with or without caption)
  int64_t messageId = 0;
};

// A scripted failure of the next getUpdates calls.
struct PollFault {
  int status = 500;
  std::string description = "Internal Server Error";
  int retryAfter = 0;                    // sent as parameters.retry_after and Retry-After
  std::string rawBody;                   // sent instead of the JSON envelope (a proxy's HTML page)
  std::chrono::milliseconds silence{0};  // no answer for this long instead of a status

  static PollFault Status(int status, std::string description, int retryAfter = 0);
  static PollFault Page(int status, std::string html);
  static PollFault Silence(std::chrono::milliseconds d);
};

struct PollRecord {
  int64_t offset = 0;
  int limit = 100;
  int timeout = 0;
  std::chrono::steady_clock::time_point at;
};

class FakeBotAPI {
 public:
  struct Options {
    std::string token = "123456:TEST-token_abc";
    nlohmann::json me = {{"id", 777000},
                         {"is_bot", true},
                         {"first_name", "TeamBridge"},
                         {"username", "TeamBridgeBot"}};
    bool webhookSet = false;  // getUpdates is refused with 409 until deleteWebhook
    int64_t firstUpdateId = 500;
  };

  FakeBotAPI();
  explicit FakeBotAPI(Options opts);
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  std::string BaseURL() const;
  const std::string& Token() const;
  HttpServer& Http();  // the server underneath, to watch its exchanges

  static nlohmann::json MakeMessage(const MessageSpec& m);

  // Queues an update carrying a new message; returns its update_id.
  int64_t PushMessage(const MessageSpec& m);
  // Queues an update of another kind ("edited_message", "channel_post", ...) with this body.
  int64_t PushUpdate(const std::string& kind, const nlohmann::json& body);
  // Queues an element as is (a malformed update); its update_id, if any, is taken as given.
  void PushRaw(const nlohmann::json& element, int64_t id);

  // The next getUpdates calls fail in this order.
  void FailPolls(std::vector<PollFault> faults);
  // sendMessage refuses with this status and description until cleared (status 0).
  void FailSends(int status, std::string description);

  // The next sendMessage to `chatId` is held until ReleaseSend (or the fake goes away), then
  // dropped unanswered and unrecorded, as a message that never arrived.
  void HoldSend(int64_t chatId);
  bool WaitSendHeld(std::chrono::milliseconds timeout) const;
  void ReleaseSend();

  // Observations.
  std::vector<std::string> Methods() const;  // every method called, in order
  std::vector<PollRecord> Polls() const;
  std::vector<nlohmann::json> Sent() const;     // accepted sendMessage parameters
  // When each of Sent() was read, in the same order.
  std::vector<std::chrono::steady_clock::time_point> SentAt() const;
  std::vector<nlohmann::json> Refused() const;  // refused sendMessage parameters
  // Update ids that a getUpdates has returned, counting each return.
  std::vector<int64_t> Delivered() const;
  int64_t Confirmed() const;  // every update below this id is confirmed and forgotten
  bool WaitSent(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitPolls(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitConfirmed(int64_t offset, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when `text` is HTML that Telegram accepts: only its tags, and "<", ">", "&" written as
// entities elsewhere.
bool ValidTelegramHTML(const std::string& text, std::string* problem = nullptr);

}  // namespace teambridge::fakes::telegram
