/*
 * Plays the Bot API over HTTP so that a test can script what a bot receives and observe what it
 * sends. The request handler checks the token, notes the method and passes on to the poll or send
 * logic, while the test's thread queues updates, arms faults and waits for results. Both sides
 * meet in one shared state under a single mutex, and one condition variable announces its changes.
 * An update stays queued after delivery until a later poll's offset passes it. On destruction,
 * parked requests must be woken before the HTTP server is stopped, because stopping waits for
 * running handlers.
 */
#include "sandbox/fakes/telegram/fake_bot_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace teambridge::fakes::telegram {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The body is serialised last because the retry hint may still be added to it. With status 429 and
// retryAfter 3, the reply carries both "parameters": {"retry_after": 3} and the header
// "Retry-After: 3".
Reply envelope(int status, const std::string& description, int retryAfter = 0) {
  json body = {{"ok", false}, {"error_code", status}, {"description", description}};
  Reply r = Reply::Json(status, "");
  if (retryAfter > 0) {
    body["parameters"] = {{"retry_after", retryAfter}};
    r.headers.emplace_back("Retry-After", std::to_string(retryAfter));
  }
  r.body = body.dump();
  return r;
}

Reply ok(const json& result) {
  return Reply::Json(200, json{{"ok", true}, {"result", result}}.dump());
}

// Takes a JSON integer or a string holding one, so 7 and "7" are equal. A missing key, another
// type, or text that stoll rejects or finds out of range gives `def`.
int64_t intParam(const json& p, const char* key, int64_t def) {
  auto it = p.find(key);
  if (it == p.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return def;
    }
  }
  return def;
}

bool tagAllowed(const std::string& name) {
  static const std::set<std::string> kTags = {
      "b",    "strong",     "i", "em",   "u",   "ins",        "s",        "strike", "del",
      "span", "tg-spoiler", "a", "code", "pre", "blockquote", "tg-emoji", "tg-time"};
  return kTags.contains(name);
}

}  // namespace

PollFault PollFault::Status(int status, std::string description, int retryAfter) {
  PollFault f;
  f.status = status;
  f.description = std::move(description);
  f.retryAfter = retryAfter;
  return f;
}

// getUpdates picks the page over the JSON envelope by `rawBody` being non-empty, so an empty
// `html` yields the envelope with the default description.
PollFault PollFault::Page(int status, std::string html) {
  PollFault f;
  f.status = status;
  f.rawBody = std::move(html);
  return f;
}

PollFault PollFault::Silence(std::chrono::milliseconds d) {
  PollFault f;
  f.silence = d;
  return f;
}

// One pass over the bytes with a stack of open tag names, ending at the first problem; `problem`
// is written only on failure. For "<b>a</i>" the stack holds "b" when offset 4 brings "/i", so the
// result is false with an unmatched end tag at byte offset 4.
bool ValidTelegramHTML(const std::string& text, std::string* problem) {
  auto fail = [&](std::string why) {
    if (problem) *problem = std::move(why);
    return false;
  };
  std::vector<std::string> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      std::size_t semi = text.find(';', i);
      std::string ent = semi == std::string::npos ? "" : text.substr(i, semi - i + 1);
      // More than three characters means that something stands between "&#" and ";". Without a ";"
      // the entity is empty and is refused below, so `semi` is a real position when the loop jumps
      // to it.
      bool numeric = ent.size() > 3 && ent[1] == '#' &&
                     std::all_of(ent.begin() + 2, ent.end() - 1, [](char d) {
                       return std::isxdigit(static_cast<unsigned char>(d)) || d == 'x';
                     });
      if (ent != "&lt;" && ent != "&gt;" && ent != "&amp;" && ent != "&quot;" && !numeric) {
        return fail(fmt::format("Unsupported entity at byte offset {}", i));
      }
      i = semi;
      continue;
    }
    if (c != '<') continue;
    std::size_t close = text.find('>', i);
    if (close == std::string::npos) {
      return fail(fmt::format("Unclosed start tag at byte offset {}", i));
    }
    std::string tag = text.substr(i + 1, close - i - 1);
    bool end = !tag.empty() && tag[0] == '/';
    if (end) tag.erase(0, 1);
    // Attributes are cut off at the first space and not examined: "a href=..." is looked up as
    // "a".
    std::string name = tag.substr(0, tag.find(' '));
    if (!tagAllowed(name)) {
      return fail(fmt::format("Unsupported start tag \"{}\" at byte offset {}", name, i));
    }
    if (end) {
      // Tags must close in reverse order of opening. The empty test comes first because back() on
      // an empty vector is undefined.
      if (open.empty() || open.back() != name) {
        return fail(
            fmt::format("Unmatched end tag at byte offset {}, expected \"</{}>\", found "
                        "\"</{}>\"",
                        i, open.empty() ? "" : open.back(), name));
      }
      open.pop_back();
    } else {
      open.push_back(name);
    }
    i = close;
  }
  if (!open.empty()) {
    return fail(fmt::format("Can't find end tag corresponding to start tag \"{}\"", open.back()));
  }
  return true;
}

