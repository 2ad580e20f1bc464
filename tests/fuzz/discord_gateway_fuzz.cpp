// A gateway frame as the connection and the session read it: the HELLO interval, READY's user and
// the dispatches the bot decodes, each record encoded again as the bot would send it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/discord/hello.hpp"
#include "platform/discord/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::discord;
  using nlohmann::json;
  json frame = json::parse(data, data + size, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return 0;
  static const json kNull;
  auto dIt = frame.find("d");
  const json& d = dIt == frame.end() ? kNull : *dIt;
  (void)ReadHeartbeatInterval(d);
  std::string type;
  if (auto t = frame.find("t"); t != frame.end() && t->is_string()) type = t->get<std::string>();
  auto encode = [](const auto& record) {
    json j = record;
    (void)j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  if (type == "READY" && d.is_object()) {
    if (auto u = d.find("user"); u != d.end()) {
      if (auto user = DecodeUser(*u)) encode(*user);
    }
  } else if (type == "INTERACTION_CREATE") {
    if (auto in = DecodeInteraction(d)) {
      (void)in->Author();
      for (const auto& o : in->data.options) (void)o.StringValue();
      encode(*in);
    }
  } else if (type == "THREAD_CREATE" || type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE") {
    if (auto ch = DecodeChannel(d)) encode(*ch);
  } else if (type == "MESSAGE_CREATE" || type == "MESSAGE_UPDATE") {
    if (auto m = DecodeMessage(d)) encode(*m);
  } else if (type == "GUILD_MEMBER_UPDATE") {
    if (auto m = DecodeMember(d)) encode(*m);
  }
  return 0;
}
