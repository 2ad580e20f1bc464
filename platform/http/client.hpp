// A small HTTP client over libcurl with what the service clients need: a base address, a
// time-out, default headers, basic or bearer authentication with a per-request override, any
// method name, raw or JSON bodies, decoding of the success and the error reply into records, and
// an after-response hook where a response policy runs.
//
// Every exchange is classified here, once: the Outcome's error is empty only for a reply in
// 200..299 that decoded; otherwise its kind says what happened (kTransport, kTimeout, kCancelled,
// kDecode, or the status class: kRateLimited with the Retry-After wait, kClientError,
// kServerError). Callers decide from the kind and read the response for what the peer said.
//
// Thread safety: a Client is configured once, then `Do` may be called from any number of threads
// at once. Connections are kept alive and reused. TLS is verified with the system CA store and the
// standard proxy variables (http_proxy, https_proxy, no_proxy) are honoured.
// Failure: `Do` never throws; every failure is an Error value whose text never carries the
// request URL (a token may be part of its path).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::platform::http {

// Ordered list of header lines; names are compared without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ContentKind { kJson, kXml, kOther };

struct Response {
  int status = 0;          // 0 when no reply arrived
  std::string statusText;  // "422 Unprocessable Entity"; empty when no reply arrived
  Headers headers;
  std::string body;

  // First header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
  // JSON when the content type names JSON, XML when it names XML, else kOther.
  ContentKind Kind() const;
};

// Fills a caller's record from a reply; returns the decoding error, if any.
using Decoder = std::function<MaybeError(const Response&)>;

struct Auth {
  enum class Type { kNone, kBasic, kBearer };
  Type type = Type::kNone;
  std::string user;
  std::string pass;
  std::string token;

  static Auth None() { return {}; }
  static Auth Basic(std::string u, std::string p) {
    return Auth{Type::kBasic, std::move(u), std::move(p), {}};
  }
  static Auth Bearer(std::string t) { return Auth{Type::kBearer, {}, {}, std::move(t)}; }
};

struct Request {
  std::string method = "GET";  // any method name: GET, POST, PUT, PATCH, DELETE, MKCOL, PROPFIND
  // Appended to the client's base address; with no base address, a full http(s) URL.
  std::string path;
  Headers headers;                  // added to the client's defaults; same name replaces
  std::optional<std::string> body;  // sent as is; no body when empty optional
  std::optional<Auth> auth;         // replaces the client's default authentication
  Decoder success;                  // run on 200..299 except 204
  Decoder error;                    // run on >= 400; a failure to decode is the error (kDecode)
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's time-out
  std::stop_token stop;  // a stop request aborts the transfer (kCancelled)
  // The operation's name in the outbound metrics ("create_repo"); empty: the method. A fixed
  // name from code, never a path (it would carry ids and names).
  std::string operation;
};

// What came back: the reply (status 0 when none arrived) and the classified failure, if any, as
// left by the after-response hook. A refused request has both: the error and the peer's reply.
struct Outcome {
  Response response;
  MaybeError error;
};

// Runs after every request, once the reply or the failure is known; may replace the error.
using AfterResponse = std::function<void(const Response&, MaybeError& error)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Configuration; call before the first request.
  void SetBaseURL(std::string url);  // trailing "/" characters are stripped
  void SetTimeout(std::chrono::milliseconds t);
  void SetHeader(std::string name, std::string value);
  void SetBasicAuth(std::string user, std::string pass);
  void SetBearerAuth(std::string token);
  void SetAfterResponse(AfterResponse hook);
  // Counts every request in the outbound metrics under this service name ("github"), by
  // operation and outcome, with its latency. Empty (the default): not counted.
  void SetService(std::string name);

  const std::string& BaseURL() const;

  Outcome Do(const Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The User-Agent every request carries: "teambridge/<version>".
std::string UserAgent();

// Standard base64 with padding, as Basic authentication writes user and password.
std::string Base64(std::string_view in);

// Decoders into records with nlohmann `from_json`; `AutoInto` reads XML (through an ADL
// `FromXml(const pugi::xml_document&, T&)`) when the reply names XML, else JSON.
template <class T>
Decoder JsonInto(T& out) {
  return [&out](const Response& r) -> MaybeError {
    try {
      nlohmann::json::parse(r.body).get_to(out);
      return std::nullopt;
    } catch (const std::exception& e) {
      return Error(e.what(), ErrorKind::kDecode);
    }
  };
}

MaybeError ParseXml(const Response& r, pugi::xml_document& doc);

template <class T>
Decoder AutoInto(T& out) {
  return [&out](const Response& r) -> MaybeError {
    if (r.Kind() == ContentKind::kXml) {
      pugi::xml_document doc;
      if (auto err = ParseXml(r, doc)) return err;
      // A record without an XML reader takes a well-formed reply as read, nothing filled.
      if constexpr (requires { FromXml(doc, out); }) return FromXml(doc, out);
      return std::nullopt;
    }
    return JsonInto(out)(r);
  };
}

}  // namespace teambridge::platform::http
