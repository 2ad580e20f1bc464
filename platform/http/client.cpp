#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>

#include "platform/http/header.hpp"

namespace teambridge::platform::http {

namespace {

// Used when a service client sets none of its own.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// A reply larger than this is refused rather than held in memory.
constexpr size_t kMaxBody = 32u << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void setHeader(Headers& hs, std::string name, std::string value) {
  for (auto& [n, v] : hs) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  hs.emplace_back(std::move(name), std::move(value));
}

// When the caller names no content type, one is chosen from the body's first bytes, so that a
// body is never labelled as a form by default.
std::string sniffContentType(std::string_view body) {
  auto s = body;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (s.starts_with("{") || s.starts_with("[")) return "application/json";
  return "text/plain; charset=utf-8";
}

struct Transfer {
  Response* resp = nullptr;
  const std::stop_token* stop = nullptr;
  bool oversize = false;
  MaybeError badHeader;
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->stop != nullptr && t->stop->stop_requested()) ? 1 : 0;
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
    if (iequals(n, name)) return v;
  }
  return {};
}

ContentKind Response::Kind() const {
  std::string ct = lower(Header("Content-Type"));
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

// --- Handle pool: easy handles kept for reuse, with the connections they hold. ---
//
// Each easy handle keeps its own connections (libcurl does not support one connection cache shared
// by threads that transfer at once), so a handle given up is a connection closed. Enough handles
// are kept for the bursts of a busy bot, the most recently used first, and one left unused for a
// minute is let go. Name lookups and TLS sessions are shared, so a new handle needs neither a
// lookup nor a full handshake.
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
    for (const auto& i : idle_) curl_easy_cleanup(i.handle);
    if (share_ != nullptr) curl_share_cleanup(share_);  // after every handle using it
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  CURL* Acquire() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        h = idle_.back().handle;
        idle_.pop_back();
      }
    }
    if (h != nullptr)
      curl_easy_reset(h);  // options only; live connections stay
    else
      h = curl_easy_init();
    if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  void Release(CURL* h) {
    const auto now = std::chrono::steady_clock::now();
    CURL* drop = nullptr;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back({h, now});
        h = nullptr;
      }
      if (!idle_.empty() && now - idle_.front().since > kIdleFor) {
        drop = idle_.front().handle;
        idle_.pop_front();
      }
    }
    if (h != nullptr) curl_easy_cleanup(h);
    if (drop != nullptr) curl_easy_cleanup(drop);
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleFor{60};

  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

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

}  // namespace

struct Client::Impl {
  std::string baseURL;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  Headers headers;
  Auth auth;
  AfterResponse hook;

  mutable HandlePool handles;

  CURL* acquire() const { return handles.Acquire(); }
  void release(CURL* h) const { handles.Release(h); }

  Result perform(const Request& req) const;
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

Result Client::Impl::perform(const Request& req) const {
  Result out;
  Response& resp = out.response;

  std::string url = baseURL.empty() ? req.path : baseURL + req.path;
  if (!(url.starts_with("http://") || url.starts_with("https://"))) {
    out.error = Error("request address is not an http(s) address", ErrorKind::kOther);
    return out;
  }
  if (req.method.empty() || hasLineBreak(req.method) || req.method.find(' ') != std::string::npos) {
    out.error = Error("invalid request method", ErrorKind::kOther);
    return out;
  }

  Headers hs = headers;
  for (const auto& [n, v] : req.headers) setHeader(hs, n, v);
  const Auth& a = req.auth ? *req.auth : auth;
  if (a.type == Auth::Type::kBasic) {
    setHeader(hs, "Authorization", "Basic " + Base64(a.user + ":" + a.pass));
  } else if (a.type == Auth::Type::kBearer) {
    setHeader(hs, "Authorization", "Bearer " + a.token);
  }
  if (req.body) {
    bool hasType = std::any_of(hs.begin(), hs.end(),
                               [](const auto& h) { return iequals(h.first, "Content-Type"); });
    if (!hasType) setHeader(hs, "Content-Type", sniffContentType(*req.body));
  }
  // Waiting for "100 Continue" only costs a round trip; the services answer without it.
  setHeader(hs, "Expect", "");

  curl_slist* list = nullptr;
  for (const auto& [n, v] : hs) {
    if (n.empty() || hasLineBreak(n) || hasLineBreak(v) || n.find(':') != std::string::npos) {
      curl_slist_free_all(list);
      // The value may be a credential: only the name is shown.
      out.error = Error(fmt::format("invalid request header {}", hasLineBreak(n) ? "" : n),
                        ErrorKind::kOther);
      return out;
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? n + ";" : n + ": " + v;
    if (iequals(n, "Expect") && v.empty()) line = "Expect:";
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      out.error = Error("out of memory", ErrorKind::kTransport);
      return out;
    }
    list = next;
  }

  CURL* h = acquire();
  if (h == nullptr) {
    curl_slist_free_all(list);
    out.error = Error("unable to start a transfer", ErrorKind::kTransport);
    return out;
  }

  Transfer t{&resp, &req.stop, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto to = req.timeout.value_or(timeout);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(to.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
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

  CURLcode rc = CURLE_OK;
  if (!req.stop.stop_requested()) {
    rc = curl_easy_perform(h);
  } else {
    rc = CURLE_ABORTED_BY_CALLBACK;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
  }
  release(h);

  if (rc != CURLE_OK) {
    if (t.oversize) {
      out.error = Error("reply body too large", ErrorKind::kTransport, resp.status);
    } else if (t.badHeader) {
      out.error = std::move(t.badHeader);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      out.error = Error("request cancelled", ErrorKind::kCancelled, resp.status);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      out.error = Error(transportText(rc, errbuf, url), ErrorKind::kTimeout, resp.status);
    } else {
      out.error = Error(transportText(rc, errbuf, url), ErrorKind::kTransport, resp.status);
    }
    return out;
  }

  const int st = resp.status;
  const Decoder* dec = nullptr;
  if (st >= 200 && st <= 299 && st != 204 && req.success) dec = &req.success;
  if (st >= 400 && req.error) dec = &req.error;
  if (dec != nullptr) {
    try {
      if (auto err = (*dec)(resp)) {
        out.error = std::move(err);
        out.error->kind = ErrorKind::kDecode;
        out.error->status = st;
      }
    } catch (const std::exception& e) {
      out.error = Error(e.what(), ErrorKind::kDecode, st);
    } catch (...) {
      out.error = Error("unable to decode the reply", ErrorKind::kDecode, st);
    }
  }
  return out;
}

Result Client::Do(const Request& req) const {
  Result out;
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
  return out;
}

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
