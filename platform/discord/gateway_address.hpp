// The address a gateway connection dials, read from a ws:// or wss:// URL (the configured one and
// READY's resume_gateway_url): host and port by the one rule of platform/core/host_port, and the
// request target with the protocol version and encoding the gateway code speaks.
//
// Thread safety: pure. Failure: an unusable URL is an Error naming the problem.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace teambridge::platform::discord::gateway_detail {

struct GatewayAddress {
  bool tls = false;  // wss
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // 443 for wss and 80 for ws unless the URL names one
  std::string target;  // path and query, with v=10 and encoding=json unless the URL sets them
};

Result<GatewayAddress> ParseGatewayAddress(std::string_view url);

}  // namespace teambridge::platform::discord::gateway_detail