struct FakeBotAPI::Impl {
  // Set before the handler is installed and only read afterwards, so it is used without `mu`.
  Options opts;
  HttpServer server;

  mutable std::mutex mu;
  // Shared by parked polls, held sends and the test's Wait calls, each with its own condition.
  // Hence notify_all: waking a single waiter could pick one whose condition is still false.
  mutable std::condition_variable cv;
  bool closing = false;
  bool webhook = false;
  int64_t nextUpdate = 0;
  // Numbers both pushed messages with id 0 and accepted sends, so the two draw from one sequence.
  int64_t nextMessage = 1;
  int64_t confirmed = 0;
  // Raised by every getUpdates; a parked poll that finds it changed knows that a newer one has
  // arrived.
  uint64_t pollGen = 0;
  // The id is kept beside the element because a raw element may carry no update_id or a different
  // one.
  struct Item {
    int64_t id;
    json element;
  };
  std::deque<Item> queue;
  std::deque<PollFault> faults;
  std::optional<int64_t> holdChat;  // armed hold of a sendMessage
  bool sendHeld = false, sendReleased = false;
  int sendStatus = 0;
  std::string sendDescription;
  std::vector<std::string> methods;
  std::vector<PollRecord> polls;
  std::vector<json> sent;
  std::vector<Clock::time_point> sentAt;
  std::vector<json> refused;
  std::vector<int64_t> delivered;

  // Splits "/bot<token>/<method>": "/botT/getMe" gives token "T" and method "getme". The name is
  // lowercased, so matching ignores case and Methods() reports lower case. A request with a wrong
  // token is answered before it is recorded.
  Reply handle(const RecordedRequest& r) {
    if (!r.path.starts_with("/bot")) return envelope(404, "Not Found");
    std::string rest = r.path.substr(4);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return envelope(404, "Not Found");
    std::string token = rest.substr(0, slash);
    std::string method = rest.substr(slash + 1);
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (token != opts.token) return envelope(401, "Unauthorized");

    json params = json::object();
    if (!r.body.empty()) {
      // With exceptions off, a parse error yields a discarded value, which is no object either, so
      // this one test refuses both broken JSON and, say, an array.
      params = json::parse(r.body, nullptr, false);
      if (!params.is_object()) return envelope(400, "Bad Request: invalid JSON body");
    }
    {
      // The lock ends with this block because getUpdates and sendMessage lock `mu` themselves, and
      // a std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mu);
      methods.push_back(method);
    }
    cv.notify_all();
    if (method == "getme") return ok(opts.me);
    if (method == "deletewebhook") {
      std::lock_guard lock(mu);
      webhook = false;
      return ok(true);
    }
    if (method == "getupdates") return getUpdates(params);
    if (method == "sendmessage") return sendMessage(params);
    return envelope(404, "Not Found: method not found");
  }

