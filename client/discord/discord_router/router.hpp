// The interaction router: decides which handlers run for a slash command or a button press.
//
// Plain routes run their handler directly; groups wrap each of theirs in the group's middleware,
// the first middleware outermost. Every matching entry runs, plain routes before groups, each list
// in registration order; names match exactly (case-sensitive) against the command name or the
// component's custom id. Interactions of other types match nothing.
//
//   auto r = NewApp();
//   r.Use({h.WithInitialResponse(), h.RejectPM()}).Route("ping", ping).Route("info", info);
//   r.Route("task_start", buttons);
//   session.OnInteractionCreate([&r](Session& s, const Interaction& i) { r.Serve(s, i); });
//
// Thread safety: register everything before the session opens; afterwards Serve only reads the
// tables and may run on many threads at once. Failure: Serve never reports to the user; an
// exception escaping a handler is caught and logged, and the remaining entries still run.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/discord/session.hpp"
#include "platform/discord/types.hpp"

namespace teambridge::client::discord::discord_router {

using Session = platform::discord::Session;
using InteractionCreate = platform::discord::Interaction;

using HandlerFunc = std::function<void(Session&, const InteractionCreate&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

struct RouteEntry {
  std::string CommandName;
  HandlerFunc Handler;

  // Commands by name, components by custom id; any other interaction type never matches.
  bool Match(const InteractionCreate& i) const;
};

class Group {
 public:
  Group& Route(std::string cmd, HandlerFunc handlerFunc);

 private:
  friend class Router;
  explicit Group(std::vector<Middleware> m) : middleware(std::move(m)) {}

  std::vector<RouteEntry> routes;
  std::vector<Middleware> middleware;
};

class Router {
 public:
  Router& Route(std::string cmd, HandlerFunc handlerFunc);
  // The returned reference stays valid for the router's lifetime.
  Group& Use(std::vector<Middleware> m);

  void Serve(Session& s, const InteractionCreate& i) const;

 private:
  std::vector<RouteEntry> routes;
  std::deque<Group> group;  // a deque keeps references handed out by Use valid
};

Router NewApp();

}  // namespace teambridge::client::discord::discord_router
