// The Coda client: sends a project's record to an automation webhook of one Coda document.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/external/client.hpp"

namespace teambridge::external {

inline constexpr std::chrono::milliseconds kCodaTimeout{15000};

// Coda's answer to an accepted webhook call: a mutate id, which contains ":".
struct CodaWebhookResponse {
  std::string ReqID;  // "requestId"
};
// Reads "requestId" when present; a value that is not a string is an error (nlohmann throws).
void from_json(const nlohmann::json& j, CodaWebhookResponse& r);

// Thread safety: safe for concurrent use; holds no mutable state.
// Failure: an error value for any call without a usable request id; never throws.
class Coda : public adapters::ICoda {
 public:
  // `baseURL` empty: the configured Coda API (`conf.APIURL`), else its public address.
  Coda(domain::CodaConfig conf, std::chrono::milliseconds timeout, std::string baseURL = {});

  Result<std::string> CreateApp(const domain::CodaApplication& app) override;

 private:
  std::shared_ptr<external::CommonClient> CommonClient;
  const domain::CodaConfig Config;
};

std::shared_ptr<Coda> NewCoda(domain::CodaConfig conf,
                              std::chrono::milliseconds timeout = kCodaTimeout);

}  // namespace teambridge::external
