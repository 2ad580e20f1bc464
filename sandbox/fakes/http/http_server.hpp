// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 with a port the OS picks, serves
// each connection on its own thread with keep-alive, answers with scripted replies or a handler,
// and records every request it read.
//
// Thread safety: every method may be called from any thread while requests are served.
// Failure: a handler that throws answers 500; Stop closes idle keep-alive connections at once and
// waits only for handlers that are running (a scripted delay is cut short).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace teambridge::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // after "?", empty when none
  platform::http::Headers headers;
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on

  // First header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  platform::http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without a reply

  static Reply Json(int status, std::string body);
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:PORT"
  uint16_t Port() const;

  // Answers every request not served by Enqueue; the default answers 404 with an empty body.
  void SetHandler(Handler h);
  // Scripted replies, first in first out; they take precedence over the handler.
  void Enqueue(Reply r);
  // A switchable fault: while set, a request it answers for (a value) gets that reply before any
  // scripted reply or the handler; nullopt lets the request through.
  using Override = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void SetOverride(Override o);
  // Told of each exchange twice: when the request has been read (`status` 0) and once it has been
  // answered (`status` the reply's, -1 when dropped unanswered). `id` pairs the two calls.
  using Observer = std::function<void(int64_t id, const RecordedRequest&, int status)>;
  void SetObserver(Observer o);

  std::vector<RecordedRequest> Requests() const;
  // Blocks until at least `n` requests have been read or the time-out passes.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;
  int AcceptedConnections() const;
  void Clear();  // forgets recorded requests and scripted replies

  void Stop();  // idempotent; the destructor calls it

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace teambridge::fakes
