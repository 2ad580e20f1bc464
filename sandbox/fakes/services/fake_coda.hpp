// A fake Coda API for the automation webhook: bearer check, the document and rule ids, and
// Coda's 202 {"requestId": "mutate:..."} and error bodies (reference/services/coda).
//
// Thread safety: every method may be called from any thread while requests are served.
// Failure: faults are switched on by the test; unknown routes answer Coda's 404 body.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::fakes {

class FakeCoda {
 public:
  // Accepts only "Authorization: Bearer <token>" on the webhook of `docID` and `ruleID`.
  FakeCoda(std::string token, std::string docID, std::string ruleID);

  std::string BaseURL() const;  // "http://127.0.0.1:PORT/apis/v1", for CODA_API_URL

  std::vector<nlohmann::json> Payloads() const;  // accepted bodies, in order
  // Faults: the requestId of the next accepted calls (for instance "abc", without ":"); an
  // empty text leaves the key out of the reply.
  void SetRequestID(std::optional<std::string> id);
  // Slowness: accepted calls are answered only after this long (recorded at once).
  void SetDelay(std::chrono::milliseconds d);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  HttpServer& Server() { return server_; }

 private:
  Reply handle(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::string token_, docID_, ruleID_;
  std::vector<nlohmann::json> payloads_;
  std::optional<std::string> requestID_;
  int counter_ = 0;
  std::chrono::milliseconds delay_{0};
  HttpServer server_;  // last: stopped before the state it reads goes away
};

}  // namespace teambridge::fakes
