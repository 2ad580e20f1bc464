/*
 * Collects what an operator sees of a running sandbox: the bot's health and key figures, the calls
 * it made to the fakes, and its log. Health and metrics are fetched over loopback on request.
 * Calls arrive through server observers, with tokens masked before they are stored, and are
 * completed when the reply status is known. The log file is read when Note or Json is called, not
 * by a thread of its own. One mutex guards calls and lines, and both lists drop their oldest
 * entries once full.
 */
#include "sandbox/operator.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

namespace teambridge::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using nlohmann::json;

constexpr std::size_t kKeptCalls = 300;
constexpr std::size_t kKeptLines = 500;
constexpr std::size_t kShownCalls = 100;
// Longest line kept; a longer one is cut (the bot's lines are short, a dump would not be).
constexpr std::size_t kMaxLine = 2000;
// Read per look, so a log that grew by gigabytes is caught up on over several looks.
constexpr std::size_t kMaxRead = 1 << 20;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Fetched {
  int status = 0;
  std::string body;
};

// A refused connection, a malformed reply or a body over 4 MiB comes back as status 0 with an
// empty body, which BotHealth takes as no answer.
Fetched fetchLocal(uint16_t port, const char* target) {
  Fetched out;
  try {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::milliseconds(700));
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(4 << 20);
    bhttp::read(s, buf, p);
    out.status = static_cast<int>(p.get().result_int());
    out.body = p.get().body();
  } catch (const std::exception&) {
    out.status = 0;
  }
  return out;
}

// One sample line of the Prometheus text format: the name, the label text, the value.
struct Sample {
  // These are views into the scraped text, so a sample must not outlive it.
  std::string_view name, labels;
  double value = 0;
};

// Splits at the last space, because label values may contain spaces: x{status="429"} 3 gives name
// x, labels status="429" and value 3. Comments, blank lines and lines whose value is not a number
// are skipped.
std::vector<Sample> samples(std::string_view text) {
  std::vector<Sample> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    auto brace = line.find('{');
    auto space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    if (brace != std::string_view::npos && brace < space) {
      auto close = line.find('}', brace);
      if (close == std::string_view::npos) continue;
      s.name = line.substr(0, brace);
      s.labels = line.substr(brace + 1, close - brace - 1);
    } else {
      s.name = line.substr(0, space);
    }
    std::string v(line.substr(space + 1));
    char* end = nullptr;
    s.value = std::strtod(v.c_str(), &end);
    if (end == v.c_str()) continue;
    out.push_back(s);
  }
  return out;
}

std::string labelValue(std::string_view labels, std::string_view key) {
  std::string want = std::string(key) + "=\"";
  auto at = labels.find(want);
  if (at == std::string_view::npos) return {};
  auto from = at + want.size();
  auto to = labels.find('"', from);
  return std::string(labels.substr(from, to - from));
}

json metricsFigures(std::string_view text) {
  double ready = 0, events = 0, rest = 0, rest429 = 0, answers = 0;
  std::vector<std::pair<double, double>> buckets;  // le, cumulative count
  for (const auto& s : samples(text)) {
    if (s.name == "teambridge_discord_gateway_ready") ready = s.value;
    if (s.name == "teambridge_discord_events_total") events += s.value;
    if (s.name == "teambridge_discord_rest_requests_total") {
      rest += s.value;
      if (labelValue(s.labels, "status") == "429") rest429 += s.value;
    }
    if (s.name == "teambridge_discord_first_answer_seconds_count") answers = s.value;
    if (s.name == "teambridge_discord_first_answer_seconds_bucket") {
      std::string le = labelValue(s.labels, "le");
      double bound = le == "+Inf" ? INFINITY : std::strtod(le.c_str(), nullptr);
      buckets.emplace_back(bound, s.value);
    }
  }
  // The p99 as the upper bound of the bucket that holds it; null before the first answer.
  json p99;
  std::sort(buckets.begin(), buckets.end());
  // Bucket counts are cumulative, so the first bound in ascending order that covers 99 percent of
  // the answers is the figure. With 200 answers 198 are needed; counts of 190 at 0.5 and 199 at 1
  // give 1. Infinity is sent as text because JSON has no number for it.
  for (const auto& [le, count] : buckets) {
    if (answers > 0 && count >= 0.99 * answers) {
      p99 = std::isinf(le) ? json("+Inf") : json(le);
      break;
    }
  }
  return {{"ready", ready == 1},
          {"events", static_cast<int64_t>(events)},
          {"first_answer_p99", p99},
          {"answers", static_cast<int64_t>(answers)},
          {"rest_requests", static_cast<int64_t>(rest)},
          {"rest_429", static_cast<int64_t>(rest429)}};
}

