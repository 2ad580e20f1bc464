#include "internal/external/client.hpp"

#include <fmt/format.h>

#include "platform/core/text.hpp"

namespace teambridge::external {

void ResponsePolicy(const platform::http::Response& r, MaybeError& err) {
  if (!err) return;
  if (!err->Refused()) {
    // No usable reply: no connection, a time-out, or a body that did not decode.
    err =
        Reworded(*err, r.body.empty() ? std::string("bad request")
                                      : fmt::format("{}\nraw content:\n{}", err->message, r.body));
    return;
  }
  err = Reworded(*err, r.body.empty() ? std::string("bad response")
                                      : fmt::format("bad response, raw content:\n{}", r.body));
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
