/*
 * Turns a WebSocket URL into the host, port and request target to dial. The scheme picks TLS and
 * the default port, ParseHostPort splits the authority, and whatever follows becomes the target,
 * with the protocol parameters filled in where the URL leaves them out. An unusable scheme, host
 * or port comes back as an error.
 */
#include "platform/discord/gateway_address.hpp"

#include "platform/core/host_port.hpp"

namespace teambridge::platform::discord::gateway_detail {
namespace {

// Compares whole names up to the '=', so "v" is found in "v=9" and in a bare "v", but not in
// "version=1".
bool hasParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.substr(0, part.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

Error hostPortError(HostPortFault f) {
  switch (f) {
    case HostPortFault::kBadIPv6:
      return Error("bad host in the gateway address");
    case HostPortFault::kNoHost:
      return Error("the gateway address has no host");
    case HostPortFault::kBadPort:
      break;
  }
  return Error("bad port in the gateway address");
}

}  // namespace

Result<GatewayAddress> ParseGatewayAddress(std::string_view url) {
  GatewayAddress a;
  if (url.starts_with("wss://")) {
    a.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Fail(Error("the gateway address must begin with ws:// or wss://"));
  }
  auto end = url.find_first_of("/?#");
  auto hp = ParseHostPort(url.substr(0, end), a.tls ? "443" : "80");
  if (!hp) return Fail(hostPortError(hp.error()));
  a.host = std::move(hp->host);
  a.port = std::move(hp->port);

  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  // The fragment goes first, so a '?' inside it does not start a query. For "?v=9#top" this leaves
  // "?v=9"; the path becomes "/" and the target "/?v=9&encoding=json".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string query(q == std::string_view::npos ? "" : rest.substr(q + 1));
  if (path.empty()) path = "/";
  auto add = [&query](std::string_view param) {
    if (!query.empty()) query += '&';
    query += param;
  };
  if (!hasParam(query, "v")) add("v=10");
  if (!hasParam(query, "encoding")) add("encoding=json");
  a.target = path + "?" + query;
  return a;
}

}  // namespace teambridge::platform::discord::gateway_detail
