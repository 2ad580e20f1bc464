// The throwaway PostgreSQL server of a test program: initdb into a temporary folder, its own port
// on 127.0.0.1 (as the postgres user when the run is root), started on first use and stopped when
// the program exits. Each test takes a fresh database of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace teambridge::testsupport {

struct PgConn {
  std::string host;  // 127.0.0.1
  std::string port;
  std::string user;
  std::string password;  // empty: trust authentication on loopback
  std::string dbname;
  // "postgresql://user:password@host:port/dbname"
  std::string ConnString() const;
};

class PgServer {
 public:
  // The server of this program; starts it on first call (thread-safe).
  static PgServer& Get();
  // A new, empty database with a unique name.
  PgConn FreshDatabase();
  // A new database with the migrations of internal/storage/migrate applied.
  PgConn MigratedDatabase();
  // Runs one SQL text as the superuser against `db` (for fixtures); throws on failure.
  void Exec(const PgConn& db, const std::string& sql);
  // The rows of one query as the superuser, every value as text (NULL as ""); throws on failure.
  std::vector<std::vector<std::string>> Query(const PgConn& db, const std::string& sql);
  // Stops the server as an administrator's restart does (every session is ended), leaves it down
  // for `down`, and starts it again on the same port; returns once it accepts connections.
  void Restart(std::chrono::milliseconds down = std::chrono::milliseconds(0));
  // Freezes the server as a hung host does: SIGSTOP to the postmaster and every process it
  // started; connections stay open and nothing answers. Thaw (also done when the server stops)
  // sends SIGCONT to the same processes.
  void Freeze();
  void Thaw();

  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

 private:
  PgServer();
  struct Impl;
  Impl* impl_;
};

// Path of the migration folder in the source tree.
std::string MigrationDir();

}  // namespace teambridge::testsupport
