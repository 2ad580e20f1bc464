/*
 * Wraps libpqxx connections so that a query can be bounded in time and cancelled. Parse turns the
 * operator's connection string and the time-outs into one libpq string, Open connects with it, and
 * Run executes a statement. While a statement runs, a Guard registers the socket with a
 * process-wide watchdog, which shuts it down at the deadline or on a stop request, so the blocked
 * libpq call returns with an error. Whatever leaves the connection unusable sets `broken` on it,
 * and LooksBroken consults that before the next statement.
 */
#include "platform/pg/conn.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/text.hpp"

namespace teambridge::platform::pg::internal {

namespace {

// libpq messages end in a line feed and may span lines; a log line wants one.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Runs of blanks shrink to one first, so libpq's "ERROR:  " with two spaces matches the
  // seven-character prefix removed below.
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (out.rfind("ERROR: ", 0) == 0) out.erase(0, 7);
  return out;
}

// Accepts the comma-separated list libpq takes for several hosts: "5432,5433" passes, while
// "5432," fails on its empty last piece.
bool validPorts(const std::string& ports) {
  size_t start = 0;
  while (true) {
    size_t end = ports.find(',', start);
    std::string p = ports.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Five digits at most, which also keeps stoi from overflowing.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    int n = std::stoi(p);
    if (n < 1 || n > 65535) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

Rows toRows(const pqxx::result& r) {
  Rows rows;
  rows.reserve(r.size());
  for (const auto& row : r) {
    Row out;
    out.values.reserve(row.size());
    for (const auto& f : row) {
      if (f.is_null()) {
        // SQL NULL stays distinct from an empty string.
        out.values.emplace_back(std::nullopt);
      } else {
        out.values.emplace_back(std::string(f.c_str(), f.size()));
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// A libpq keyword=value pair, the value quoted so that any character stands for itself.
std::string pair(const std::string& key, const std::string& value) {
  // A value a'b under the key password becomes password='a\'b'.
  std::string out = key + "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// One thread for every guarded call that has a deadline; stops fire from the stopping thread.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Fired = Guard::Fired;

  // Created on first use and shared by all connections.
  static Watchdog& Get() {
    static Watchdog w;
    return w;
  }

  uint64_t Arm(int fd, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    // Ids start at 1, since a Guard uses 0 for "not armed".
    const uint64_t id = ++next_;
    std::optional<Clock::time_point> deadline;
    // Without a limit the watch has no deadline and only a stop request can fire it.
    if (limit.count() > 0) deadline = Clock::now() + limit;
    watches_[id] = Watch{fd, deadline, Fired::kNo};
    if (deadline) {
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      // Wakes the loop to recompute its next deadline, as the new one may be sooner than the one
      // it sleeps towards.
      ++gen_;
      cv_.notify_all();
    }
    return id;
  }

  void Fire(uint64_t id, Fired why) {
    std::lock_guard lock(mu_);
    fireLocked(id, why);
  }

  // Once this returns, nothing can shut the descriptor down on this watch's behalf. The loop is
  // not woken: at worst it wakes at the old deadline, finds nothing due and sleeps again.
  Fired Disarm(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return Fired::kNo;
    Fired f = it->second.fired;
    watches_.erase(it);
    return f;
  }

 private:
  struct Watch {
    int fd;
    std::optional<Clock::time_point> deadline;
    Fired fired;
  };

  // Under the lock: the owner disarms before it can close the socket, so `fd` is still its own.
  void fireLocked(uint64_t id, Fired why) {
    auto it = watches_.find(id);
    // The first reason wins, so a time-out followed by a stop is still reported as a time-out. The
    // socket is then shut down, not closed: the blocked call wakes, but the descriptor number
    // stays with its connection and cannot be reused meanwhile.
    if (it == watches_.end() || it->second.fired != Fired::kNo) return;
    it->second.fired = why;
    ::shutdown(it->second.fd, SHUT_RDWR);
  }

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> soonest;
      for (auto& [id, w] : watches_) {
        if (!w.deadline || w.fired != Fired::kNo) continue;
        if (*w.deadline <= now) {
          // Marks the entry without erasing it, so the iteration stays valid; the owner's Disarm
          // removes it.
          fireLocked(id, Fired::kTimedOut);
        } else if (!soonest || *w.deadline < *soonest) {
          soonest = w.deadline;
        }
      }
      // Read under the same lock as the scan, which is released only by waiting, so an Arm in
      // between cannot be missed.
      const uint64_t seen = gen_;
      auto changed = [&] { return gen_ != seen; };
      if (soonest) {
        cv_.wait_until(lock, st, *soonest, changed);
      } else {
        cv_.wait(lock, st, changed);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Watch> watches_;
  uint64_t next_ = 0;
  uint64_t gen_ = 0;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace

// The server's own statement_timeout gets a two-second head start: with 30 s there, the watchdog
// acts at 32 s. A slow statement then normally ends with a server error that leaves the connection
// usable. Zero means no limit.
std::chrono::milliseconds StatementLimit(const Timeouts& t) {
  if (t.statement.count() <= 0) return std::chrono::milliseconds(0);
  return t.statement + std::chrono::seconds(2);
}

Guard::Guard(Conn& conn, std::stop_token ctx, std::chrono::milliseconds limit) : conn_(conn) {
  const int fd = conn.c ? conn.c->sock() : -1;
  if (fd < 0) return;
  // With neither a deadline nor a way to be stopped there is nothing to watch, and `id_` stays 0.
  if (limit.count() <= 0 && !ctx.stop_possible()) return;
  // Armed before the callback is registered: if a stop was already requested, the callback runs at
  // once, inside emplace, and needs the watch to exist.
  id_ = Watchdog::Get().Arm(fd, limit);
  if (ctx.stop_possible()) {
    stop_.emplace(std::move(ctx),
                  std::function<void()>([id = id_] { Watchdog::Get().Fire(id, Fired::kStopped); }));
  }
}

// Ends the watch and tells whether it fired; a second call returns kNo. It must run before the
// connection closes its socket.
Guard::Fired Guard::Done() {
  if (id_ == 0) return Fired::kNo;
  stop_.reset();  // waits for a stop callback that is running
  Fired f = Watchdog::Get().Disarm(id_);
  id_ = 0;
  // The socket is shut down even if the answer came through just before, so the connection cannot
  // be used again.
  if (f != Fired::kNo) conn_.broken = true;
  return f;
}

Error Guard::Why(Fired f, std::chrono::milliseconds limit) {
  if (f == Fired::kStopped) return Error("query cancelled", ErrorKind::kCancelled);
  // Whole seconds, rounded down: 32000 ms reads "32 s".
  return Error(fmt::format("the database did not answer within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
               ErrorKind::kTimeout);
}

Result<ConnInfo> Parse(const std::string& connString, const Timeouts& t) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &err);
  if (opts == nullptr) {
    // libpq quotes the offending piece of the string, which may be the password: keep only its
    // description.
    std::string why = err != nullptr ? oneLine(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    // A message such as: missing "=" after "abc" in connection info string, is cut to "missing".
    why = why.substr(0, why.find_first_of(":\""));
    while (!why.empty() && why.back() == ' ') why.pop_back();
    if (why.empty()) why = "malformed";
    return Fail(Errorf("invalid connection string: {}", why));
  }
  ConnInfo info{"", "", t};
  std::string port;
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Options the string does not mention have a null value here and are left to libpq.
    if (o->val == nullptr) continue;
    given[o->keyword] = o->val;
    if (std::string(o->keyword) == "password") info.password = o->val;
    if (std::string(o->keyword) == "port") port = o->val;
  }
  PQconninfoFree(opts);
  // What the string sets itself wins; the time-outs fill in the rest.
  auto fill = [&](const std::string& key, const std::string& value) { given.emplace(key, value); };
  if (t.connect.count() > 0) fill("connect_timeout", std::to_string(t.connect.count()));
  // The bot signs in with a password: probing for Kerberos encryption first would load and start
  // the GSSAPI libraries (most of a MB resident) for every connection and find nothing.
  fill("gssencmode", "disable");
  if (t.keepalive.count() > 0) {
    // The idle time and the probes together add up to about `k`: for 30 s, probing starts after 10
    // s and four probes 5 s apart end at 30 s. The floors of 1 s keep tiny values from becoming
    // zero.
    const long long k = t.keepalive.count();
    const long long idle = std::max(1LL, k / 3);
    constexpr long long kProbes = 4;
    fill("keepalives", "1");
    fill("keepalives_idle", std::to_string(idle));
    fill("keepalives_interval", std::to_string(std::max(1LL, (k - idle) / kProbes)));
    fill("keepalives_count", std::to_string(kProbes));
    // Data the peer never acknowledges ends the connection too.
    fill("tcp_user_timeout", std::to_string(k * 1000));
  }
  if (t.statement.count() > 0) {
    // Appended instead of filled in, so options given in the string survive: "-c search_path=x"
    // becomes "-c search_path=x -c statement_timeout=30000" for a limit of 30 s.
    std::string& o = given["options"];
    o += (o.empty() ? "" : " ") +
         fmt::format("-c statement_timeout={}",
                     std::chrono::duration_cast<std::chrono::milliseconds>(t.statement).count());
  }
  for (const auto& [k, v] : given) {
    if (!info.connString.empty()) info.connString += ' ';
    info.connString += pair(k, v);
  }
  // Not echoed: with an unescaped "/" in the password, the "port" is a piece of the password.
  if (!port.empty() && !validPorts(port)) {
    return Fail(Error("invalid connection string: the port is not a number"));
  }
  return info;
}

Result<std::unique_ptr<Conn>> Open(const ConnInfo& info, std::stop_token ctx) {
  auto conn = std::make_unique<Conn>();
  conn->limit = StatementLimit(info.timeouts);
  Guard::Fired fired = Guard::Fired::kNo;
  try {
    // libpq's connect_timeout bounds this part.
    conn->c = std::make_unique<pqxx::connection>(info.connString);
    conn->quiet = std::make_unique<QuietNotices>(*conn->c);
    // Needs a socket, so it can start only after the connection is made; a stop requested during
    // connecting is not noticed until then.
    Guard guard(*conn, ctx, conn->limit);
    try {
      pqxx::nontransaction tx(*conn->c);
      // A nontransaction runs in autocommit, so the setting lasts for the whole session.
      tx.exec("SET TimeZone = 'UTC'");
    } catch (...) {
      // Asked here because the guard is gone once the exception leaves this block.
      fired = guard.Done();
      throw;
    }
  } catch (...) {
    Error e = FromException(conn.get());
    if (fired != Guard::Fired::kNo) return Fail(Guard::Why(fired, conn->limit));
    e.message = Redact("cannot connect to the database: " + e.message, info.password);
    // Overrides the kind from FromException: any failure to open, a refused login included, counts
    // as a transport error.
    e.kind = ErrorKind::kTransport;
    return Fail(e);
  }
  return conn;
}

bool LooksBroken(Conn& conn) {
  if (conn.broken || !conn.c || !conn.c->is_open()) return true;
  pollfd p{conn.c->sock(), POLLIN, 0};
  if (p.fd < 0) return true;
  // A zero time-out makes this a peek. An idle connection should have nothing to read, so readable
  // data, a hang-up or a failed poll all count as broken. That catches a server that closed the
  // session while it was idle, before a statement is sent into it.
  return ::poll(&p, 1, 0) != 0;
}

Result<Outcome> Run(pqxx::transaction_base& tx, Conn& conn, std::stop_token ctx,
                    const std::string& sql, const Params& args) {
  // Checked first, so a query cancelled beforehand sends nothing and leaves the connection as it
  // was.
  if (ctx.stop_requested()) return Fail(Error("query cancelled", ErrorKind::kCancelled));
  if (LooksBroken(conn)) {
    conn.broken = true;
    return Fail(Error("the database closed the connection", ErrorKind::kTransport));
  }
  std::vector<const char*> values;
  values.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // libpq reads text parameters up to the first zero byte: the rest would be lost silently.
    if (args[i] && args[i]->find('\0') != std::string::npos) {
      return Fail(Errorf("parameter ${} contains a zero byte", i + 1));
    }
    // Pointers into `args`, which must stay unchanged until exec_params returns. A null pointer is
    // SQL NULL; an empty string is passed as such.
    values.push_back(args[i] ? args[i]->c_str() : nullptr);
  }
  Guard guard(conn, ctx, conn.limit);
  try {
    pqxx::result r = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
    // The result is kept even if the watch fired at the last moment; Done then only marks the
    // connection broken, so the next use sees it.
    guard.Done();
    return Outcome{toRows(r), static_cast<int64_t>(r.affected_rows())};
  } catch (...) {
    Error e = FromException(&conn);
    // When the watch fired, libpq reports just a lost connection, so the guard's reason replaces
    // that error.
    if (auto f = guard.Done(); f != Guard::Fired::kNo) return Fail(Guard::Why(f, conn.limit));
    return Fail(e);
  }
}

// Rethrows the exception being handled to sort it by type, so it may only be called from inside a
// catch block. `conn` may be null; then no connection is marked.
Error FromException(Conn* conn) {
  try {
    throw;
  } catch (const pqxx::broken_connection& e) {
    if (conn != nullptr) conn->broken = true;
    return Error(oneLine(e.what()), ErrorKind::kTransport);
  } catch (const pqxx::sql_error& e) {
    const std::string state = e.sqlstate();
    // 23505 is a unique violation, given its own kind so that callers can tell a duplicate from
    // other failures.
    ErrorKind kind = state == "23505" ? ErrorKind::kAlreadyExists : ErrorKind::kOther;
    // Class 08 is a connection exception; 57P0x is the server shutting the session down.
    if (state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0) {
      // A statement_timeout arrives as 57014, which does not match "57P", so that connection stays
      // in use.
      if (conn != nullptr) conn->broken = true;
      kind = ErrorKind::kTransport;
    }
    std::string msg = oneLine(e.what());
    if (!state.empty()) msg += fmt::format(" (SQLSTATE {})", state);
    return Error(msg, kind);
  } catch (const pqxx::in_doubt_error& e) {
    // The connection was lost during a commit, so the transaction may or may not have been
    // applied; the caller cannot assume it was rolled back.
    if (conn != nullptr) conn->broken = true;
    return Error(oneLine(e.what()), ErrorKind::kTransport);
  } catch (const std::exception& e) {
    // Other errors, such as misuse of the library, condemn the connection only if it is in fact
    // closed.
    if (conn != nullptr && conn->c && !conn->c->is_open()) conn->broken = true;
    return Error(oneLine(e.what()));
  } catch (...) {
    return Error("unknown database error");
  }
}

}  // namespace teambridge::platform::pg::internal
