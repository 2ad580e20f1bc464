// The migration runner. Files are NNNN_name.sql; a file must not hold its own BEGIN/COMMIT, since
// it runs inside the transaction that also records it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/pg/conn.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::platform::pg {

namespace {

namespace fs = std::filesystem;

// Any fixed number: every runner against one database must use the same.
constexpr const char* kLockKey = "4751920352017";

// `version` orders the files and is the key they are recorded under; `body` is both what runs and
// what the checksum covers.
struct MigrationFile {
  long long version = 0;
  std::string name;  // the file name
  std::string body;
};

// Reads every migration into memory, sorted by version. One misnamed or unreadable file fails the
// whole call, so a run never starts from a partial list.
Result<std::vector<MigrationFile>> readDir(const std::string& dir) {
  std::vector<MigrationFile> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("cannot read migration directory {}: {}", dir, ec.message()));
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // Other files are skipped without an error. The size check keeps the substr in range and
    // leaves out a bare ".sql".
    if (!e.is_regular_file() || name.size() < 5 || name.substr(name.size() - 4) != ".sql") continue;
    size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    // Any number of 18 digits fits a long long, so stoll cannot overflow below. "0007_users.sql"
    // has 4 digits and becomes version 7.
    if (digits == 0 || digits > 18 || name[digits] != '_') {
      return Fail(Errorf("migration file {} is not named NNNN_name.sql", name));
    }
    // Binary mode keeps line endings as they are, so the checksum does not depend on the platform.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    if (!in) return Fail(Errorf("cannot read migration file {}", name));
    files.push_back({std::stoll(name.substr(0, digits)), name, body.str()});
  }
  // Compares numbers, not names: 9_a.sql runs before 10_b.sql.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  // After sorting, equal versions are neighbours. This also catches 7_a.sql next to 0007_b.sql.
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].version == files[i - 1].version) {
      return Fail(Errorf("migration files {} and {} have the same version", files[i - 1].name,
                         files[i].name));
    }
  }
  return files;
}

// Applies the files not yet recorded, in order, and returns how many that was; 0 means the schema
// was up to date.
Result<int> migrate(internal::Conn& conn, const std::vector<MigrationFile>& files) {
  // libpqxx allows one open transaction object per connection: each step gets its own.
  auto exec = [&](const std::string& sql) {
    pqxx::nontransaction t(*conn.c);
    return t.exec(sql);
  };
  // Taken before `applied` is read: a second runner waits here, then sees what the first one
  // recorded. The lock belongs to the session, so it holds across the separate transactions below.
  exec(std::string("SELECT pg_advisory_lock(") + kLockKey + ")");
  exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version bigint PRIMARY KEY, name text NOT NULL, checksum text NOT NULL, "
      "applied_at timestamptz NOT NULL DEFAULT now())");
  std::map<long long, std::string> applied;  // version: checksum
  for (const auto& row : exec("SELECT version, checksum FROM schema_migrations")) {
    applied[row[0].as<long long>()] = row[1].as<std::string>();
  }
  int count = 0;
  for (const auto& f : files) {
    std::string sum;
    {
      pqxx::nontransaction t(*conn.c);
      // The server computes the hash, and the same value is compared with the record or stored in
      // it.
      sum = t.exec_params("SELECT md5($1)", f.body)[0][0].as<std::string>();
    }
    auto found = applied.find(f.version);
    if (found != applied.end()) {
      // Stops the run, but files applied earlier in it stay committed.
      if (found->second != sum) {
        return Fail(Errorf("migration {} was changed after it was applied", f.name));
      }
      continue;
    }
    try {
      // The script and its record commit together or not at all. If version 2 of 3 fails, version
      // 1 stays recorded and the next run resumes at 2.
      pqxx::work tx(*conn.c);
      tx.exec(f.body);
      tx.exec_params("INSERT INTO schema_migrations (version, name, checksum) VALUES ($1, $2, $3)",
                     f.version, f.name, sum);
      tx.commit();
    } catch (...) {
      // FromException takes no exception argument, so it has to be called inside the handler.
      return Fail(Errorf("migration {}: {}", f.name, internal::FromException(&conn).message));
    }
    ++count;
  }
  exec(std::string("SELECT pg_advisory_unlock(") + kLockKey + ")");
  return count;
}

}  // namespace

// Reads the directory before connecting, so a bad file name is reported without touching the
// database.
Result<int> Migrate(const std::string& connString, const std::string& dir, Timeouts t) {
  auto info = internal::Parse(connString, t);
  if (!info) return Fail(info.error());
  auto files = readDir(dir);
  if (!files) return Fail(files.error());
  auto conn = internal::Open(*info);
  if (!conn) return Fail(conn.error());
  try {
    // On an early return the lock goes with the session when the connection closes.
    return migrate(**conn, *files);
  } catch (...) {
    // Catches what the steps outside a file's own transaction throw, such as taking the lock or
    // creating the table.
    return Fail(internal::FromException(conn->get()));
  }
}

}  // namespace teambridge::platform::pg
