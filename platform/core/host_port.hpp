// The host and port of an address's authority part ("host", "host:port", "[v6]:port"): the one
// reader of them, so that every address this system dials takes the same ports.
//
// Thread safety: pure functions. Failure: a fault value the caller words for its own address;
// nothing throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace teambridge::platform {

struct HostPort {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // decimal, 1 to 65535
};

enum class HostPortFault {
  kBadIPv6,  // "[" without "]", or something other than ":port" after the "]"
  kNoHost,
  kBadPort,  // not 1 to 5 digits, or 0, or above 65535
};

// A port in decimal, 1 to 65535, without sign, blanks or leading "+".
bool ValidPort(std::string_view port);

// `authority` (no user part, no path) as host and port; an empty port (none, or "host:") is
// `defaultPort`.
std::expected<HostPort, HostPortFault> ParseHostPort(std::string_view authority,
                                                     std::string_view defaultPort);

}  // namespace teambridge::platform
