/*
 * Builds up one Response across calls, one header line per call: a status line resets it, and the
 * field lines that follow add to it. The line is cut up as views into the caller's text, and
 * strings are made only for what is stored, so the buffer can be reused after the call.
 */
#include "platform/http/header.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/core/text.hpp"

namespace teambridge::platform::http {
namespace {

// HTTP/2 status lines carry no reason phrase; the usual one is filled in.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

MaybeError ReadHeaderLine(std::string_view raw, Response& resp) {
  std::string_view line = TrimAsciiSpace(raw);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 422 Unprocessable Entity" gives code "422" and, as only the first blank splits,
    // the whole reason. "HTTP/2 204" has no second blank, so the code is all of the rest and the
    // reason is empty. A line with no blank at all gives an empty code, which the length check
    // refuses.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? "" : TrimAsciiSpace(rest.substr(sp2 + 1));
    // Status codes are three digits, the first one the class; anything longer would not even
    // fit an int.
    if (code.size() != 3 || code[0] == '0') {
      return Error("malformed status line in the reply", ErrorKind::kTransport);
    }
    // The digits are checked while the number is built: 4, then 42, then 422. Nothing in resp is
    // written before this loop has passed.
    int c = 0;
    for (char ch : code) {
      if (ch < '0' || ch > '9') {
        return Error("malformed status line in the reply", ErrorKind::kTransport);
      }
      c = c * 10 + (ch - '0');
    }
    // A new status line (after 100 Continue, say) starts the reply afresh.
    resp.headers.clear();
    if (reason.empty()) reason = reasonPhrase(c);
    resp.status = c;
    // A code outside the table that came without a reason, such as 299, gives the bare text "299".
    resp.statusText = reason.empty() ? std::string(code) : fmt::format("{} {}", code, reason);
    return std::nullopt;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over here without an error.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value. A repeated name
  // becomes a further entry in order of arrival.
  resp.headers.emplace_back(std::string(TrimAsciiSpace(line.substr(0, colon))),
                            std::string(TrimAsciiSpace(line.substr(colon + 1))));
  return std::nullopt;
}

}  // namespace teambridge::platform::http
