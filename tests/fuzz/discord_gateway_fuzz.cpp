// A gateway frame as the connection and the session read it: the HELLO interval, READY's user and
// resume address, and the dispatches the bot decodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/core/host_port.hpp"
#include "platform/discord/gateway_address.hpp"
#include "platform/discord/hello.hpp"
#include "platform/discord/types.hpp"

// Results are thrown away: a run fails only by crashing or by reaching the trap below. Malformed
// input is an ordinary case and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::discord;
  using nlohmann::json;
  // With the last argument false, bad JSON gives a discarded value instead of an exception.
  json frame = json::parse(data, data + size, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return 0;
  // Stands in for a missing "d", so the decoders also meet null. It is static because d only
  // refers to it.
  static const json kNull;
  auto dIt = frame.find("d");
  const json& d = dIt == frame.end() ? kNull : *dIt;
  (void)ReadHeartbeatInterval(d);
  std::string type;
  // A "t" that is absent or not a string leaves type empty, and no dispatch branch runs.
  if (auto t = frame.find("t"); t != frame.end() && t->is_string()) type = t->get<std::string>();
  if (type == "READY" && d.is_object()) {
    if (auto u = d.find("user"); u != d.end()) {
      (void)DecodeUser(*u);
    }
    if (auto r = d.find("resume_gateway_url"); r != d.end() && r->is_string()) {
      auto a = gateway_detail::ParseGatewayAddress(r->get<std::string>());
      // Refusing an address is fine, but an accepted one must have a host and a valid port.
      if (a && (a->host.empty() || !teambridge::platform::ValidPort(a->port))) __builtin_trap();
    }
  } else if (type == "INTERACTION_CREATE") {
    if (auto in = DecodeInteraction(d)) {
      (void)in->Author();
      for (const auto& o : in->data.options) (void)o.StringValue();
    }
  } else if (type == "THREAD_CREATE" || type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE") {
    (void)DecodeChannel(d);
  } else if (type == "MESSAGE_CREATE" || type == "MESSAGE_UPDATE") {
    (void)DecodeMessage(d);
  } else if (type == "GUILD_MEMBER_UPDATE") {
    (void)DecodeMember(d);
  }
  return 0;
}
