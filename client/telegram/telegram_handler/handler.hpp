// The Telegram handler: the answers to /init, /ping and /task, and the copies of answers into the
// log chat.
//
// Thread safety: every handler may run on many update tasks at once; the log chat and the /init
// pair are replaced together under one lock. Failure: a handler returns the error of the
// controller or of its answer; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/controller/controller.hpp"
#include "internal/domain/config.hpp"
#include "platform/core/error.hpp"
#include "platform/telegram/router.hpp"

namespace teambridge::client::telegram::telegram_handler {

using Context = std::stop_token;
using Update = platform::telegram::Event;

// The log chat's id as text and the /init pair it was chosen with. Held in memory only: the
// process environment is never changed once threads run.
// Thread safety: safe for concurrent use, one lock for the three values. Failure: none.
class LogChat {
 public:
  explicit LogChat(std::string chat) : chat(std::move(chat)) {}

  // The three values are seen together or not at all.
  void Replace(std::string key, std::string id, std::string chat);
  std::string Chat() const;
  std::pair<std::string, std::string> Pair() const;  // key, id

 private:
  mutable std::mutex mu;
  std::string key;
  std::string id;
  std::string chat;
};

class Handler {
 public:
  // `logChat` is the first log chat (empty: none).
  Handler(std::shared_ptr<controller::WorkflowController> controller,
          const domain::TelegramConfig& conf, std::string logChat);

  MaybeError Init(Context ctx, const Update& update);
  MaybeError PingHandler(Context ctx, const Update& update);
  MaybeError FarmTaskHandler(Context ctx, const Update& update);
  // Copies `msg` into the log chat; callers ignore the result. While no log chat is set (or its
  // id is no number) the copy is skipped, with one log line for all of them.
  MaybeError LogMessage(Context ctx, const Update& update, const std::string& msg);

  const LogChat& State() const { return state; }

 private:
  LogChat state;  // key, id and the log chat
  // Set once the skipped log copies were logged.
  std::atomic<bool> noLogChatLogged{false};
  std::shared_ptr<controller::WorkflowController> controller;
  const domain::TelegramConfig& conf;
};

// A handler whose log chat starts from the configured one ("TGSPAM").
std::shared_ptr<Handler> NewHandler(std::shared_ptr<controller::WorkflowController> controller,
                                    const domain::TelegramConfig& conf);

// The parameters of one sendMessage.
platform::telegram::SendMessageParams outgoing(int64_t chat, std::string text,
                                               std::optional<int64_t> replyTo = std::nullopt,
                                               std::string parseMode = {},
                                               bool disablePreview = false);

// Text helpers of the handlers.
// White space at both ends removed, Unicode spaces included.
std::string trimSpace(std::string_view s);
// `s` with the first occurrence of `what` removed.
std::string removeFirst(std::string_view s, std::string_view what);
// `s` cut at every `sep`; an empty text gives one empty part.
std::vector<std::string> splitOn(std::string_view s, char sep);
// "<", ">" and "&" as entities, so any text can stand in Telegram HTML.
std::string escapeHTML(std::string_view s);
// The task text of a message's text or caption: without the command word ("/task", or
// "/task@" and a bot's name) and the white space around it.
std::string taskText(std::string_view text);
// The summary of a task text: its first line, or its first two words when it is one line.
std::string taskSummary(const std::string& text);
// The answer to a filed task.
std::string taskAnswer(int32_t id, bool captioned, const std::string& inviteLink);
// The answer to a task whose text is longer than Discord takes.
std::string taskTooLong(std::size_t chars, std::size_t room);
// The answer to a task that could not be filed.
inline constexpr const char* kTaskNotFiled =
    "<b>Task is not created:</b> it could not be stored or posted to Discord. Please try again "
    "later.";

}  // namespace teambridge::client::telegram::telegram_handler
