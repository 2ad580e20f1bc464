#include "platform/discord/proxy.hpp"

#include <cctype>
#include <string>

#include "platform/core/text.hpp"
#include "platform/http/client.hpp"

namespace teambridge::platform::discord {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::expected<std::string, Error> percentDecode(std::string_view s) {
  auto out = PercentDecode(s, BadEscape::kFail);
  if (!out) return Fail(Error("the proxy address has a bad percent escape in its user part"));
  return std::move(*out);
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535;
}

}  // namespace

std::string Proxy::Where() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::expected<Proxy, Error> ParseProxy(std::string_view url) {
  url = trim(url);
  Proxy p;
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme = lower(url.substr(0, sep));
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
  if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos)
    rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = cred, pass;
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      user = cred.substr(0, colon);
      pass = cred.substr(colon + 1);
    }
    auto u = percentDecode(user);
    if (!u) return Fail(u.error());
    auto pw = percentDecode(pass);
    if (!pw) return Fail(pw.error());
    p.user = std::move(*u);
    p.password = std::move(*pw);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return Fail(Error("the proxy address has a bad IPv6 host"));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Error("the proxy address has a bad IPv6 host"));
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Fail(Error("the proxy address names no host"));
  p.host = std::string(host);
  if (port.empty()) port = "1080";  // curl's default for every kind
  if (!validPort(port)) return Fail(Errorf("the proxy address {} has a bad port", p.host));
  p.port = std::string(port);
  return p;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string h = lower(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    std::string e = lower(item);
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::expected<std::optional<Proxy>, Error> ChooseProxy(const ProxySettings& s, bool tls,
                                                       std::string_view host) {
  std::string_view url = tls ? s.httpsProxy : s.httpProxy;
  if (trim(url).empty()) url = s.allProxy;
  if (trim(url).empty()) return std::optional<Proxy>();
  if (NoProxyMatches(s.noProxy, host)) return std::optional<Proxy>();
  auto p = ParseProxy(url);
  if (!p) return Fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

std::string BasicProxyAuthorization(const Proxy& p) {
  return "Basic " + http::Base64(p.user + ":" + p.password);
}

}  // namespace teambridge::platform::discord
