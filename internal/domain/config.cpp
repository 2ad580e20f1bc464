/*
 * Gathers the process settings into one Config. InitConfig sets the order: the env file is loaded
 * into the environment, ReadConfigFromEnv copies the variables, then ReadSecretFiles overwrites
 * the secrets that are given as files. The env file has to come first because it may itself define
 * the NAME_FILE variables. The first failure ends the start with a ProcessExit and no Config.
 */
#include "internal/domain/config.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/env/env.hpp"

namespace teambridge::domain {
namespace {

// An unset variable and one set to nothing both come back empty, so the code below treats them
// alike.
std::string get(const char* key) { return platform::env::FromProcess(key).value_or(""); }

// The value of `key` when set and not empty, else `def`.
std::string endpoint(const char* key, const char* def) {
  std::string v = get(key);
  return v.empty() ? std::string(def) : v;
}

// The lower-case variable, else the upper-case one when there is one, as libcurl reads them.
std::string proxyVar(const char* lower, const char* upper) {
  std::string v = get(lower);
  // An empty lower-case variable counts as absent and does not hide the upper-case one.
  return v.empty() && upper != nullptr ? get(upper) : v;
}

// Whole seconds, 0 to a day; unset keeps `def`, anything else unreadable keeps it with a log line.
int seconds(const char* key, int def) {
  const std::string s = get(key);
  if (s.empty()) return def;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "10s", where 10 was parsed and "s" is left. A number too large for int is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 86400) {
    platform::log::Printf("{} is not a number of seconds from 0 to 86400; using {}", key, def);
    return def;
  }
  return v;
}

}  // namespace

Config ReadConfigFromEnv() {
  Config c;
  c.Git.BaseUrl = get("GIT_BASE_URL");
  c.Git.Token = get("GIT_TOKEN");
  c.Git.User = get("GIT_USER");
  c.Git.OrgName = get("ORG");
  c.Git.Team = get("TEAM");

  c.Cloud.BaseUrl = get("CLOUD_BASE_URL");
  c.Cloud.User = get("CLOUD_USER");
  c.Cloud.Pass = get("CLOUD_PASS");
  c.Cloud.RootDir = get("ROOTDIR");

  c.Coda.Farm = get("CODA_TOKEN1");
  c.Coda.Develop = get("CODA_TOKEN2");
  c.Coda.DocID = get("CODA_DOC_ID");
  c.Coda.RuleID = get("CODA_RULE_ID");
  c.Coda.APIURL = endpoint("CODA_API_URL", platform::kCodaAPIURL);

  c.DB.Host = get("DB_HOST");
  c.DB.Port = get("DB_PORT");
  c.DB.Name = get("DB_NAME");
  c.DB.User = get("DB_USER");
  c.DB.Pass = get("DB_PASS");
  c.DB.SslMode = get("SSLMODE");
  // The field's own initial value is passed as the default, so the defaults stay in DBConfig
  // alone. An explicit 0 is in range and replaces it.
  c.DB.ConnectTimeout = seconds("DB_CONNECT_TIMEOUT", c.DB.ConnectTimeout);
  c.DB.StatementTimeout = seconds("DB_STATEMENT_TIMEOUT", c.DB.StatementTimeout);
  c.DB.KeepaliveTimeout = seconds("DB_KEEPALIVE_TIMEOUT", c.DB.KeepaliveTimeout);

  c.Telegram.Token = get("TG_API");
  // Anything but a whole signed 64-bit decimal is no user.
  c.Telegram.AdminID = platform::ParseInt64(get("TG_ADMIN_ID")).value_or(0);
  c.Telegram.InviteLink = get("TG_INVITE_LINK");
  c.Telegram.APIURL = endpoint("TG_API_URL", platform::kTelegramAPIURL);
  c.Telegram.LogChat = get("TGSPAM");

  c.Discord.Token = get("DISCORD_TOKEN");
  c.Discord.IsProjectChannel = get("PROJECTS_CHANNEL_GROUP");
  c.Discord.IsTaskForum = get("TASKS_CHANNEL");
  c.Discord.APIURL = endpoint("DISCORD_API_URL", platform::kDiscordAPIURL);
  c.Discord.GatewayURL = get("DISCORD_GATEWAY_URL");
  // All trailing slashes go, so "host//" becomes "host" and the joined link has a single slash.
  c.Discord.WebURL = endpoint("DISCORD_WEB_URL", platform::kDiscordWebURL);
  // Links are made as WebURL + "/channels/...".
  while (!c.Discord.WebURL.empty() && c.Discord.WebURL.back() == '/') c.Discord.WebURL.pop_back();

  c.Proxy.HttpsProxy = proxyVar("https_proxy", "HTTPS_PROXY");
  c.Proxy.HttpProxy = proxyVar("http_proxy", nullptr);
  c.Proxy.AllProxy = proxyVar("all_proxy", "ALL_PROXY");
  c.Proxy.NoProxy = proxyVar("no_proxy", "NO_PROXY");

  c.MetricsAddr = get("METRICS_ADDR");
  c.LogLevel = get("LOG_LEVEL");
  c.LogFormat = get("LOG_FORMAT");
  c.HAGroup = get("HA_GROUP");
  return c;
}

