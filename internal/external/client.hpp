// The shared wrapper of every outside-service client: one HTTP client with the response policy
// installed, so that each service client tests a single error value whose text shows what the
// service answered.
#pragma once

#include <memory>
#include <string>

#include "platform/http/client.hpp"

namespace teambridge::external {

// Thread safety: safe for concurrent use once its service client has configured it.
// Failure: requests never throw; the policy turns every failure into an error value.
struct CommonClient {
  std::shared_ptr<platform::http::Client> Client;
};

// A client with only the response policy set: no base address, headers or authentication.
std::shared_ptr<CommonClient> NewClient();

// The policy, on the HTTP client's classified error: a failure without a usable reply becomes
// "<error>\nraw content:\n<body>" or "bad request"; a refusal (a status outside 200..299) becomes
// "bad response, raw content:\n<body>" or "bad response". The kind and status stay.
void ResponsePolicy(const platform::http::Response& r, MaybeError& err);

// Percent-encodes one path segment, so that a name cannot add segments, a query or "..".
std::string PathSegment(std::string_view s);

}  // namespace teambridge::external
