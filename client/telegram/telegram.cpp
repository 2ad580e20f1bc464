#include "client/telegram/telegram.hpp"

#include "client/telegram/telegram_handler/handler.hpp"
#include "platform/core/log.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/telegram/bot.hpp"
#include "platform/telegram/poller.hpp"
#include "platform/telegram/router.hpp"

namespace teambridge::client::telegram {
namespace {

namespace tg = platform::telegram;

// A slow /task (database and Discord) holds a thread; the pool grows so that it holds up no other
// update. Past these bounds the poller waits before it fetches more.
constexpr platform::WorkerPoolOptions kHandlerPool{
    .maxThreads = 128, .minThreads = 1, .idleTimeout = std::chrono::seconds(30), .maxQueued = 512};

// Every route through one door: the update is counted by command and outcome, and a failure the
// handler answered (or copied to the log chat) is logged with the chat and the user; the handlers
// return it for that. A cancelled handler is the stop, not a failure.
tg::HandlerFunc observed(std::string command, tg::HandlerFunc fn) {
  return [command = std::move(command), fn = std::move(fn)](std::stop_token c,
                                                            const tg::Event& u) -> MaybeError {
    MaybeError err = fn(c, u);
    const bool cancelled = err && err->Is(ErrorKind::kCancelled);
    platform::metrics::TelegramUpdate(command, !err ? "ok" : cancelled ? "cancelled" : "error");
    if (err && !cancelled) {
      const tg::Message& m = u.message();
      platform::log::Warn("telegram: " + command + " failed",
                          {{"command", command},
                           {"chat", m.chat.id},
                           {"user", m.from ? m.from->id : int64_t{0}},
                           {"error", err->message}});
    }
    return err;
  };
}

}  // namespace

MaybeError Run(std::stop_token ctx, TelegramOptions opts) {
  platform::log::Print("Start telegram bot init..");
  auto bot = std::make_shared<const tg::Bot>(opts.Telegram.Token, opts.Telegram.APIURL);
  auto h = telegram_handler::NewHandler(opts.Controller, opts.Telegram);

  auto router = std::make_shared<tg::Router>();
  router->Handle(tg::Command("init"), observed("init", [h](std::stop_token c, const tg::Event& u) {
                   return h->Init(c, u);
                 }));
  router->Handle(tg::Command("ping"), observed("ping", [h](std::stop_token c, const tg::Event& u) {
                   return h->PingHandler(c, u);
                 }));
  router->Handle(tg::TextCommand("task"),
                 observed("task", [h](std::stop_token c, const tg::Event& u) {
                   return h->FarmTaskHandler(c, u);
                 }));

  platform::log::Print("Success init. Start poller.");
  platform::WorkerPool pool(kHandlerPool);
  tg::Poller poller(bot, router, pool, opts.Poller);
  return poller.Run(ctx);
}

}  // namespace teambridge::client::telegram
