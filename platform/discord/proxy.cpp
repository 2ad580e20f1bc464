/*
 * Chooses the proxy for a connection and splits its address into parts. ChooseProxy takes the
 * setting for the scheme or falls back to the general one, then asks NoProxyMatches about the
 * host. Only then does ParseProxy read the address, so a malformed one is not reported for an
 * exempt host. Nothing is shared between calls.
 */
#include "platform/discord/proxy.hpp"

#include <string>

#include "platform/core/host_port.hpp"
#include "platform/core/text.hpp"
#include "platform/http/client.hpp"

namespace teambridge::platform::discord {

namespace {

std::expected<std::string, Error> percentDecode(std::string_view s) {
  auto out = PercentDecode(s, BadEscape::kFail);
  // A fixed text, so that nothing of the user or password is repeated.
  if (!out) return Fail(Error("the proxy address has a bad percent escape in its user part"));
  return std::move(*out);
}

const char* hostPortFault(HostPortFault f) {
  switch (f) {
    case HostPortFault::kBadIPv6:
      return "the proxy address has a bad IPv6 host";
    case HostPortFault::kNoHost:
      return "the proxy address names no host";
    case HostPortFault::kBadPort:
      break;
  }
  return "the proxy address has a bad port";
}

}  // namespace

std::string Proxy::Where() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::expected<Proxy, Error> ParseProxy(std::string_view url) {
  url = TrimAsciiSpace(url);
  Proxy p;
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme = AsciiLower(url.substr(0, sep));
    rest = url.substr(sep + 3);
    if (scheme == "http") {
      p.kind = Proxy::Kind::kHttp;
    } else if (scheme == "socks5") {
      p.kind = Proxy::Kind::kSocks5;
    } else if (scheme == "socks5h") {
      p.kind = Proxy::Kind::kSocks5h;
    } else {
      // The scheme alone carries no secret.
      return Fail(
          Errorf("proxy scheme \"{}\" is not supported for the gateway (http, socks5, socks5h)",
                 scheme.size() <= 16 ? scheme : scheme.substr(0, 16)));
    }
  }
  // Cut before the search for '@', so that one in a path is not taken for the end of credentials.
  // A '/' in a password must therefore be percent-encoded.
  if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos)
    rest = rest.substr(0, end);
  // The last '@' ends the credentials and the first ':' splits them: "u:a:b@h:1" gives user "u",
  // password "a:b" and host part "h:1".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = cred, pass;
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      user = cred.substr(0, colon);
      pass = cred.substr(colon + 1);
    }
    // Decoded only after splitting, so an escaped ':' or '@' stays part of its field.
    auto u = percentDecode(user);
    if (!u) return Fail(u.error());
    auto pw = percentDecode(pass);
    if (!pw) return Fail(pw.error());
    p.user = std::move(*u);
    p.password = std::move(*pw);
  }
  auto hp = ParseHostPort(rest, "1080");  // curl's default for every kind
  if (!hp) return Fail(Error(hostPortFault(hp.error())));
  p.host = std::move(hp->host);
  p.port = std::move(hp->port);
  return p;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string h = AsciiLower(host);
  // Brackets are taken off the host only, so an IPv6 entry in the list matches when written
  // without them.
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = TrimAsciiSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    std::string e = AsciiLower(item);
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (h == e) return true;
    // The dot keeps matches on label borders: "example.com" covers "api.example.com" but not
    // "badexample.com". The size test keeps the index from wrapping below zero.
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::expected<std::optional<Proxy>, Error> ChooseProxy(const ProxySettings& s, bool tls,
                                                       std::string_view host) {
  std::string_view url = tls ? s.httpsProxy : s.httpProxy;
  // A setting of only blanks counts as unset.
  if (TrimAsciiSpace(url).empty()) url = s.allProxy;
  if (TrimAsciiSpace(url).empty()) return std::optional<Proxy>();
  if (NoProxyMatches(s.noProxy, host)) return std::optional<Proxy>();
  auto p = ParseProxy(url);
  if (!p) return Fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

std::string BasicProxyAuthorization(const Proxy& p) {
  return "Basic " + http::Base64(p.user + ":" + p.password);
}

}  // namespace teambridge::platform::discord
