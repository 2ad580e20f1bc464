#include "tests/support/pg_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pqxx/pqxx>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/pg/pool.hpp"

namespace teambridge::testsupport {

namespace fs = std::filesystem;

namespace {

std::string percentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string findBinDir() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "postgres")) found.push_back(e.path() / "bin");
  }
  if (found.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
  // The newest major version wins: compare numerically, "9" < "15".
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::atoi(a.parent_path().filename().c_str()) <
           std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string PgConn::ConnString() const {
  return fmt::format("postgresql://{}:{}@{}:{}/{}", percentEncode(user), percentEncode(password),
                     host, port, dbname);
}

std::string MigrationDir() {
  return std::string(TEAMBRIDGE_SOURCE_DIR) + "/internal/storage/migrate";
}

struct PgServer::Impl {
  std::string bin, dir, data, log, port;
  bool dropPrivileges = false;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t server = -1;
  pid_t watchdog = -1;
  int watchdogPipe = -1;
  pid_t owner = ::getpid();  // a forked child must not stop its parent's server
  std::mutex mu;
  std::atomic<int> counter{0};

  // fork+exec with output appended to `log`; in the child only async-signal-safe calls.
  pid_t spawn(const std::vector<std::string>& args, int stdinFd = -1, bool asServerUser = true) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const bool drop = asServerUser && dropPrivileges;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(fmt::format("fork failed: {}", std::strerror(errno)));
    if (pid == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      ::close_range(3, ~0U, 0);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  void runOrThrow(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(fmt::format("{} failed:\n{}", args[0], readFile(log)));
    }
  }

  // Waits until the server accepts connections; false when it exited first.
  bool waitReady() {
    const std::string info =
        fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres connect_timeout=2", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(server, &status, WNOHANG) == server) {
        server = -1;
        return false;
      }
      if (PQping(info.c_str()) == PQPING_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A shell that outlives a crashed or killed test program: when our end of its pipe closes
  // without the word "done", it kills the server; in every case it removes the folder.
  void startWatchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A line other than "done" names the server's new pid (after a restart).
    const std::string script =
        "pid=\"$1\"; while read -r word; do if [ \"$word\" = done ]; then rm -rf \"$2\"; exit 0; "
        "fi; pid=\"$word\"; done; kill -QUIT \"$pid\" 2>/dev/null; i=0; "
        "while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
        "kill -KILL \"$pid\" 2>/dev/null; rm -rf \"$2\"";
    watchdog = spawn({"/bin/sh", "-c", script, "sh", std::to_string(server), dir}, fds[0], false);
    ::close(fds[0]);
    watchdogPipe = fds[1];
  }

  void start() {
    bin = findBinDir();
    char tmpl[] = "/tmp/tb-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    data = dir + "/data";
    log = dir + "/server.log";
    if (::geteuid() == 0) {
      // initdb refuses to run as root: the server runs as the postgres user.
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("running as root but no postgres user");
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      dropPrivileges = true;
      if (::chown(dir.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
    }
    ::chmod(dir.c_str(), 0700);

    runOrThrow({bin + "/initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                "--locale=C", "--no-sync"});
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = std::to_string(freePort());
      server = spawnServer();
      if (waitReady()) {
        startWatchdog();
        return;
      }
      if (server > 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        server = -1;
      }
    }
    throw std::runtime_error(fmt::format("PostgreSQL did not start:\n{}", readFile(log)));
  }

  pid_t spawnServer() {
    return spawn({bin + "/postgres",
                  "-D",
                  data,
                  "-p",
                  port,
                  "-k",
                  dir,
                  "-c",
                  "listen_addresses=127.0.0.1",
                  "-c",
                  "fsync=off",
                  "-c",
                  "synchronous_commit=off",
                  "-c",
                  "full_page_writes=off",
                  "-c",
                  "max_connections=300",
                  "-c",
                  "shared_buffers=16MB",
                  "-c",
                  "dynamic_shared_memory_type=mmap"});
  }

  void restart(std::chrono::milliseconds down) {
    std::lock_guard lock(mu);
    if (server > 0) {
      ::kill(server, SIGINT);  // fast shutdown: sessions are ended, as in a real restart
      while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
      }
      server = -1;
    }
    std::this_thread::sleep_for(down);
    server = spawnServer();
    if (!waitReady()) {
      throw std::runtime_error(fmt::format("PostgreSQL did not restart:\n{}", readFile(log)));
    }
    const std::string line = std::to_string(server) + "\n";
    [[maybe_unused]] auto n = ::write(watchdogPipe, line.data(), line.size());
  }

  // The postmaster and its children (backends, auxiliary processes), by /proc.
  std::vector<pid_t> serverProcesses() {
    std::vector<pid_t> out{server};
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
      std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t ppid = -1;
      rest >> state >> ppid;
      if (ppid == server) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  }

  std::vector<pid_t> frozen;
  void freeze() {
    std::lock_guard lock(mu);
    if (server <= 0 || !frozen.empty()) return;
    ::kill(server, SIGSTOP);  // first, so that it starts no child meanwhile
    frozen = serverProcesses();
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
  }
  void thaw() {
    std::lock_guard lock(mu);
    for (pid_t p : frozen) ::kill(p, SIGCONT);
    frozen.clear();
  }

  void stop() {
    if (::getpid() != owner) return;
    thaw();
    if (server > 0) {
      ::kill(server, SIGQUIT);
      ::waitpid(server, nullptr, 0);
      server = -1;
    }
    if (watchdogPipe >= 0) {
      [[maybe_unused]] auto n = ::write(watchdogPipe, "done\n", 5);
      ::close(watchdogPipe);
      watchdogPipe = -1;
      ::waitpid(watchdog, nullptr, 0);
    } else if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  std::string adminInfo(const std::string& dbname) const {
    return fmt::format("host=127.0.0.1 port={} user=postgres dbname={}", port, dbname);
  }
};

PgServer::PgServer() : impl_(new Impl) {
  try {
    impl_->start();
  } catch (...) {
    impl_->stop();
    delete impl_;
    throw;
  }
}

PgServer::~PgServer() {
  impl_->stop();
  delete impl_;
}

PgServer& PgServer::Get() {
  static PgServer server;
  return server;
}

PgConn PgServer::FreshDatabase() {
  PgConn c{"127.0.0.1", impl_->port, "postgres", "",
           fmt::format("tb_{}_{}", ::getpid(), impl_->counter.fetch_add(1))};
  try {
    std::lock_guard lock(impl_->mu);
    pqxx::connection conn(impl_->adminInfo("postgres"));
    pqxx::nontransaction tx(conn);
    tx.exec(fmt::format("CREATE DATABASE {} TEMPLATE template0", c.dbname));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot create database {}: {}", c.dbname, e.what()));
  }
  return c;
}

void PgServer::Restart(std::chrono::milliseconds down) { impl_->restart(down); }
void PgServer::Freeze() { impl_->freeze(); }
void PgServer::Thaw() { impl_->thaw(); }

PgConn PgServer::MigratedDatabase() {
  PgConn c = FreshDatabase();
  auto applied = platform::pg::Migrate(c.ConnString(), MigrationDir());
  if (!applied) throw std::runtime_error("migrations failed: " + applied.error().message);
  return c;
}

void PgServer::Exec(const PgConn& db, const std::string& sql) {
  try {
    pqxx::connection conn(impl_->adminInfo(db.dbname));
    pqxx::nontransaction tx(conn);
    tx.exec(sql);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("fixture SQL failed: {}", e.what()));
  }
}

std::vector<std::vector<std::string>> PgServer::Query(const PgConn& db, const std::string& sql) {
  try {
    pqxx::connection conn(impl_->adminInfo(db.dbname));
    pqxx::nontransaction tx(conn);
    std::vector<std::vector<std::string>> out;
    for (const auto& row : tx.exec(sql)) {
      auto& r = out.emplace_back();
      for (const auto& f : row) r.push_back(f.is_null() ? "" : f.c_str());
    }
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("fixture query failed: {}", e.what()));
  }
}

}  // namespace teambridge::testsupport
