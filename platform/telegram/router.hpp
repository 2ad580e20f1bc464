// Routing of message updates to handlers: handlers are tried in registration order and the first
// whose filter accepts the message takes it; a message that no filter accepts is dropped.
//
// Thread safety: register every handler before the first Route; Route may then run on any number
// of threads at once. Failure: a handler's error is returned to the caller; an exception escaping
// a handler is caught, logged and returned as an error.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/telegram/bot.hpp"
#include "platform/telegram/types.hpp"

namespace teambridge::platform::telegram {

// One routed update: the incoming message, the bot's own user and the client to answer with.
struct Event {
  Update update;
  User me;
  std::shared_ptr<const Bot> bot;

  // Only updates that carry a new message are routed, so this is always set in a handler.
  const Message& message() const { return *update.message; }
};

using HandlerFunc = std::function<MaybeError(std::stop_token ctx, const Event& update)>;
using Filter = std::function<bool(const Event& update)>;

// The first word of the text (up to the first blank) is "/" and `name`, letter case aside, with an
// optional "@" and this bot's user name, letter case aside. A caption never counts.
Filter Command(std::string name);
// The text, or the caption when the text is empty, begins with `prefix`, letter case kept.
Filter TextPrefix(std::string prefix);
// The text, or the caption when the text is empty, is "/" and `name` (letter case kept), alone or
// followed by white space; or that with "@" and this bot's user name (letter case aside) right
// after it. "/tasks" and a command addressed to another bot do not pass.
Filter TextCommand(std::string name);

struct RouteResult {
  bool handled = false;  // some filter accepted the message
  MaybeError err;        // the handler's error
};

class Router {
 public:
  void Handle(Filter filter, HandlerFunc handler);
  RouteResult Route(std::stop_token ctx, const Event& update) const;

 private:
  struct Route_ {
    Filter filter;
    HandlerFunc handler;
  };
  std::vector<Route_> routes;
};

}  // namespace teambridge::platform::telegram