namespace {

// Points into `c`, so the result is valid only as long as `c` is. ReadSecretFiles dereferences it
// unchecked: a name added to kSecretKeys needs a branch here too, or its file would be stored
// through a null pointer.
std::string* secretField(Config& c, std::string_view key) {
  if (key == "DISCORD_TOKEN") return &c.Discord.Token;
  if (key == "TG_API") return &c.Telegram.Token;
  if (key == "GIT_TOKEN") return &c.Git.Token;
  if (key == "CLOUD_PASS") return &c.Cloud.Pass;
  if (key == "CODA_TOKEN1") return &c.Coda.Farm;
  if (key == "CODA_TOKEN2") return &c.Coda.Develop;
  if (key == "DB_PASS") return &c.DB.Pass;
  return nullptr;
}

// A secret is a token or a password: far below this.
constexpr std::size_t kMaxSecretFile = 64 * 1024;

}  // namespace

// Works in the order of kSecretKeys and stops at the first error. Secrets stored before that stay
// in `c`; InitConfig drops the whole record then.
MaybeError ReadSecretFiles(Config& c) {
  for (const char* key : kSecretKeys) {
    const std::string fileKey = std::string(key) + "_FILE";
    const std::string path = get(fileKey.c_str());
    if (path.empty()) continue;
    // Asks the environment, not `c`. A NAME that is present but empty is no conflict, so an env
    // file may keep a blank DB_PASS beside DB_PASS_FILE.
    if (!get(key).empty()) {
      return Errorf("{} and {} are both set; keep one of them", key, fileKey);
    }
    // Binary mode keeps the bytes as they are on disk, so the line ending is trimmed below in one
    // way on each platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Errorf("{}: cannot read {}: {}", fileKey, path, std::strerror(errno));
    }
    std::string v;
    char buf[4096];
    // The last, short block makes read() fail although it delivered bytes; gcount() keeps that
    // block. A file of 5000 bytes gives 4096, then 904 with a failed read, then 0, which ends the
    // loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      v.append(buf, static_cast<std::size_t>(in.gcount()));
      // Checked after each block, so a path that yields endless data is given up at little more
      // than 64 KiB.
      if (v.size() > kMaxSecretFile)
        return Errorf("{}: {} is too large for a secret", fileKey, path);
    }
    // End of file and a read error both end the loop; only bad() tells them apart, so that a
    // partly read secret is not stored.
    if (in.bad()) return Errorf("{}: cannot read {}", fileKey, path);
    // The line feed has to go first for the CR before it to become the last character: "abc\r\n"
    // gives "abc", while "abc\n\n" keeps one line feed.
    if (!v.empty() && v.back() == '\n') v.pop_back();
    if (!v.empty() && v.back() == '\r') v.pop_back();
    *secretField(c, key) = std::move(v);
  }
  return std::nullopt;
}

// Call it after ReadSecretFiles: before that, a token given through DISCORD_TOKEN_FILE is still
// empty and would be listed as missing.
std::vector<std::string> EmptyRequiredSettings(const Config& c) {
  // DB_HOST, DB_PORT and DB_PASS may be empty on purpose (libpq's defaults, a local socket with
  // peer login); the optional keys of the example file are not listed.
  const std::pair<const char*, const std::string*> required[] = {
      {"GIT_BASE_URL", &c.Git.BaseUrl},
      {"GIT_TOKEN", &c.Git.Token},
      {"ORG", &c.Git.OrgName},
      {"CLOUD_BASE_URL", &c.Cloud.BaseUrl},
      {"CLOUD_USER", &c.Cloud.User},
      {"CLOUD_PASS", &c.Cloud.Pass},
      {"ROOTDIR", &c.Cloud.RootDir},
      {"CODA_TOKEN2", &c.Coda.Develop},
      {"CODA_DOC_ID", &c.Coda.DocID},
      {"CODA_RULE_ID", &c.Coda.RuleID},
      {"DB_NAME", &c.DB.Name},
      {"DB_USER", &c.DB.User},
      {"TG_API", &c.Telegram.Token},
      {"DISCORD_TOKEN", &c.Discord.Token},
      {"PROJECTS_CHANNEL_GROUP", &c.Discord.IsProjectChannel},
      {"TASKS_CHANNEL", &c.Discord.IsTaskForum},
  };
  std::vector<std::string> out;
  for (const auto& [name, value] : required) {
    if (value->empty()) out.emplace_back(name);
  }
  return out;
}

std::expected<Config, platform::ProcessExit> InitConfig(const std::string& env) {
  platform::log::Printf("loading ENV from: {}", env);
  if (auto err = platform::env::Load(env)) {
    // The reason names the file and line only, never a value.
    platform::log::Print(err->message);
    return std::unexpected(platform::ProcessExit{1, "Error while loading env file"});
  }
  Config c = ReadConfigFromEnv();
  // Here the error's own text is the exit message, as it names the setting at fault; a failed load
  // above logs its reason and exits with a fixed line.
  if (auto err = ReadSecretFiles(c)) return std::unexpected(platform::ProcessExit{1, err->message});
  return c;
}

}  // namespace teambridge::domain
