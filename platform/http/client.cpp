#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <mutex>

#include "platform/core/text.hpp"
#include "platform/http/header.hpp"
#include "platform/metrics/metrics.hpp"

namespace teambridge::platform::http {

namespace {

// Used when a service client sets none of its own.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// A reply larger than this is refused rather than held in memory.
constexpr size_t kMaxBody = 32u << 20;
// A peer that asks for a longer wait is only asking for a very long one.
constexpr std::chrono::seconds kMaxRetryAfter{24 * 3600};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void setHeader(Headers& hs, std::string name, std::string value) {
  for (auto& [n, v] : hs) {
    if (EqualFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  hs.emplace_back(std::move(name), std::move(value));
}

// When the caller names no content type, one is chosen from the body's first bytes, so that a
// body is never labelled as a form by default.
std::string sniffContentType(std::string_view body) {
  const std::string_view s = TrimAsciiSpace(body);
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (s.starts_with("{") || s.starts_with("[")) return "application/json";
  return "text/plain; charset=utf-8";
}

struct Transfer {
  Response* resp = nullptr;
  bool oversize = false;
  MaybeError badHeader;
};

// How a transfer ended: the easy handle's result, or the multi handle's failure.
struct Ended {
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool ok() const { return rc == CURLE_OK && mc == CURLM_OK; }
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->resp->body.size() + len > kMaxBody) {
    t->oversize = true;
    return 0;  // aborts the transfer
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (auto err = ReadHeaderLine(std::string_view(data, len), *t->resp)) {
    t->badHeader = std::move(err);
    return 0;  // aborts the transfer
  }
  return len;
}

// curl's own message may name host and port, which is fine, but a path or a query may carry a
// token, so a message that shows either is replaced by the code's generic text.
std::string transportText(CURLcode code, const char* errbuf, const std::string& url) {
  std::string msg = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf)
                                                           : std::string(curl_easy_strerror(code));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view pathPart = slash == std::string_view::npos ? "" : rest.substr(slash);
  const bool leaks = msg.find(url) != std::string::npos ||
                     (pathPart.size() > 1 && msg.find(pathPart) != std::string::npos);
  if (leaks) msg = curl_easy_strerror(code);
  return msg;
}

}  // namespace

std::string UserAgent() { return "teambridge/" TEAMBRIDGE_VERSION; }

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

ContentKind Response::Kind() const {
  std::string ct = AsciiLower(Header("Content-Type"));
  auto semi = ct.find(';');
  std::string media = ct.substr(0, semi);
  if (media.find("json") != std::string::npos) return ContentKind::kJson;
  if (media.find("xml") != std::string::npos) return ContentKind::kXml;
  return ContentKind::kOther;
}

MaybeError ParseXml(const Response& r, pugi::xml_document& doc) {
  auto res = doc.load_buffer(r.body.data(), r.body.size());
  if (!res) return Error(fmt::format("xml: {}", res.description()), ErrorKind::kDecode);
  return std::nullopt;
}

namespace {

// A request's header lines as curl takes them, freed with the holder.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The request's full header set: the client's defaults, the request's own, authentication, a
// content type for a body that names none, and no "Expect".
Headers requestHeaders(const Headers& defaults, const Auth& defaultAuth, const Request& req) {
  Headers hs = defaults;
  for (const auto& [n, v] : req.headers) setHeader(hs, n, v);
  const Auth& a = req.auth ? *req.auth : defaultAuth;
  if (a.type == Auth::Type::kBasic) {
    setHeader(hs, "Authorization", "Basic " + Base64(a.user + ":" + a.pass));
  } else if (a.type == Auth::Type::kBearer) {
    setHeader(hs, "Authorization", "Bearer " + a.token);
  }
  if (req.body) {
    bool hasType = std::any_of(hs.begin(), hs.end(),
                               [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
    if (!hasType) setHeader(hs, "Content-Type", sniffContentType(*req.body));
  }
  // Waiting for "100 Continue" only costs a round trip; the services answer without it.
  setHeader(hs, "Expect", "");
  return hs;
}

Result<HeaderList> headerList(const Headers& hs) {
  HeaderList list;
  for (const auto& [n, v] : hs) {
    if (n.empty() || hasLineBreak(n) || hasLineBreak(v) || n.find(':') != std::string::npos) {
      // The value may be a credential: only the name is shown.
      return Fail(Error(fmt::format("invalid request header {}", hasLineBreak(n) ? "" : n),
                        ErrorKind::kOther));
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? n + ";" : n + ": " + v;
    if (EqualFold(n, "Expect") && v.empty()) line = "Expect:";
    if (!list.Append(line)) return Fail(Error("out of memory", ErrorKind::kTransport));
  }
  return list;
}

MaybeError checkTarget(const std::string& url, const std::string& method) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) {
    return Error("request address is not an http(s) address", ErrorKind::kOther);
  }
  if (method.empty() || hasLineBreak(method) || method.find(' ') != std::string::npos) {
    return Error("invalid request method", ErrorKind::kOther);
  }
  return std::nullopt;
}

void setMethodAndBody(CURL* h, const Request& req) {
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // These carry "Content-Length: 0" when bodiless, as servers expect.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  if (req.method != "POST" || !req.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void setTransfer(CURL* h, const std::string& url, const HeaderList& list,
                 std::chrono::milliseconds timeout, char* errbuf, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
}

// A transfer that ended without a whole reply.
Error transferError(Ended end, const Transfer& t, const char* errbuf, const std::string& url,
                    int status) {
  if (t.oversize) return Error("reply body too large", ErrorKind::kTransport, status);
  if (t.badHeader) return *t.badHeader;
  if (end.mc != CURLM_OK) return Error(curl_multi_strerror(end.mc), ErrorKind::kTransport, status);
  const CURLcode rc = end.rc;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Error("request cancelled", ErrorKind::kCancelled, status);
  }
  const ErrorKind kind =
      rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kTransport;
  return Error(transportText(rc, errbuf, url), kind, status);
}

// The record registered for this status, filled from the body; its failure is the error.
MaybeError decodeReply(const Request& req, const Response& resp) {
  const int st = resp.status;
  const Decoder* dec = nullptr;
  if (st >= 200 && st <= 299 && st != 204 && req.success) dec = &req.success;
  if (st >= 400 && req.error) dec = &req.error;
  if (dec == nullptr) return std::nullopt;
  try {
    if (auto err = (*dec)(resp)) return Error(std::move(err->message), ErrorKind::kDecode, st);
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::kDecode, st);
  } catch (...) {
    return Error("unable to decode the reply", ErrorKind::kDecode, st);
  }
}

// Delay-seconds of a Retry-After header, capped at a day; 0 when absent or a date.
std::chrono::milliseconds retryAfter(const Response& resp) {
  const std::string h = resp.Header("Retry-After");
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
  if (ec != std::errc() || ptr != h.data() + h.size() || v <= 0) return {};
  return std::chrono::seconds(std::min<int64_t>(v, kMaxRetryAfter.count()));
}

// The one place a status is judged: outside 200..299 is a refusal of the status's class.
MaybeError classify(const Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return std::nullopt;
  std::string text =
      "HTTP " + (resp.statusText.empty() ? std::to_string(resp.status) : resp.statusText);
  return Error(std::move(text), KindOfStatus(resp.status), resp.status, retryAfter(resp));
}

// --- Handle pool: easy handles kept for reuse, with the connections they hold. ---
//
// Each easy handle is driven by a multi handle of its own, whose connection cache holds the
// handle's connections (libcurl does not support one connection cache shared by threads that
// transfer at once), so a pair given up is a connection closed. Enough pairs are kept for the
// bursts of a busy bot, the most recently used first, and one left unused for a minute is let
// go. Name lookups and TLS sessions are shared, so a new handle needs neither a lookup nor a full
// handshake.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class HandlePool {
 public:
  HandlePool() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~HandlePool() {
    for (const auto& i : idle_) cleanup(i.handles);
    if (share_ != nullptr) curl_share_cleanup(share_);  // after every handle using it
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Both handles, or neither.
  Handles Acquire() {
    Handles h;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        h = idle_.back().handles;
        idle_.pop_back();
      }
    }
    if (h.easy != nullptr) {
      curl_easy_reset(h.easy);  // options only; the live connections are the multi's
    } else {
      h.easy = curl_easy_init();
      h.multi = curl_multi_init();
      if (h.easy == nullptr || h.multi == nullptr) {
        cleanup(h);
        return {};
      }
    }
    if (share_ != nullptr) curl_easy_setopt(h.easy, CURLOPT_SHARE, share_);
    return h;
  }

