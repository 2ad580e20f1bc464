/*
 * Each request passes through one handler that checks token, path, method and JSON in that order,
 * then records the body and answers 202. The recorded bodies and the switchable faults share a
 * mutex with the test's thread.
 */
#include "sandbox/fakes/services/fake_coda.hpp"

#include <fmt/format.h>

#include <mutex>

namespace teambridge::fakes {

namespace {

Reply codaError(int status, const std::string& statusMessage) {
  nlohmann::json b = {
      {"statusCode", status}, {"statusMessage", statusMessage}, {"message", statusMessage}};
  return Reply::Json(status, b.dump());
}

}  // namespace

FakeCoda::FakeCoda(std::string token, std::string docID, std::string ruleID)
    : token_(std::move(token)), docID_(std::move(docID)), ruleID_(std::move(ruleID)) {
  server_.SetHandler([this](const RecordedRequest& r) { return handle(r); });
}

std::string FakeCoda::BaseURL() const { return server_.BaseURL() + "/apis/v1"; }

std::vector<nlohmann::json> FakeCoda::Payloads() const {
  std::lock_guard lock(mu_);
  return payloads_;
}

void FakeCoda::SetRequestID(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  requestID_ = std::move(id);
}

void FakeCoda::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

Reply FakeCoda::handle(const RecordedRequest& r) {
  // An empty configured token refuses every request, even one with a bare "Bearer ".
  if (r.Header("Authorization") != "Bearer " + token_ || token_.empty()) {
    return codaError(401, "Unauthorized");
  }
  const std::string want = "/apis/v1/docs/" + docID_ + "/hooks/automation/" + ruleID_;
  if (r.path != want) return codaError(404, "Not Found");
  if (r.method != "POST") return codaError(405, "Method Not Allowed");
  // With exceptions off, bad JSON gives a discarded value and so a 400, not the server's 500.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return codaError(400, "Bad Request");

  std::lock_guard lock(mu_);
  payloads_.push_back(body);
  // Counts calls with an overridden id too: if the first is overridden, the second still ends in
  // 000000000002.
  ++counter_;
  nlohmann::json reply = nlohmann::json::object();
  if (!requestID_) {
    reply["requestId"] = fmt::format("mutate:9f038510-be42-4d16-bccf-{:012d}", counter_);
  } else if (!requestID_->empty()) {
    reply["requestId"] = *requestID_;
  }
  Reply out = Reply::Json(202, reply.dump());
  // The server does the waiting; sleeping here would hold the mutex and block Payloads.
  out.delay = delay_;
  return out;
}

}  // namespace teambridge::fakes
