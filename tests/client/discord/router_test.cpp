// Dispatch rules of the router: which entries run, in which order, through which middleware.
#include "client/discord/discord_router/router.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace teambridge::client::discord::discord_router {
namespace {

namespace pd = platform::discord;

// Fills only data.name, the field a command is routed by; custom_id stays empty.
InteractionCreate command(std::string name) {
  InteractionCreate i;
  i.type = pd::kInteractionApplicationCommand;
  i.data.name = std::move(name);
  return i;
}

// The counterpart for buttons, which are routed by custom_id while data.name stays empty.
InteractionCreate press(std::string customID) {
  InteractionCreate i;
  i.type = pd::kInteractionMessageComponent;
  i.data.custom_id = std::move(customID);
  return i;
}

class RouterTest : public ::testing::Test {
 protected:
  // The text is captured by value, but calls is reached through this, so the handler must not
  // outlive the fixture.
  HandlerFunc record(std::string what) {
    return [this, what](Session&, const InteractionCreate&) { calls.push_back(what); };
  }
  // Writes "A>" before the inner handler and "<A" after it, so nesting shows in the order of
  // calls. If the inner handler threw, the closing mark would be missing.
  Middleware wrap(std::string name) {
    return [this, name](HandlerFunc next) -> HandlerFunc {
      return [this, name, next](Session& s, const InteractionCreate& i) {
        calls.push_back(name + ">");
        next(s, i);
        calls.push_back("<" + name);
      };
    };
  }

  // Never opened; it only supplies the reference that handlers take.
  pd::Session session{"unused-token"};
  std::vector<std::string> calls;
};

TEST_F(RouterTest, RunsEveryMatchPlainFirstAndWrapsGroupsFirstMiddlewareOutermost) {
  Router r = NewApp();
  // g is used after the second Use, so the returned reference has to stay valid while groups are
  // added.
  Group& g = r.Use({wrap("A"), wrap("B")});
  Group& bare = r.Use({});
  // Registering one name twice keeps both entries, and each passes through the whole middleware
  // chain separately.
  g.Route("ping", record("group ping")).Route("ping", record("group ping 2"));
  bare.Route("ping", record("bare ping"));
  // Registered last on purpose: plain entries still run before those of the groups.
  r.Route("ping", record("plain ping")).Route("task_start", record("plain start"));

  struct want {
    InteractionCreate in;
    std::vector<std::string> calls;
  };
  // Carries a name that has routes, so only its type can keep it from being dispatched. The modal
  // below does the same with a custom id.
  InteractionCreate autocomplete = command("ping");
  autocomplete.type = pd::kInteractionAutocomplete;
  InteractionCreate modal = press("ping");
  modal.type = pd::kInteractionModalSubmit;
  // "Ping" matches nothing because names are compared with regard to case.
  const std::vector<want> cases = {
      {command("ping"),
       {"plain ping", "A>", "B>", "group ping", "<B", "<A", "A>", "B>", "group ping 2", "<B", "<A",
        "bare ping"}},
      // a button whose custom id is a group entry's name runs through that group's middleware
      {press("ping"),
       {"plain ping", "A>", "B>", "group ping", "<B", "<A", "A>", "B>", "group ping 2", "<B", "<A",
        "bare ping"}},
      {press("task_start"), {"plain start"}},
      {command("task_start"), {"plain start"}},
      {command("Ping"), {}},
      {command("unknown"), {}},
      {autocomplete, {}},
      {modal, {}},
  };
  for (const auto& c : cases) {
    // The record is shared by all cases and must start empty for each.
    calls.clear();
    r.Serve(session, c.in);
    EXPECT_EQ(calls, c.calls) << "type " << c.in.type << " " << c.in.data.name
                              << c.in.data.custom_id;
  }
}

TEST_F(RouterTest, MiddlewareMayStopTheChainAndAThrowingHandlerDoesNotStopOthers) {
  Router r = NewApp();
  // Ignores the handler it is given, so nothing further in that group's chain can run.
  Middleware stop = [this](HandlerFunc) -> HandlerFunc {
    return [this](Session&, const InteractionCreate&) { calls.push_back("stopped"); };
  };
  r.Use({stop}).Route("x", record("never"));
  // Placed between the other two groups: the exception must neither leave Serve nor keep the later
  // group from running.
  r.Use({}).Route("x", [](Session&, const InteractionCreate&) { throw std::runtime_error("bad"); });
  r.Use({}).Route("x", record("after throw"));
  r.Serve(session, command("x"));
  // "never" is absent because its middleware stopped the chain, yet that stop affected its own
  // group only.
  EXPECT_EQ(calls, (std::vector<std::string>{"stopped", "after throw"}));
}

}  // namespace
}  // namespace teambridge::client::discord::discord_router
