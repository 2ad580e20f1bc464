/*
 * Checks which handler a Router gives an event to, and what Route reports back. The event helper
 * builds an update with one message and a known bot identity, and botRouter registers handlers
 * that write their own name into a string of the caller. A test routes an event, then reads that
 * string together with the RouteResult. Registration order matters, because the first handler
 * whose filter accepts the event is the one that runs.
 */
#include "platform/telegram/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teambridge::platform::telegram {
namespace {

Event event(std::string text, std::string caption = {}) {
  Event ev;
  // The bot's own user name is needed to judge commands addressed with "@name"; one test clears it
  // to show the difference.
  ev.me = User{777000, true, "TeamBridge", "TeamBridgeBot"};
  Message m;
  m.messageId = 1;
  m.chat.id = 100;
  m.text = std::move(text);
  m.caption = std::move(caption);
  ev.update.updateId = 1;
  ev.update.message = std::move(m);
  return ev;
}

// The routes of the bot, in its order; each handler names itself.
Router botRouter(std::string& took) {
  Router r;
  // Holds took by reference, so the caller's string must outlive the router. The name n is copied,
  // because the argument is gone by the time the handler runs.
  auto name = [&took](std::string n) {
    return [&took, n](std::stop_token, const Event&) -> MaybeError {
      took = n;
      return std::nullopt;
    };
  };
  r.Handle(Command("init"), name("init"));
  r.Handle(Command("ping"), name("ping"));
  // TextCommand differs from Command in two ways seen in the cases below: it is case-sensitive, so
  // "/Task" is refused while "/PING" passes, and it also reads the caption.
  r.Handle(TextCommand("task"), name("task"));
  return r;
}

TEST(RouterTest, FiltersPickTheHandler) {
  struct Case {
    std::string text;
    std::string caption;
    std::string want;  // empty: nobody takes it
  };
  // The command word must end at the end of the text, at white space or at "@", so "/tasks" and
  // "/pingpong" match nothing. After "@" the whole bot name must match in any letter case:
  // "/task@teambridgebot" passes, "/task@TeamBridgeBotX" and a bare "/task@" do not.
  const Case cases[] = {
      {"/ping", "", "ping"},
      {"/PING", "", "ping"},
      {"/ping@TeamBridgeBot", "", "ping"},
      {"/ping@teambridgebot and more", "", "ping"},
      {"/ping@otherbot", "", ""},
      {"/ping@", "", ""},
      {"/pingpong", "", ""},
      {"ping", "", ""},
      {" /ping", "", ""},
      {"", "/ping", ""},  // a photo captioned /ping
      {"", "/task fix the printer", "task"},
      {"/task", "", "task"},
      {"/task Fix login", "", "task"},
      {"/task\nTitle\nBody", "", "task"},
      {"/task\tFix", "", "task"},
      {"/taskfoo bar", "", ""},
      {"/tasks", "", ""},
      {"/Task Fix login", "", ""},
      {"/task@TeamBridgeBot Fix", "", "task"},
      {"/task@teambridgebot", "", "task"},
      {"/task@TeamBridgeBot\nFix", "", "task"},
      {"/task@OtherBot Fix", "", ""},
      {"/task@TeamBridgeBotX Fix", "", ""},
      {"/task@", "", ""},
      {"", "/task@OtherBot fix the printer", ""},
      {"", "/taskforce", ""},
      {"/INIT ABC 17", "", "init"},
      {"/init@TeamBridgeBot ABC 17", "", "init"},
      {"/init@OtherBot ABC 17", "", ""},
      {"hello /ping", "", ""},
  };
  for (const Case& c : cases) {
    std::string took;
    Router r = botRouter(took);
    RouteResult res = r.Route({}, event(c.text, c.caption));
    EXPECT_EQ(took, c.want) << "text \"" << c.text << "\" caption \"" << c.caption << "\"";
    EXPECT_EQ(res.handled, !c.want.empty()) << c.text;
  }
}

TEST(RouterTest, FirstAcceptingHandlerWinsAndErrorsComeBack) {
  Router r;
  int first = 0, second = 0;
  // This prefix also fits "/ping" and is registered first. Its error goes back to the caller and
  // does not pass the event on to the second handler.
  r.Handle(TextPrefix("/p"), [&](std::stop_token, const Event&) -> MaybeError {
    ++first;
    return Error("refused");
  });
  r.Handle(Command("ping"), [&](std::stop_token, const Event&) -> MaybeError {
    ++second;
    return std::nullopt;
  });
  RouteResult res = r.Route({}, event("/ping"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message, "refused");
}

TEST(RouterTest, NoMessageOrUnknownBotIsNotRouted) {
  std::string took;
  Router r = botRouter(took);
  Event none = event("/ping");
  none.update.message.reset();  // an edit or a channel post carries no new message
  EXPECT_FALSE(r.Route({}, none).handled);

  Event noMe = event("/ping");
  // An empty user has no name to compare with. Command then refuses even a plain "/ping".
  noMe.me = User{};
  EXPECT_FALSE(r.Route({}, noMe).handled);
  // Without our own name a /task addressed to a bot cannot be judged; a plain /task can.
  noMe.update.message->text = "/task@TeamBridgeBot Fix";
  EXPECT_FALSE(r.Route({}, noMe).handled);
  EXPECT_EQ(took, "");
  noMe.update.message->text = "/task Fix";
  EXPECT_TRUE(r.Route({}, noMe).handled);
  EXPECT_EQ(took, "task");
}

TEST(RouterTest, ThrowingHandlerBecomesAnError) {
  Router r;
  r.Handle(TextPrefix("/"),
           [](std::stop_token, const Event&) -> MaybeError { throw std::runtime_error("boom"); });
  RouteResult res = r.Route({}, event("/x"));
  // An event whose handler threw still counts as handled; the exception ends inside Route and its
  // what() text becomes the error message.
  EXPECT_TRUE(res.handled);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message, "boom");
}

}  // namespace
}  // namespace teambridge::platform::telegram
