/*
 * Posts an application record to one Coda automation hook and takes the request id in the reply as
 * the proof of acceptance. The constructor sets up the shared HTTP client; CreateApp serialises
 * the record, sends it and then looks only at the decoded id, which decides between a result and
 * an error.
 */
#include "internal/external/coda.hpp"

#include <fmt/format.h>

#include "platform/core/endpoint.hpp"

namespace teambridge::external {

namespace http = platform::http;

void from_json(const nlohmann::json& j, CodaWebhookResponse& r) {
  // A JSON reply that is not an object leaves ReqID empty, which CreateApp reports as a missing
  // id.
  if (!j.is_object()) return;
  if (auto it = j.find("requestId"); it != j.end()) it->get_to(r.ReqID);
}

Coda::Coda(domain::CodaConfig c, std::chrono::milliseconds timeout, std::string baseURL)
    : CommonClient(NewClient()), Config(std::move(c)) {
  auto& h = *CommonClient->Client;
  h.SetTimeout(timeout);
  h.SetBearerAuth(Config.Farm);
  // The argument wins, then Config.APIURL, then the built-in address; c is already moved from
  // here, so Config is read.
  if (baseURL.empty()) baseURL = Config.APIURL.empty() ? platform::kCodaAPIURL : Config.APIURL;
  h.SetBaseURL(std::move(baseURL));
  h.SetService("coda");
}

std::shared_ptr<Coda> NewCoda(domain::CodaConfig conf, std::chrono::milliseconds timeout) {
  return std::make_shared<Coda>(std::move(conf), timeout);
}

Result<std::string> Coda::CreateApp(const domain::CodaApplication& app) {
  CodaWebhookResponse out;
  nlohmann::ordered_json body;
  domain::to_json(body, app);

  http::Request req;
  req.method = "POST";
  req.path = fmt::format("/docs/{}/hooks/automation/{}", PathSegment(Config.DocID),
                         PathSegment(Config.RuleID));
  req.operation = "automation";
  req.headers = {{"Content-Type", "application/json"}};
  // Text that is not UTF-8 is sent with replacement characters rather than not at all.
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.auth = http::Auth::Bearer(Config.Develop);
  req.success = http::AutoInto(out);
  // Judged by the decoded reply alone: a refused call simply leaves no request id.
  (void)CommonClient->Client->Do(req);

  if (out.ReqID.empty()) return Fail(Error("coda responded w/o mutate id"));
  // An id "mutate:7" is returned as it is, while "7" ends in the error "unexpected coda response:
  // 7".
  if (out.ReqID.find(':') != std::string::npos) return out.ReqID;
  return Fail(Errorf("unexpected coda response: {}", out.ReqID));
}

}  // namespace teambridge::external
