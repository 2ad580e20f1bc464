// A getUpdates result (an array of updates, or one update) through the update decoder.
#include <cstddef>
#include <cstdint>

#include "platform/telegram/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::telegram;
  using nlohmann::json;
  json j = json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  auto check = [](const json& item) {
    auto u = ParseUpdate(item);
    if (!u || !u->message) return;
    const Message& m = *u->message;
    if (m.text.size() > kMaxTextBytes || m.caption.size() > kMaxTextBytes) __builtin_trap();
  };
  if (j.is_array()) {
    for (const auto& item : j) check(item);
  } else {
    check(j);
  }
  return 0;
}
