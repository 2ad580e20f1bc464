// What the sandbox page shows of the operator's side: every exchange the bot had with a stand-in
// (service, method, path, status, time), the bot's log lines read from the file its standard error
// goes to, and the sandbox's own notes; plus the bot's /healthz and a few /metrics figures.
//
// Thread safety: every method may be called from any thread (the fakes report from theirs).
// Failure: an unreadable log file or a bot that does not answer shows as such, never an exception.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::sandbox {

// A port on 127.0.0.1 that was free a moment ago, for a server another program opens.
uint16_t FreeLoopbackPort();

// The level of a log line: the word after the time prefix ("warning:", "error:", "debug:"),
// "info" without one.
std::string_view LogLevel(std::string_view line);

// A path as the page may show it: tokens in it (Telegram's bot token, interaction and webhook
// tokens) replaced by ":token".
std::string ShownPath(std::string_view service, std::string_view path);

// The bot's /healthz and /metrics on 127.0.0.1:`port`: {"health": {"status", "text"}, "metrics":
// {"ready", "events", "first_answer_p99", "rest_requests", "rest_429"}}; status 0 when it does not
// answer.
nlohmann::json BotHealth(uint16_t port);

class OperatorLog {
 public:
  // Records the exchanges of `server` under `service`.
  void Watch(const std::string& service, fakes::HttpServer& server);
  void WatchFile(const std::string& path);
  void Note(std::string_view level, std::string_view text);  // a line of the sandbox's own

  // {"log": [{seq, level, source, text}] after `since`, "calls": [...] newest first}.
  nlohmann::json Json(int64_t since);

 private:
  struct Call {
    std::string service, method, path;
    int status = 0;  // 0 while waiting, -1 when dropped unanswered
    int64_t at = 0;  // ms since the epoch
    int64_t tookMs = -1;
    std::chrono::steady_clock::time_point started;
  };
  void addLine(std::string_view source, std::string_view level, std::string_view text);
  void readFile();  // the caller holds mu_

  std::mutex mu_;
  std::deque<Call> calls_;
  std::map<std::pair<std::string, int64_t>, std::size_t> open_;  // exchange -> serial
  std::size_t callSerial_ = 0;                                   // serial of calls_.front()
  std::deque<nlohmann::json> lines_;
  int64_t seq_ = 0;
  std::string path_, partial_;
  std::string_view lastLevel_ = "info";
  uint64_t offset_ = 0;
};

}  // namespace teambridge::sandbox
