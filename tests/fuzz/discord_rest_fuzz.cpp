// REST reply bodies through the decoder of each call; the first byte picks the call.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/discord/rest.hpp"
#include "platform/discord/types.hpp"

namespace {

using nlohmann::json;
using namespace teambridge::platform::discord;

template <class F>
void one(const json& j, F&& decode) {
  if (auto r = decode(j)) {
    // A record the bot also sends is encoded again.
    if constexpr (std::is_constructible_v<json, const typename decltype(r)::value_type&>) {
      json back = *r;
      (void)back.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
}

// As the client reads a list reply: an array of records, each through the decoder.
template <class F>
void list(const json& j, F&& decode) {
  if (!j.is_array()) return;
  for (const auto& e : j) one(e, decode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  json j = json::parse(data + 1, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  switch (data[0] % 8) {
    case 0:
      one(j, DecodeChannel);
      break;
    case 1:
      one(j, DecodeMessage);
      break;
    case 2:
      list(j, DecodeMessage);
      break;
    case 3:
      one(j, DecodeMember);
      break;
    case 4:
      one(j, DecodeApplicationCommand);
      break;
    case 5:
      list(j, DecodeApplicationCommand);
      break;
    case 6:
      one(j, DecodeUser);
      if (auto c = DecodeComponents(j)) (void)json(*c).dump();
      break;
    default:
      if (auto g = DecodeGatewayBot(j)) (void)g->url.size();
      break;
  }
  return 0;
}
