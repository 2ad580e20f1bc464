/*
 * Splits an authority into views of host and port, fills in the default port and passes whichever
 * port results through `ValidPort`, copying into strings only on success.
 */
#include "platform/core/host_port.hpp"

namespace teambridge::platform {

bool ValidPort(std::string_view port) {
  // Five digits at most keep `v` at or below 99999, so the sum cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535;
}

std::expected<HostPort, HostPortFault> ParseHostPort(std::string_view authority,
                                                     std::string_view defaultPort) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortFault::kBadIPv6);
    // For "[::1]:8443", `close` is 4: the host is the 3 characters "::1" and `after` is ":8443".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(HostPortFault::kBadIPv6);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(HostPortFault::kNoHost);
  if (port.empty()) port = defaultPort;
  if (!ValidPort(port)) return std::unexpected(HostPortFault::kBadPort);
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace teambridge::platform
