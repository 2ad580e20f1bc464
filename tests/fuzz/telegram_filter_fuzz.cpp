// The command filters and the router on any message. Layout: one byte of switches, then
// NUL-separated fields: command name, prefix, text, caption, the bot's user name.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/telegram/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::telegram;
  if (size == 0) return 0;
  const uint8_t sw = data[0];
  std::vector<std::string> f(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && f.size() < 5) {
      f.emplace_back();
    } else {
      f.back().push_back(static_cast<char>(data[i]));
    }
  }
  f.resize(5);
  Event ev;
  ev.me.id = (sw & 1) ? 777000 : 0;
  ev.me.userName = f[4];
  if (sw & 2) {
    Message m;
    m.messageId = 1;
    m.chat.id = -100;
    m.text = f[2];
    m.caption = f[3];
    ev.update.message = m;
  }
  const bool cmd = Command(f[0])(ev);
  const bool prefix = TextPrefix(f[1])(ev);
  // A command is always a slash word of the text itself, never of a caption.
  if (cmd && (!ev.update.message || !ev.update.message->text.starts_with('/'))) __builtin_trap();

  Router r;
  int calls = 0;
  r.Handle(Command(f[0]), [&](std::stop_token, const Event&) -> teambridge::MaybeError {
    ++calls;
    return std::nullopt;
  });
  r.Handle(TextPrefix(f[1]), [&](std::stop_token, const Event&) -> teambridge::MaybeError {
    ++calls;
    if (sw & 4) throw std::runtime_error("handler failed");
    return teambridge::Error("refused");
  });
  auto res = r.Route(std::stop_token(), ev);
  if (res.handled != (cmd || prefix) || calls != (res.handled ? 1 : 0)) __builtin_trap();
  return 0;
}