  void Release(Handles h) {
    const auto now = std::chrono::steady_clock::now();
    Handles drop;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back({h, now});
        h = {};
      }
      if (!idle_.empty() && now - idle_.front().since > kIdleFor) {
        drop = idle_.front().handles;
        idle_.pop_front();
      }
    }
    cleanup(h);
    cleanup(drop);
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleFor{60};

  struct Idle {
    Handles handles;
    std::chrono::steady_clock::time_point since;
  };

  // The multi first, as libcurl asks: it closes the connections it holds.
  static void cleanup(Handles h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  }

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->sharedMu_[static_cast<size_t>(data)].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->sharedMu_[static_cast<size_t>(data)].unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> sharedMu_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // the most recently used last
};

// --- end of the handle pool ---

// The longest wait in one poll when libcurl asks for none; a stop wakes the poll at once, and
// every transfer has a time-out that libcurl does ask for, so this is only a backstop.
constexpr int kLongestPollMs = 60 * 60 * 1000;

// Runs the easy handle's transfer to its end on its multi handle; CURLE_ABORTED_BY_CALLBACK when
// `stop` came first. libcurl's own blocking call wakes at least once a second; this sleeps as long
// as libcurl asks (its next time-out) and a stop wakes it, so a quiet long poll costs no wake-ups.
Ended runTransfer(const Handles& h, const std::stop_token& stop) {
  if (stop.stop_requested()) return {CURLE_ABORTED_BY_CALLBACK};
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) return {CURLE_OK, mc};
  Ended end{CURLE_ABORTED_BY_CALLBACK};
  {
    std::stop_callback wake(stop, [m = h.multi] { curl_multi_wakeup(m); });
    while (!stop.stop_requested()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
        end = {CURLE_OK, mc};
        break;
      }
      int left = 0;
      if (CURLMsg* msg = curl_multi_info_read(h.multi, &left);
          msg != nullptr && msg->msg == CURLMSG_DONE) {
        end = {msg->data.result};
        break;
      }
      long wait = -1;
      curl_multi_timeout(h.multi, &wait);
      if (wait == 0) continue;
      const int ms = (wait < 0 || wait > kLongestPollMs) ? kLongestPollMs : static_cast<int>(wait);
      if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, ms, nullptr); mc != CURLM_OK) {
        end = {CURLE_OK, mc};
        break;
      }
    }
  }
  // Mid-transfer (a stop), this closes the connection rather than keep it half read.
  curl_multi_remove_handle(h.multi, h.easy);
  return end;
}

