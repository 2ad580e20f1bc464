#include "platform/telegram/bot.hpp"

#include <algorithm>
#include <limits>

#include "platform/core/fence.hpp"
#include "platform/core/json_reader.hpp"
#include "platform/core/text.hpp"

namespace teambridge::platform::telegram {
namespace {

using nlohmann::json;

// Telegram's descriptions are one short sentence; a longer text is not theirs.
constexpr std::size_t kMaxDescription = 512;

// Flood control's wait from the envelope's parameters; none when it names none.
std::optional<std::chrono::milliseconds> envelopeRetryAfter(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto p = body.find("parameters");
  if (p == body.end() || !p->is_object()) return std::nullopt;
  auto ra = p->find("retry_after");
  if (ra == p->end() || !ra->is_number_integer()) return std::nullopt;
  // An unsigned value beyond int64 would read as negative: it is only very long.
  if (ra->is_number_unsigned() && ra->get<uint64_t>() > uint64_t{24 * 3600}) {
    return std::chrono::seconds(24 * 3600);
  }
  auto v = ra->get<int64_t>();
  if (v <= 0) return std::nullopt;
  return std::chrono::seconds(std::min<int64_t>(v, 24 * 3600));
}

// The id of an update that could not be read as a whole, so the offset can still move past it.
std::optional<int64_t> readUpdateId(const json& item) {
  JsonReader r(item, "update", "", {});
  int64_t id = 0;
  r.integer("update_id", id, true);
  if (!r.ok()) return std::nullopt;
  return id;
}

}  // namespace

// Tokens are "<digits>:<letters, digits, - and _>"; anything else is escaped so that a stray
// character cannot change the path.
Bot::Bot(std::string tok, std::string baseURL, std::chrono::milliseconds t)
    : token(std::move(tok)), path("/bot" + PercentEncode(token, ":") + "/"), timeout(t) {
  client.SetBaseURL(std::move(baseURL));
  client.SetTimeout(t);
  client.SetService("telegram");
  client.SetHeader("Content-Type", "application/json");
}

Result<json> Bot::Post(const std::string& method, std::string body,
                                         http::Headers headers, std::stop_token stop) const {
  return post(method, std::move(body), std::move(headers), timeout, std::move(stop));
}

Result<json> Bot::call(const std::string& method, const json& params,
                                         std::chrono::milliseconds to, std::stop_token stop) const {
  return post(method, params.dump(-1, ' ', false, json::error_handler_t::replace), {}, to,
              std::move(stop));
}

Result<json> Bot::post(const std::string& method, std::string text,
                                         http::Headers headers, std::chrono::milliseconds to,
                                         std::stop_token stop) const {
  http::Request req;
  req.method = "POST";
  req.path = path + method;
  req.operation = method;
  req.headers = std::move(headers);
  req.body = std::move(text);
  req.timeout = to;
  req.stop = std::move(stop);
  // Checked last thing before the request leaves: a replica that may not act sends nothing.
  if (!Fence::Process().Open()) return Fail(NotActive("telegram " + method));
  http::Outcome res = client.Do(req);
  const http::Response& r = res.response;

  if (res.error && !res.error->Refused()) {
    return Fail(Error(Redact(fmt::format("telegram {}: {}", method, res.error->message), token),
                      res.error->kind, r.status));
  }

  json body = json::parse(r.body, nullptr, false);
  if (!res.error && body.is_object()) {
    auto ok = body.find("ok");
    if (ok != body.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = body.find("result");
      if (result == body.end()) {
        return Fail(Error(fmt::format("telegram {}: reply without a result", method),
                          ErrorKind::kDecode, r.status));
      }
      return std::move(*result);
    }
  }

  // A refusal: Telegram's own description where the body is its envelope, else the status line
  // (a proxy in front of the server answers with HTML pages). A 2xx that is no "ok" envelope is
  // a reply that cannot be read.
  std::string desc;
  int code = r.status;
  if (body.is_object()) {
    auto d = body.find("description");
    if (d != body.end() && d->is_string()) desc = d->get<std::string>();
    auto c = body.find("error_code");
    if (c != body.end() && c->is_number_integer()) {
      auto v = c->get<int64_t>();
      if (v >= 100 && v <= 599) code = static_cast<int>(v);
    }
  }
  if (desc.empty()) desc = r.statusText.empty() ? fmt::format("status {}", r.status) : r.statusText;
  if (desc.size() > kMaxDescription) desc.resize(kMaxDescription);
  const ErrorKind kind = res.error ? res.error->kind : ErrorKind::kDecode;
  const auto wait = envelopeRetryAfter(body).value_or(res.error ? res.error->retryAfter
                                                                : std::chrono::milliseconds(0));
  return Fail(Error(Redact(fmt::format("telegram {}: {}", method, desc), token), kind, code, wait));
}

Result<User> Bot::GetMe(std::stop_token stop) const {
  auto res = call("getMe", json::object(), timeout, std::move(stop));
  if (!res) return Fail(res.error());
  auto u = ParseUser(*res);
  if (!u) return Fail(Wrapf(u.error(), "telegram getMe: {}"));
  return u;
}

MaybeError Bot::DeleteWebhook(std::stop_token stop) const {
  auto res = call("deleteWebhook", json::object(), timeout, std::move(stop));
  if (!res) return res.error();
  return std::nullopt;
}

Result<UpdateBatch> Bot::GetUpdates(int64_t offset, int timeoutSeconds, int limit,
                                    std::chrono::milliseconds httpTimeout,
                                    std::stop_token stop) const {
  json params = {{"offset", offset}, {"limit", limit}, {"timeout", timeoutSeconds}};
  auto res = call("getUpdates", params, httpTimeout, std::move(stop));
  if (!res) return Fail(res.error());
  if (!res->is_array()) {
    return Fail(Error("telegram getUpdates: result is not a list", ErrorKind::kDecode, 200));
  }
  UpdateBatch batch;
  std::optional<int64_t> highest;
  for (const json& item : *res) {
    auto u = ParseUpdate(item);
    std::optional<int64_t> id;
    if (u) {
      id = u->updateId;
      batch.updates.push_back(std::move(*u));
    } else {
      id = readUpdateId(item);
      batch.malformed.push_back(u.error());
      batch.malformedIds.push_back(id);
    }
    if (id && (!highest || *id > *highest)) highest = id;
  }
  if (highest && *highest < std::numeric_limits<int64_t>::max()) batch.nextOffset = *highest + 1;
  return batch;
}

std::string SendMessageBody(const SendMessageParams& p) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  std::visit([&body](const auto& id) { body["chat_id"] = id; }, p.chatId);
  body["text"] = p.text;
  if (p.silent) body["disable_notification"] = true;
  if (!p.parseMode.empty()) body["parse_mode"] = p.parseMode;
  // Both spellings unless asked otherwise: servers before Bot API 7.0 know only the first, and
  // newer ones prefer the second when both are given.
  if (p.disablePreview) {
    body["disable_web_page_preview"] = true;
    if (!p.olderKeysOnly) body["link_preview_options"] = {{"is_disabled", true}};
  }
  if (p.replyTo) {
    body["reply_to_message_id"] = *p.replyTo;
    if (!p.olderKeysOnly) body["reply_parameters"] = {{"message_id", *p.replyTo}};
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

MaybeError Bot::SendMessage(const SendMessageParams& p, std::stop_token stop) const {
  auto res = post("sendMessage", SendMessageBody(p), {}, timeout, std::move(stop));
  if (!res) return res.error();
  return std::nullopt;
}

}  // namespace teambridge::platform::telegram