  // The order matters: a scripted fault comes first, then the webhook conflict, and only then is
  // the offset applied. A poll that fails in either way therefore confirms nothing, and the bot
  // can repeat it without losing updates.
  Reply getUpdates(const json& p) {
    std::unique_lock lock(mu);
    const uint64_t gen = ++pollGen;
    cv.notify_all();  // a parked poll is ended by this one
    PollRecord rec;
    rec.offset = intParam(p, "offset", 0);
    // Clamped while still 64-bit, so that the narrowing cast cannot wrap: a limit of 0 becomes 1
    // and 500 becomes 100, and a timeout of 90 becomes 50.
    rec.limit = static_cast<int>(std::clamp<int64_t>(intParam(p, "limit", 100), 1, 100));
    rec.timeout = static_cast<int>(std::clamp<int64_t>(intParam(p, "timeout", 0), 0, 50));
    rec.at = Clock::now();
    // Recorded before any fault is applied, so WaitPolls also counts failed and parked polls.
    polls.push_back(rec);
    cv.notify_all();

    if (!faults.empty()) {
      PollFault f = faults.front();
      faults.pop_front();
      if (f.silence.count() > 0) {
        // The wait gives up `mu`, so other requests go on; only shutdown ends it early, not a
        // newer poll.
        cv.wait_for(lock, f.silence, [&] { return closing; });
        Reply drop;
        drop.drop = true;
        return drop;
      }
      if (!f.rawBody.empty()) {
        Reply raw;
        raw.status = f.status;
        raw.headers = {{"Content-Type", "text/html"}};
        raw.body = f.rawBody;
        return raw;
      }
      return envelope(f.status, f.description, f.retryAfter);
    }
    if (webhook) {
      return envelope(409,
                      "Conflict: can't use getUpdates method while webhook is active; use "
                      "deleteWebhook to delete the webhook first");
    }
    // With 500, 501 and 502 queued, offset 502 drops the first two and leaves 502 to be delivered.
    // Only the front is examined, so an item stays while one with an id at or above the offset is
    // ahead of it.
    if (rec.offset > 0) {
      while (!queue.empty() && queue.front().id < rec.offset) queue.pop_front();
      confirmed = std::max(confirmed, rec.offset);
      cv.notify_all();
    }
    auto ready = [&] { return !queue.empty(); };
    if (!ready() && rec.timeout > 0) {
      // The deadline counts from the poll's arrival. If it passes with nothing queued, the code
      // falls through to a normal reply with an empty list.
      cv.wait_until(lock, rec.at + std::chrono::seconds(rec.timeout),
                    [&] { return closing || pollGen != gen || ready(); });
      if (closing) {
        Reply drop;
        drop.drop = true;
        return drop;
      }
      // Tested even if an update has arrived meanwhile: the older poll gets the conflict and the
      // update stays queued for the newer one.
      if (pollGen != gen) {
        return envelope(409,
                        "Conflict: terminated by other getUpdates request; make sure that only "
                        "one bot instance is running");
      }
    }
    // Elements are copied, not removed, so a repeated poll with the same offset gets them again
    // and `delivered` lists their ids again.
    json result = json::array();
    for (const Item& it : queue) {
      if (static_cast<int>(result.size()) >= rec.limit) break;
      result.push_back(it.element);
      delivered.push_back(it.id);
    }
    return ok(result);
  }

