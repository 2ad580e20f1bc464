// One gateway connection, from the TCP connect to the end of the socket: the WebSocket through the
// chosen proxy, HELLO and the heartbeats, IDENTIFY or RESUME, the opcodes, the dispatches handed to
// the core (back-pressure parks the read), the single writer under Discord's send limit, and the
// close code read into how the core goes on (gateway_core's Outcome).
//
// Thread safety: runs on the core's I/O thread only. Failure: every way a connection ends is an
// Outcome, its `fatal` set for the close codes that no reconnect can mend; nothing throws.
#pragma once

#include <memory>

#include "platform/discord/gateway_address.hpp"
#include "platform/discord/gateway_core.hpp"

namespace teambridge::platform::discord::gateway_detail {

// A connection to `a` for `core`, not started yet; `resume` when it should resume the core's
// session rather than identify.
std::shared_ptr<ConnBase> NewConnection(Core& core, GatewayAddress a, bool resume);

}  // namespace teambridge::platform::discord::gateway_detail
