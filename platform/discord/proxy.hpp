// Which proxy, if any, a gateway connection goes through, chosen from the settings of the same
// variables libcurl honours for the REST calls (the configuration reads them), so that both take
// one route: https_proxy/HTTPS_PROXY for wss (http_proxy for plain ws), then all_proxy/ALL_PROXY,
// with no_proxy/NO_PROXY exceptions.
// Supported proxies: http:// (CONNECT, with user and password when given), socks5:// (the proxy
// is given an address resolved here) and socks5h:// (the proxy resolves the name).
//
// Thread safety: plain values and pure functions.
// Failure: a proxy address that cannot be used is an error value whose text never carries the
// user or password.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace teambridge::platform::discord {

struct ProxySettings {
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string httpProxy;   // http_proxy (curl reads no upper-case form of it)
  std::string allProxy;    // all_proxy, else ALL_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
  bool Empty() const {
    return httpsProxy.empty() && httpProxy.empty() && allProxy.empty() && noProxy.empty();
  }
};

struct Proxy {
  enum class Kind { kHttp, kSocks5, kSocks5h };
  Kind kind = Kind::kHttp;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string user;  // percent-decoded; empty: no authentication
  std::string password;

  // "host:port", for log lines and error texts.
  std::string Where() const;
};

// Parses one proxy address; a missing scheme means http://, as in curl.
Result<Proxy> ParseProxy(std::string_view url);

// Whether `host` is exempt by a no_proxy list: "*", or comma-separated names that match the host
// itself or a domain it is under (a leading dot is optional), compared without case.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxy for a connection to `host` over TLS (wss) or not (ws); none for a direct connection.
Result<std::optional<Proxy>> ChooseProxy(const ProxySettings& s, bool tls, std::string_view host);

// The Proxy-Authorization value for an HTTP proxy with a user: "Basic " + base64(user:password).
std::string BasicProxyAuthorization(const Proxy& p);

}  // namespace teambridge::platform::discord
