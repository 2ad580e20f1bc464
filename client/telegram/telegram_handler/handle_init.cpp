#include <string>

#include "client/telegram/telegram_handler/handler.hpp"
#include "platform/core/log.hpp"

namespace teambridge::client::telegram::telegram_handler {

MaybeError Handler::Init(Context, const Update& update) {
  const platform::telegram::Message& m = update.message();
  const std::string peer = std::to_string(m.chat.id);
  auto reply = [&](std::string text) {
    return update.bot->SendMessage(outgoing(m.chat.id, std::move(text), m.messageId, "HTML"));
  };

  if (!m.from || m.from->id != conf.AdminID) {
    platform::log::Warn("telegram: init refused, not the administrator",
                        {{"chat", m.chat.id}, {"user", m.from ? m.from->id : int64_t{0}}});
    return reply("я тебя не знаю, уходи");
  }

  auto parts = splitOn(trimSpace(removeFirst(m.text, "/init")), ' ');
  if (parts.size() != 2) return reply("invalid params set");

  // The answer is built from this command's own pair, whatever another /init stores meanwhile.
  const std::string key = parts[0];
  const std::string id = parts[1];
  state.Replace(key, id, peer);
  // The pair is the admin's text: escaped, so that a "<" or "&" in it stays text.
  return reply(fmt::format("<i>this chat ({}) is now a logger chat</i> and next key is {}-{}", peer,
                           escapeHTML(key), escapeHTML(id)));
}

}  // namespace teambridge::client::telegram::telegram_handler