// The outcome label: what an operator alerts on, not every kind.
std::string_view outcomeName(const MaybeError& err) {
  if (!err) return "ok";
  switch (err->kind) {
    case ErrorKind::kRateLimited:
      return "rate_limited";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kTransport:
      return "transport";
    case ErrorKind::kCancelled:
      return "cancelled";
    default:
      return err->Refused() ? "refused" : "other";
  }
}

}  // namespace

struct Client::Impl {
  std::string baseURL;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  Headers headers;
  Auth auth;
  AfterResponse hook;
  std::string service;  // the outbound metrics' name; empty: not counted

  mutable HandlePool handles;

  // A handle from the idle list (or a new one), handed back when the holder ends. Handing back
  // unhooks the request's header list and error buffer, which die with the request.
  class Handle {
   public:
    explicit Handle(const Impl& owner) : owner_(owner), h_(owner.handles.Acquire()) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (h_.easy == nullptr) return;
      curl_easy_setopt(h_.easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h_.easy, CURLOPT_ERRORBUFFER, nullptr);
      owner_.handles.Release(h_);
    }
    CURL* get() const { return h_.easy; }
    const Handles& both() const { return h_; }

   private:
    const Impl& owner_;
    Handles h_;
  };

  Outcome perform(const Request& req) const;
};

Client::Client() : impl_(std::make_unique<Impl>()) { globalInit(); }
Client::~Client() = default;

void Client::SetBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  impl_->baseURL = std::move(url);
}
void Client::SetTimeout(std::chrono::milliseconds t) { impl_->timeout = t; }
void Client::SetHeader(std::string name, std::string value) {
  setHeader(impl_->headers, std::move(name), std::move(value));
}
void Client::SetBasicAuth(std::string user, std::string pass) {
  impl_->auth = Auth::Basic(std::move(user), std::move(pass));
}
void Client::SetBearerAuth(std::string token) { impl_->auth = Auth::Bearer(std::move(token)); }
void Client::SetAfterResponse(AfterResponse hook) { impl_->hook = std::move(hook); }
const std::string& Client::BaseURL() const { return impl_->baseURL; }

Outcome Client::Impl::perform(const Request& req) const {
  Outcome out;
  Response& resp = out.response;

  const std::string url = baseURL.empty() ? req.path : baseURL + req.path;
  if (auto err = checkTarget(url, req.method)) {
    out.error = std::move(err);
    return out;
  }
  auto list = headerList(requestHeaders(headers, auth, req));
  if (!list) {
    out.error = std::move(list.error());
    return out;
  }

  Ended end;
  Transfer t{&resp, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  {
    Handle h(*this);
    if (h.get() == nullptr) {
      out.error = Error("unable to start a transfer", ErrorKind::kTransport);
      return out;
    }
    setTransfer(h.get(), url, *list, req.timeout.value_or(timeout), errbuf, t);
    setMethodAndBody(h.get(), req);
    end = runTransfer(h.both(), req.stop);
    if (end.ok()) {
      long code = 0;
      curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
      resp.status = static_cast<int>(code);
    }
  }

  if (!end.ok()) {
    out.error = transferError(end, t, errbuf, url, resp.status);
  } else if (auto err = decodeReply(req, resp)) {
    out.error = std::move(err);
  } else {
    out.error = classify(resp);
  }
  return out;
}

Outcome Client::Do(const Request& req) const {
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  try {
    out = impl_->perform(req);
  } catch (const std::exception& e) {
    out.error = Error(e.what(), ErrorKind::kOther);
  }
  if (impl_->hook) {
    try {
      impl_->hook(out.response, out.error);
    } catch (const std::exception& e) {
      out.error = Error(e.what(), ErrorKind::kOther);
    }
  }
  if (!impl_->service.empty()) {
    metrics::Outbound(impl_->service, req.operation.empty() ? req.method : req.operation,
                      outcomeName(out.error), std::chrono::steady_clock::now() - started);
  }
  return out;
}

void Client::SetService(std::string name) { impl_->service = std::move(name); }

std::string Base64(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace teambridge::platform::http
