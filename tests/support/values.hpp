// Values the tests build again and again: a Telegram text message as the fake Bot API delivers it,
// and forum tags to create by name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/discord/types.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"

namespace teambridge::testsupport {

// A text message in `chat` (a group when negative, else a private chat) from user `from`.
inline fakes::telegram::MessageSpec TextMessage(std::string text, int64_t chat = 100,
                                                int64_t from = 100) {
  fakes::telegram::MessageSpec m;
  m.text = std::move(text);
  m.chatId = chat;
  m.chatType = chat < 0 ? "group" : "private";
  m.fromId = from;
  return m;
}

// One tag to create for each name, with nothing else set.
inline std::vector<platform::discord::ForumTag> ForumTags(
    std::initializer_list<std::string> names) {
  std::vector<platform::discord::ForumTag> tags;
  for (const auto& n : names) {
    platform::discord::ForumTag t;
    t.name = n;
    tags.push_back(std::move(t));
  }
  return tags;
}

}  // namespace teambridge::testsupport