// The part of a line that is valid UTF-8 shown as is, any other byte as U+FFFD, so the JSON
// dump of a line never throws.
std::string validUTF8(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted by 5 is 6, so two bytes. A
    // stray continuation byte gives 0. The bounds test keeps the loop below from reading past a
    // sequence cut off at the end.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    }
    if (ok && c >= 0x20 && c != 0x7f) {
      out.append(in.substr(i, n));
      i += n;
    } else if (ok && c == '\t') {
      out += ' ';
      i += 1;
    } else {
      // Control characters land here as well. A broken sequence advances by one byte only, so a
      // valid character right after a bad lead byte is still shown.
      out += "\xEF\xBF\xBD";
      i += ok ? n : 1;
    }
  }
  return out;
}

}  // namespace

// Binding with port 0 makes the kernel pick a port, which getsockname then reads back. Returns 0
// if any step fails.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {
// "YYYY/MM/DD HH:MM:SS ", the logger's prefix.
bool hasTimePrefix(std::string_view line) {
  // Looks at the separators only, not the digits. The size test comes first because it guards the
  // indexing.
  return line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
         line[13] == ':' && line[19] == ' ';
}
}  // namespace

// Returns literals, not views into the parsed object, which is gone on return. In plain text the
// colon must follow the level directly: "error: x" is an error, "errors found" is info.
std::string_view LogLevel(std::string_view line) {
  // The JSON format: one object a line, time first, with its "level" ("warn" for warnings).
  if (line.starts_with("{\"time\":")) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("level") && j["level"].is_string()) {
      const auto& l = j["level"].get_ref<const std::string&>();
      if (l == "warn" || l == "warning") return "warning";
      if (l == "error") return "error";
      if (l == "debug") return "debug";
    }
    return "info";
  }
  if (hasTimePrefix(line)) line.remove_prefix(20);
  for (std::string_view level : {"warning", "error", "debug"}) {
    if (line.starts_with(level) && line.size() > level.size() && line[level.size()] == ':')
      return level;
  }
  return "info";
}

// Masks the tokens that these APIs carry in the path. For discord,
// "/api/v10/webhooks/1/abc/messages" becomes "/webhooks/1/:token/messages": the part two after
// "webhooks" is replaced, then the eight characters of "/api/v10" go. The loop runs up to and
// including path.size(), so a trailing slash gives an empty last part and survives the joining.
std::string ShownPath(std::string_view service, std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= path.size();) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Telegram: /bot<token>/method.
    if (service == "telegram" && parts[i].starts_with("bot") && parts[i].size() > 3) {
      parts[i] = "bot:token";
    }
    // Discord: /interactions/<id>/<token>/callback and /webhooks/<id>/<token>/...
    if (service == "discord" && (parts[i] == "interactions" || parts[i] == "webhooks") &&
        i + 2 < parts.size()) {
      parts[i + 2] = ":token";
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (service == "discord" && out.starts_with("/api/v10/")) out.erase(0, 8);
  return out;
}

// When the health call gets no answer the metrics call is skipped, and metrics is null, as it is
// for a status other than 200.
json BotHealth(uint16_t port) {
  json out;
  Fetched h = fetchLocal(port, "/healthz");
  std::string text = h.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  out["health"] = {{"status", h.status}, {"text", validUTF8(text.substr(0, 500))}};
  Fetched m = h.status == 0 ? Fetched{} : fetchLocal(port, "/metrics");
  out["metrics"] = m.status == 200 ? metricsFigures(m.body) : json();
  return out;
}

