/*
 * Holds the shared parts of the command handlers: the lock-guarded log chat state, the ping
 * answer, the copy into the log chat and the text helpers. A handler passes its answer through
 * outgoing, which fills the send parameters, and gives LogMessage a text to copy; that reads the
 * chat afresh each time, so a chat set by /init takes effect from the next copy. The text helpers
 * keep no state and return new strings.
 */
#include "client/telegram/telegram_handler/handler.hpp"

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"

namespace teambridge::client::telegram::telegram_handler {
namespace {

namespace tg = platform::telegram;

// Length of the white-space character that `s` begins (front) or ends (back) with, 0 for none.
std::size_t spaceAt(std::string_view s, bool front) {
  // Compared as whole byte sequences: "à" ends in the same byte as U+00A0, and a test of single
  // bytes would cut it in half.
  static constexpr std::string_view kMulti[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  char c = front ? s.front() : s.back();
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  for (std::string_view m : kMulti) {
    if (front ? s.starts_with(m) : s.ends_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

void LogChat::Replace(std::string k, std::string i, std::string c) {
  std::lock_guard lock(mu);
  key = std::move(k);
  id = std::move(i);
  chat = std::move(c);
}

std::string LogChat::Chat() const {
  std::lock_guard lock(mu);
  return chat;
}

std::pair<std::string, std::string> LogChat::Pair() const {
  std::lock_guard lock(mu);
  return {key, id};
}

// `conf` is kept by reference, so the configuration must outlive the handler.
Handler::Handler(std::shared_ptr<controller::WorkflowController> ctl,
                 const domain::TelegramConfig& cf, std::string logChat)
    : state(std::move(logChat)), controller(std::move(ctl)), conf(cf) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<controller::WorkflowController> controller,
                                    const domain::TelegramConfig& conf) {
  // /init replaces the handler's chat in memory, never the configuration.
  return std::make_shared<Handler>(std::move(controller), conf, conf.LogChat);
}

// The log copy goes first and its failure is dropped, so the sender still gets an answer.
MaybeError Handler::PingHandler(Context ctx, const Update& update) {
  (void)LogMessage(ctx, update, "pong");
  const tg::Message& m = update.message();
  return update.bot->SendMessage(outgoing(m.chat.id, "pong"));
}

MaybeError Handler::LogMessage(Context, const Update& update, const std::string& msg) {
  // Chat() returns a copy, so the lock is not held during parsing or sending.
  const std::optional<int64_t> chatID = platform::ParseInt64(state.Chat());
  if (!chatID) {
    // No chat can take the copy: skip it, and say so once rather than at every copy.
    if (!noLogChatLogged.exchange(true)) {
      platform::log::Print(
          "fatal while parsing chatID: no log chat is set, log copies are skipped");
    }
    return Error("no log chat is set");
  }
  // `msg` goes out as HTML: callers escape foreign text in it first.
  const tg::Message& m = update.message();
  std::string text = msg + " <i>from:</i>" + (m.from ? m.from->userName : std::string());
  return update.bot->SendMessage(outgoing(*chatID, std::move(text), std::nullopt, "HTML"));
}

tg::SendMessageParams outgoing(int64_t chat, std::string text, std::optional<int64_t> replyTo,
                               std::string parseMode, bool disablePreview) {
  tg::SendMessageParams p;
  p.chatId = chat;
  p.text = std::move(text);
  p.replyTo = replyTo;
  p.parseMode = std::move(parseMode);
  p.disablePreview = disablePreview;
  return p;
}

std::string trimSpace(std::string_view s) {
  // Each pass drops one whole character; an emptied view gives 0, which ends both loops.
  for (std::size_t n = spaceAt(s, true); n > 0; n = spaceAt(s, true)) s.remove_prefix(n);
  for (std::size_t n = spaceAt(s, false); n > 0; n = spaceAt(s, false)) s.remove_suffix(n);
  return std::string(s);
}

std::string removeFirst(std::string_view s, std::string_view what) {
  std::string out(s);
  if (what.empty()) return out;
  if (auto at = out.find(what); at != std::string::npos) out.erase(at, what.size());
  return out;
}

// Neighbouring separators give empty parts: "a  b" cut at spaces yields "a", "" and "b", so /init
// refuses a pair typed with two spaces.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A single pass, so the "&" of a new entity is not escaped again: "a<b" becomes "a&lt;b".
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace teambridge::client::telegram::telegram_handler
