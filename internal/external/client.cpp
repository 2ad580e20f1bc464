#include "internal/external/client.hpp"

#include <fmt/format.h>

namespace teambridge::external {

void ResponsePolicy(const platform::http::Response& r, MaybeError& err) {
  if (err) {
    const ErrorKind kind = err->kind;
    if (r.body.empty()) {
      err = Error("bad request", kind, r.status);
    } else {
      err = Error(fmt::format("{}\nraw content:\n{}", err->message, r.body), kind, r.status);
    }
    return;
  }
  if (r.status >= 200 && r.status <= 299) return;
  if (r.body.empty()) {
    err = Error("bad response", ErrorKind::kStatus, r.status);
  } else {
    err =
        Error(fmt::format("bad response, raw content:\n{}", r.body), ErrorKind::kStatus, r.status);
  }
}

std::shared_ptr<CommonClient> NewClient() {
  auto c = std::make_shared<CommonClient>();
  c->Client = std::make_shared<platform::http::Client>();
  c->Client->SetAfterResponse(ResponsePolicy);
  return c;
}

std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && s != "." && s != "..");
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace teambridge::external
