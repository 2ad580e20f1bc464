#include "internal/external/client.hpp"

#include <fmt/format.h>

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