  Reply sendMessage(const json& p) {
    std::unique_lock lock(mu);
    // A hold goes before every other check and is disarmed here, so it catches one message only.
    // Its parameters enter neither `sent` nor `refused`.
    if (holdChat && intParam(p, "chat_id", 0) == *holdChat) {
      holdChat.reset();
      sendHeld = true;
      cv.notify_all();
      cv.wait(lock, [&] { return sendReleased || closing; });
      Reply drop;
      drop.drop = true;
      return drop;
    }
    // Must be called with `mu` held, as it appends to `refused`.
    auto refuse = [&](int status, const std::string& d) {
      refused.push_back(p);
      cv.notify_all();
      return envelope(status, d);
    };
    if (sendStatus != 0) return refuse(sendStatus, sendDescription);
    // Zero stands for a missing id as well as for one that is not a number, such as "@name".
    int64_t chat = intParam(p, "chat_id", 0);
    if (chat == 0) return refuse(400, "Bad Request: chat not found");
    auto text = p.find("text");
    if (text == p.end() || !text->is_string() || text->get<std::string>().empty()) {
      return refuse(400, "Bad Request: message text is empty");
    }
    auto mode = p.find("parse_mode");
    // Only the exact text "HTML" triggers the markup check; text under another mode is accepted
    // unchecked.
    if (mode != p.end() && mode->is_string() && mode->get<std::string>() == "HTML") {
      std::string why;
      if (!ValidTelegramHTML(text->get<std::string>(), &why)) {
        return refuse(400, "Bad Request: can't parse entities: " + why);
      }
    }
    sent.push_back(p);
    sentAt.push_back(Clock::now());
    cv.notify_all();
    json msg = {{"message_id", nextMessage++},
                {"date", 1700000000},
                {"chat", {{"id", chat}, {"type", chat < 0 ? "group" : "private"}}},
                {"from", opts.me},
                {"text", text->get<std::string>()}};
    return ok(msg);
  }
};

FakeBotAPI::FakeBotAPI() : FakeBotAPI(Options{}) {}

FakeBotAPI::FakeBotAPI(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->webhook = impl_->opts.webhookSet;
  impl_->nextUpdate = impl_->opts.firstUpdateId;
  // The server lives inside Impl and keeps the handler, so a shared pointer captured there would
  // form a cycle and Impl would never be freed. Locking the weak one keeps Impl alive for the
  // length of a request.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.SetHandler([weak](const RecordedRequest& r) {
    auto self = weak.lock();
    if (!self) return Reply{503, {}, {}, {}, true};
    return self->handle(r);
  });
}

// `closing` is set under `mu` so that a waiter about to sleep cannot miss it. Waking comes before
// Stop: a parked poll could otherwise delay it for up to 50 seconds, and a held send without
// limit.
FakeBotAPI::~FakeBotAPI() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->server.Stop();
}

std::string FakeBotAPI::BaseURL() const { return impl_->server.BaseURL(); }
const std::string& FakeBotAPI::Token() const { return impl_->opts.token; }
HttpServer& FakeBotAPI::Http() { return impl_->server; }

namespace {

// The bot commands of a text as Telegram marks them: "/" at the start or after white space, then
// letters, digits and "_" (at most 32), optionally "@" and a bot's name; offsets and lengths in
// UTF-16 code units. Empty when there are none.
json commandEntities(const std::string& text) {
  auto word = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  json out = json::array();
  std::size_t units = 0;  // UTF-16 units before byte i
  for (std::size_t i = 0; i < text.size();) {
    const bool start = i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])) != 0;
    if (start && text[i] == '/' && i + 1 < text.size() && word(text[i + 1])) {
      // Takes the slash and at most 32 word characters. In "hi /go@bot" the command starts at 3
      // and the scan stops at "@"; since a name follows, the next step runs on to 10, giving
      // offset 3 and length 7.
      std::size_t end = i + 1;
      while (end < text.size() && word(text[end]) && end - i <= 32) ++end;
      if (end + 1 < text.size() && text[end] == '@' && word(text[end + 1])) {
        for (++end; end < text.size() && word(text[end]);) ++end;
      }
      // Every byte of the command is ASCII: one unit each.
      out.push_back({{"offset", units}, {"length", end - i}, {"type", "bot_command"}});
      units += end - i;
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the UTF-8 sequence. In "é /a" the slash is at byte 3, but
    // its offset is 2, as "é" takes two bytes and one unit.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    i += len;
  }
  return out;
}

}  // namespace

