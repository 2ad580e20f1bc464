// scripts/run reads the bot's command line itself, to know which settings file to check and
// whether to start a local database: its reading is held here to what the built bot does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace teambridge::app {
namespace {

namespace fs = std::filesystem;

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

Output shell(const std::string& command) {
  Output o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.text.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + shellQuoted(a);
  return s;
}

struct Bot {
  int status = -1;
  std::string file;  // as named in "loading ENV from: <file>", from the repository root
};

Bot botsReading(const fs::path& root, const std::vector<std::string>& args) {
  const char* bin = std::getenv("TEAMBRIDGE_BINARY");
  if (bin == nullptr) {
    ADD_FAILURE() << "TEAMBRIDGE_BINARY is not set";
    return {};
  }
  Output o = shell("cd " + shellQuoted((root / "cmd").string()) + " && exec " + shellQuoted(bin) +
                   joined(args) + " </dev/null");
  Bot b{o.status, {}};
  const std::string mark = "loading ENV from: ";
  if (auto at = o.text.find(mark); at != std::string::npos) {
    at += mark.size();
    b.file = fs::path("cmd/" + o.text.substr(at, o.text.find('\n', at) - at))
                 .lexically_normal()
                 .string();
  }
  return b;
}

struct Script {
  std::string file;
  bool help = false;
};

Script scriptsReading(const std::vector<std::string>& args) {
  const std::string lib = std::string(TEAMBRIDGE_SOURCE_DIR) + "/scripts/lib/settings_file.bash";
  Output o = shell("bash -c " +
                   shellQuoted("set -euo pipefail; source " + shellQuoted(lib) +
                               "; settings_file \"$@\"; if wants_help \"$@\"; then echo help; fi") +
                   " run" + joined(args));
  EXPECT_EQ(o.status, 0) << o.text;
  Script s;
  s.file = o.text.substr(0, o.text.find('\n'));
  s.help = o.text.ends_with("\nhelp\n");
  return s;
}

TEST(RunScript, ReadsTheCommandLineAsTheBotDoes) {
  const fs::path root = fs::temp_directory_path() / ("tb_run_script_" + std::to_string(::getpid()));
  fs::create_directories(root / "cmd");
  fs::create_directories(root / "docker");
  // Unreadable on purpose: the bot names the file it loads, then stops.
  for (const char* f : {"cmd/.env", "cmd/prod.env", "docker/prod.env"}) {
    std::ofstream(root / f) << "not env syntax\n";
  }
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-env", "0"},
      {"-env=1"},
      {"--env=1"},
      {"--env", "0"},
      {"-env", "7"},
      {"-env", "-1"},
      {"-env=01"},
      {"-env=+1"},
      {"-env=-0"},
      {"-env=0x1"},
      {"-env=0X1"},
      {"-env=0b1"},
      {"-env=0o1"},
      {"-env=0_1"},
      {"-env=1_0"},
      {"-env=0x0"},
      {"-env=-1"},
      {"-env", "1", "-env", "0"},
      {"-env", "1", "rest", "-env", "0"},
      {"--", "-env", "1"},
      {"plain", "-env", "1"},
      {"-env", "0", "--", "-env", "1"},
      {"-h"},
      {"-help"},
      {"--help"},
      {"-env", "1", "-h"},
      {"-h=true"},
      {"--", "-h"},
  };
  for (const auto& args : cases) {
    const Bot bot = botsReading(root, args);
    const Script script = scriptsReading(args);
    // Asked for its usage, the bot prints it and reads no file; a command line it refuses ends
    // it before any file too, and then the script's choice does not matter.
    EXPECT_EQ(script.help, bot.status == 0 && bot.file.empty()) << joined(args);
    if (!bot.file.empty()) {
      EXPECT_EQ(script.file, bot.file) << joined(args);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace teambridge::app
