/*
 * Keeps handlers in tables of names and, for an incoming interaction, calls the matching ones one
 * after another on the calling thread. Route and Use fill the tables and return references, so
 * registrations can be chained. Serve hands each match to runGuarded, which turns an exception
 * into a log line.
 */
#include "client/discord/discord_router/router.hpp"

#include <exception>

#include "platform/core/log.hpp"

namespace teambridge::client::discord::discord_router {

namespace pd = platform::discord;

namespace {

// A throwing handler must not take the other entries or the event task down with it.
template <class F>
void runGuarded(const std::string& name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    platform::log::Printf("handler '{}' failed: {}", name, e.what());
  } catch (...) {
    platform::log::Printf("handler '{}' failed", name);
  }
}

}  // namespace

// One entry serves both kinds: "task_start" matches a command of that name as well as a button
// with that custom id.
bool RouteEntry::Match(const InteractionCreate& i) const {
  switch (i.type) {
    case pd::kInteractionApplicationCommand:
      return i.data.name == CommandName;
    case pd::kInteractionMessageComponent:
      return i.data.custom_id == CommandName;
    default:
      return false;
  }
}

Group& Group::Route(std::string cmd, HandlerFunc handlerFunc) {
  routes.push_back(RouteEntry{std::move(cmd), std::move(handlerFunc)});
  return *this;
}

Router& Router::Route(std::string cmd, HandlerFunc handlerFunc) {
  routes.push_back(RouteEntry{std::move(cmd), std::move(handlerFunc)});
  return *this;
}

Group& Router::Use(std::vector<Middleware> m) {
  group.push_back(Group(std::move(m)));
  return group.back();
}

void Router::Serve(Session& s, const InteractionCreate& i) const {
  for (const RouteEntry& e : routes) {
    if (e.Match(i)) runGuarded(e.CommandName, [&] { e.Handler(s, i); });
  }
  for (const Group& g : group) {
    for (const RouteEntry& e : g.routes) {
      if (!e.Match(i)) continue;
      // The chain is built inside the guard, so a middleware that throws while wrapping is caught
      // like a throwing handler.
      runGuarded(e.CommandName, [&] {
        // Built anew for every dispatch: the last middleware wraps the handler first.
        HandlerFunc h = e.Handler;
        // With middleware [A, B] this makes B(handler), then A(B(handler)), so A is entered first.
        // Moving h leaves the registered handler intact, because h is a copy.
        for (auto m = g.middleware.rbegin(); m != g.middleware.rend(); ++m) h = (*m)(std::move(h));
        h(s, i);
      });
    }
  }
}

Router NewApp() { return Router(); }

}  // namespace teambridge::client::discord::discord_router
