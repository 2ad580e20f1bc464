#include "platform/pg/conn.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <vector>

namespace teambridge::platform::pg::internal {

namespace {

// libpq messages end in a line feed and may span lines; a log line wants one.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (out.rfind("ERROR: ", 0) == 0) out.erase(0, 7);
  return out;
}

bool validPorts(const std::string& ports) {
  size_t start = 0;
  while (true) {
    size_t end = ports.find(',', start);
    std::string p = ports.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
        out.values.emplace_back(std::nullopt);
      } else {
        out.values.emplace_back(std::string(f.c_str(), f.size()));
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

}  // namespace

std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
    text.replace(pos, secret.size(), "*****");
  }
  return text;
}

Result<ConnInfo> Parse(const std::string& connString) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &err);
  if (opts == nullptr) {
    // libpq quotes the offending piece of the string, which may be the password: keep only its
    // description.
    std::string why = err != nullptr ? oneLine(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    why = why.substr(0, why.find_first_of(":\""));
    while (!why.empty() && why.back() == ' ') why.pop_back();
    if (why.empty()) why = "malformed";
    return Fail(Errorf("invalid connection string: {}", why));
  }
  ConnInfo info{connString, ""};
  std::string port;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string(o->keyword) == "password") info.password = o->val;
    if (std::string(o->keyword) == "port") port = o->val;
  }
  PQconninfoFree(opts);
  // Not echoed: with an unescaped "/" in the password, the "port" is a piece of the password.
  if (!port.empty() && !validPorts(port)) {
    return Fail(Error("invalid connection string: the port is not a number"));
  }
  return info;
}

Result<std::unique_ptr<Conn>> Open(const ConnInfo& info) {
  auto conn = std::make_unique<Conn>();
  try {
    conn->c = std::make_unique<pqxx::connection>(info.connString);
    conn->quiet = std::make_unique<QuietNotices>(*conn->c);
    pqxx::nontransaction tx(*conn->c);
    tx.exec("SET TimeZone = 'UTC'");
  } catch (...) {
    Error e = FromException(conn.get());
    e.message = Scrub("cannot connect to the database: " + e.message, info.password);
    e.kind = ErrorKind::kTransport;
    return Fail(e);
  }
  return conn;
}

bool LooksBroken(Conn& conn) {
  if (conn.broken || !conn.c || !conn.c->is_open()) return true;
  pollfd p{conn.c->sock(), POLLIN, 0};
  if (p.fd < 0) return true;
  return ::poll(&p, 1, 0) != 0;
}

Result<Outcome> Run(pqxx::transaction_base& tx, Conn& conn, std::stop_token ctx,
                    const std::string& sql, const Params& args) {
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
    values.push_back(args[i] ? args[i]->c_str() : nullptr);
  }
  try {
    pqxx::result r = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
    return Outcome{toRows(r), static_cast<int64_t>(r.affected_rows())};
  } catch (...) {
    return Fail(FromException(&conn));
  }
}

Error FromException(Conn* conn) {
  try {
    throw;
  } catch (const pqxx::broken_connection& e) {
    if (conn != nullptr) conn->broken = true;
    return Error(oneLine(e.what()), ErrorKind::kTransport);
  } catch (const pqxx::sql_error& e) {
    const std::string state = e.sqlstate();
    ErrorKind kind = state == "23505" ? ErrorKind::kUniqueViolation : ErrorKind::kOther;
    // Class 08 is a connection exception; 57P0x is the server shutting the session down.
    if (state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0) {
      if (conn != nullptr) conn->broken = true;
      kind = ErrorKind::kTransport;
    }
    std::string msg = oneLine(e.what());
    if (!state.empty()) msg += fmt::format(" (SQLSTATE {})", state);
    return Error(msg, kind);
  } catch (const pqxx::in_doubt_error& e) {
    if (conn != nullptr) conn->broken = true;
    return Error(oneLine(e.what()), ErrorKind::kTransport);
  } catch (const std::exception& e) {
    if (conn != nullptr && conn->c && !conn->c->is_open()) conn->broken = true;
    return Error(oneLine(e.what()));
  } catch (...) {
    return Error("unknown database error");
  }
}

}  // namespace teambridge::platform::pg::internal