// Needs no lock, as it touches no state of the fake. A message id of 0 is left as it is, for
// PushUpdate to replace.
json FakeBotAPI::MakeMessage(const MessageSpec& m) {
  json msg = {{"message_id", m.messageId},
              {"date", 1700000000},
              {"chat", {{"id", m.chatId}, {"type", m.chatType}}}};
  if (!m.noSender) {
    json from = {{"id", m.fromId}, {"is_bot", false}, {"first_name", "Alice"}};
    if (!m.userName.empty()) from["username"] = m.userName;
    msg["from"] = from;
  }
  if (!m.text.empty()) {
    msg["text"] = m.text;
    if (json e = commandEntities(m.text); !e.empty()) msg["entities"] = std::move(e);
  }
  // A caption implies a photo, even when `photo` is false.
  if (m.photo || !m.caption.empty()) {
    msg["photo"] = json::array(
        {{{"file_id", "AgAD"}, {"file_unique_id", "AQAD"}, {"width", 90}, {"height", 90}}});
  }
  if (!m.caption.empty()) {
    msg["caption"] = m.caption;
    if (json e = commandEntities(m.caption); !e.empty()) msg["caption_entities"] = std::move(e);
  }
  return msg;
}

int64_t FakeBotAPI::PushMessage(const MessageSpec& m) {
  return PushUpdate("message", MakeMessage(m));
}

// Numbering and queueing happen under one lock, so concurrent pushes are queued in the order of
// their ids. The message id is filled in on a copy, leaving the caller's body unchanged.
int64_t FakeBotAPI::PushUpdate(const std::string& kind, const json& body) {
  std::lock_guard lock(impl_->mu);
  json b = body;
  if (b.is_object() && b.contains("message_id") && b["message_id"] == 0) {
    b["message_id"] = impl_->nextMessage++;
  }
  const int64_t id = impl_->nextUpdate++;
  impl_->queue.push_back({id, json{{"update_id", id}, {kind, b}}});
  impl_->cv.notify_all();
  return id;
}

void FakeBotAPI::PushRaw(const json& element, int64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back({id, element});
  // Keeps later ids above this one: after a raw element with id 900 the next update gets at least
  // 901, while a low id changes nothing.
  impl_->nextUpdate = std::max(impl_->nextUpdate, id + 1);
  impl_->cv.notify_all();
}

// Appended behind faults not yet used, one per poll. A poll already parked is not affected.
void FakeBotAPI::FailPolls(std::vector<PollFault> faults) {
  std::lock_guard lock(impl_->mu);
  for (auto& f : faults) impl_->faults.push_back(std::move(f));
}

void FakeBotAPI::FailSends(int status, std::string description) {
  std::lock_guard lock(impl_->mu);
  impl_->sendStatus = status;
  impl_->sendDescription = std::move(description);
}

void FakeBotAPI::HoldSend(int64_t chatId) {
  std::lock_guard lock(impl_->mu);
  impl_->holdChat = chatId;
  // Clearing both flags keeps an earlier release from letting the new hold through at once.
  impl_->sendHeld = impl_->sendReleased = false;
}

// Stays true after ReleaseSend, until HoldSend is called again.
bool FakeBotAPI::WaitSendHeld(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->sendHeld; });
}

void FakeBotAPI::ReleaseSend() {
  std::lock_guard lock(impl_->mu);
  impl_->sendReleased = true;
  impl_->cv.notify_all();
}

std::vector<std::string> FakeBotAPI::Methods() const {
  std::lock_guard lock(impl_->mu);
  return impl_->methods;
}

std::vector<PollRecord> FakeBotAPI::Polls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->polls;
}

std::vector<json> FakeBotAPI::Sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

std::vector<std::chrono::steady_clock::time_point> FakeBotAPI::SentAt() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sentAt;
}

std::vector<json> FakeBotAPI::Refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

std::vector<int64_t> FakeBotAPI::Delivered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->delivered;
}

int64_t FakeBotAPI::Confirmed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->confirmed;
}

// Counts accepted and refused messages together, and returns at once if there are already enough;
// false means that the time ran out.
bool FakeBotAPI::WaitSent(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->sent.size() + impl_->refused.size() >= n; });
}

bool FakeBotAPI::WaitPolls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->polls.size() >= n; });
}

bool FakeBotAPI::WaitConfirmed(int64_t offset, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->confirmed >= offset; });
}

}  // namespace teambridge::fakes::telegram
