/*
 * Reads the flags, builds one World, serves it through a WebServer and sleeps until SIGINT or
 * SIGTERM. The settings file comes after the server has started, because it holds the page's URL
 * and port 0 is resolved only by then. The line on standard output comes last, so a program
 * waiting for it finds the page up and the settings written. The exit status is 2 for a bad
 * command line, 1 for a failed start and 0 after a signal.
 */
#include "sandbox/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "sandbox/web_server.hpp"
#include "sandbox/world.hpp"

namespace teambridge::sandbox {
namespace {

// Written beside, then renamed, so a reader never sees half a file.
bool writeSettings(const std::string& path, const std::vector<std::string>& lines) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = "# Written by teambridge-sandbox for this run only.\n";
  for (const auto& l : lines) text += l + "\n";
  // A short write counts as a failure. The close runs even then, and the rename only if both
  // succeeded, so an earlier settings file survives a failed run.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: teambridge-sandbox [--port N] [--settings FILE] [--web DIR] "
               "[--db-port N] [--bot-log FILE]\n");
  return 2;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  uint16_t port = 8750;
  std::string settings;
  std::filesystem::path web = DefaultWebDir();
  uint16_t dbPort = 0;
  std::string botLog;
  auto portValue = [](std::string_view v, uint16_t& out) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
    // Parsing into a wider type lets 65536 be refused instead of wrapping to 0; "8750x" fails
    // because parsing stops before its end.
    if (ec != std::errc() || end != v.data() + v.size() || p > 65535) return false;
    out = static_cast<uint16_t>(p);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    if (a == "--port") {
      if (!portValue(v, port)) return usage();
    } else if (a == "--db-port") {
      // 0 means "no relay" further down, so it cannot be a database port.
      if (!portValue(v, dbPort) || dbPort == 0) return usage();
    } else if (a == "--bot-log") {
      botLog = v;
    } else if (a == "--settings") {
      settings = v;
    } else if (a == "--web") {
      web = v;
    } else {
      return usage();
    }
  }
  if (!std::filesystem::exists(web / "index.html")) {
    std::fprintf(stderr, "teambridge-sandbox: no page files in %s\n", web.c_str());
    return 1;
  }

  // Blocked before any server thread starts, so only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  World world;
  if (dbPort != 0) {
    if (auto err = world.RelayDatabase(dbPort); !err.empty()) {
      std::fprintf(stderr, "teambridge-sandbox: cannot relay the database: %s\n", err.c_str());
      return 1;
    }
  }
  if (!botLog.empty()) world.WatchLog(botLog);
  // Declared after the world it refers to, so it is destroyed first.
  WebServer page(world, web);
  if (auto err = page.Start(port)) {
    std::fprintf(stderr, "teambridge-sandbox: %s\n", err->message.c_str());
    return 1;
  }
  if (!settings.empty() && !writeSettings(settings, world.BotSettings(page.URL()))) {
    std::fprintf(stderr, "teambridge-sandbox: cannot write %s\n", settings.c_str());
    return 1;
  }
  std::printf("teambridge-sandbox: the page is at %s/\n", page.URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  page.Stop();
  return 0;
}

}  // namespace teambridge::sandbox