// The observer first reports an exchange with status 0, which stores the call as open with a
// duration of -1, and later with the real status, which completes it. The service is part of the
// key because ids of different servers may coincide. The lambda keeps this, so the log must
// outlive the server's use of it.
void OperatorLog::Watch(const std::string& service, fakes::HttpServer& server) {
  server.SetObserver([this, service](int64_t id, const fakes::RecordedRequest& r, int status) {
    // Telegram's long polls would bury every other call.
    if (service == "telegram" && r.path.ends_with("/getUpdates")) return;
    std::lock_guard lock(mu_);
    auto key = std::make_pair(service, id);
    if (status == 0) {
      Call c{service, r.method, ShownPath(service, r.path),      0,
             nowMs(), -1,       std::chrono::steady_clock::now()};
      calls_.push_back(std::move(c));
      // Stores a serial, not an index, because indexes shift when old calls are dropped.
      // callSerial_ is the serial of the front: after the 301st call the front goes, callSerial_
      // is 1, and serial 300 is found at index 299.
      open_[key] = callSerial_ + calls_.size() - 1;
      while (calls_.size() > kKeptCalls) {
        calls_.pop_front();
        ++callSerial_;
      }
      return;
    }
    auto it = open_.find(key);
    if (it == open_.end()) return;
    std::size_t serial = it->second;
    open_.erase(it);
    // The call was dropped while still open. Without this test the unsigned subtraction below
    // would wrap around.
    if (serial < callSerial_) return;
    Call& c = calls_[serial - callSerial_];
    c.status = status;
    c.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - c.started)
                   .count();
  });
}

void OperatorLog::WatchFile(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  offset_ = 0;
  partial_.clear();
}

void OperatorLog::Note(std::string_view level, std::string_view text) {
  std::lock_guard lock(mu_);
  readFile();  // what the bot wrote before comes first
  addLine("sandbox", level, text);
}

// The caller must hold mu_. seq_ keeps rising as old lines are dropped, so a reader's last number
// stays meaningful.
void OperatorLog::addLine(std::string_view source, std::string_view level, std::string_view text) {
  lines_.push_back({{"seq", ++seq_},
                    {"level", level},
                    {"source", source},
                    {"at", nowMs()},
                    {"text", validUTF8(text.substr(0, kMaxLine))}});
  while (lines_.size() > kKeptLines) lines_.pop_front();
}

// The caller must hold mu_. Text after the last newline waits in partial_ for the next look, so
// "a\nb\nc" adds two lines and keeps "c". The line views point into partial_, so it is trimmed
// after the loop.
void OperatorLog::readFile() {
  if (path_.empty()) return;
  std::ifstream f(path_, std::ios::binary);
  if (!f) return;
  f.seekg(0, std::ios::end);
  auto size = static_cast<uint64_t>(f.tellg());
  if (size < offset_) {  // a new file under that name: from its start
    offset_ = 0;
    partial_.clear();
  }
  if (size == offset_) return;
  std::string chunk(std::min<uint64_t>(size - offset_, kMaxRead), '\0');
  f.seekg(static_cast<std::streamoff>(offset_));
  f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(f.gcount()));
  offset_ += chunk.size();
  partial_ += chunk;
  std::size_t start = 0;
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    std::string_view line(partial_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line without the time prefix continues the line before (a reply body in an error, say)
    // unless it names a level itself.
    std::string_view level = LogLevel(line);
    if (!hasTimePrefix(line) && !line.starts_with("{\"time\":") && level == "info")
      level = lastLevel_;
    lastLevel_ = level;
    addLine("bot", level, line);
    start = nl + 1;
  }
  partial_.erase(0, start);
  // A line without an end that has grown past any real line is shown in pieces.
  if (partial_.size() > kMaxLine) {
    addLine("bot", LogLevel(partial_), partial_);
    partial_.clear();
  }
}

// Lines come back oldest first and only those above since; pass the highest seq already seen, or 0
// for all that are kept. Calls come newest first and ignore since, because the status of one
// already shown may have been filled in meanwhile.
json OperatorLog::Json(int64_t since) {
  std::lock_guard lock(mu_);
  readFile();
  json log = json::array();
  for (const auto& l : lines_) {
    if (l["seq"].get<int64_t>() > since) log.push_back(l);
  }
  json calls = json::array();
  for (auto it = calls_.rbegin(); it != calls_.rend() && calls.size() < kShownCalls; ++it) {
    calls.push_back({{"service", it->service},
                     {"method", it->method},
                     {"path", validUTF8(it->path.substr(0, 300))},
                     {"status", it->status},
                     {"at", it->at},
                     {"ms", it->tookMs}});
  }
  return {{"log", log}, {"calls", calls}};
}

}  // namespace teambridge::sandbox
