#include "internal/external/client.hpp"

#include <fmt/format.h>

#include "platform/core/text.hpp"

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
  // "." and ".." are made of dots only; encoded, they name no directory.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return platform::PercentEncode(s);
}

}  // namespace teambridge::external
