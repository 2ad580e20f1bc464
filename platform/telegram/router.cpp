/*
 * Builds the message filters and runs the handler of the first route that matches. Each filter
 * factory returns a lambda owning its string, so a filter outlives the call that made it. Route
 * reads the list that Handle fills without taking a lock, which is why registration has to be
 * finished first.
 */
#include "platform/telegram/router.hpp"

#include <cctype>
#include <exception>
#include <string_view>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"

namespace teambridge::platform::telegram {
Filter Command(std::string name) {
  return [name = std::move(name)](const Event& ev) {
    if (!ev.update.message) return false;
    // Without our own user name an addressed command cannot be judged, so none is taken.
    if (ev.me.id == 0) return false;
    std::string_view word = ev.update.message->text;
    // Without a space find gives npos and the whole text stays. Only a space ends the word:
    // "/help\nme" is not "help".
    word = word.substr(0, word.find(' '));
    if (!word.starts_with('/')) return false;
    word.remove_prefix(1);
    auto at = word.find('@');
    if (!EqualFold(word.substr(0, at), name)) return false;
    // The empty check keeps "/help@" from matching while our user name is unknown.
    return at == std::string_view::npos ||
           (!ev.me.userName.empty() && EqualFold(word.substr(at + 1), ev.me.userName));
  };
}

Filter TextPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](const Event& ev) {
    if (!ev.update.message) return false;
    const Message& m = *ev.update.message;
    const std::string& text = m.text.empty() ? m.caption : m.text;
    return text.starts_with(prefix);
  };
}

Filter TextCommand(std::string name) {
  std::string command = "/";
  command += name;
  return [command = std::move(command)](const Event& ev) {
    if (!ev.update.message) return false;
    const Message& m = *ev.update.message;
    std::string_view text = m.text.empty() ? m.caption : m.text;
    if (!text.starts_with(command)) return false;
    text.remove_prefix(command.size());
    // The command word ends at the first white space.
    std::size_t end = 0;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // For "task", "/task x" leaves "", "/tasks" leaves "s" and "/task@bot x" leaves "@bot".
    std::string_view rest = text.substr(0, end);
    if (rest.empty()) return true;
    // Our own identity matters only from here on: unlike in Command, a bare command has already
    // passed without it.
    if (!rest.starts_with('@') || ev.me.id == 0 || ev.me.userName.empty()) return false;
    return EqualFold(rest.substr(1), ev.me.userName);
  };
}

void Router::Handle(Filter filter, HandlerFunc handler) {
  routes.push_back(Route_{std::move(filter), std::move(handler)});
}

RouteResult Router::Route(std::stop_token ctx, const Event& update) const {
  if (!update.update.message) return {};
  for (const auto& r : routes) {
    if (!r.filter(update)) continue;
    try {
      // A returned error still counts as handled, so no later route is tried.
      return RouteResult{true, r.handler(ctx, update)};
    } catch (const std::exception& e) {
      log::Printf("telegram handler failed: {}", e.what());
      return RouteResult{true, Error(e.what())};
    } catch (...) {
      log::Print("telegram handler failed");
      return RouteResult{true, Error("handler failed")};
    }
  }
  return {};
}

}  // namespace teambridge::platform::telegram
