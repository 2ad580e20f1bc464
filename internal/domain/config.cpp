#include "internal/domain/config.hpp"

#include <charconv>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/env/env.hpp"

namespace teambridge::domain {
namespace {

std::string get(const char* key) { return platform::env::FromProcess(key).value_or(""); }

// The value of `key` when set and not empty, else `def`.
std::string endpoint(const char* key, const char* def) {
  std::string v = get(key);
  return v.empty() ? std::string(def) : v;
}

// The lower-case variable, else the upper-case one when there is one, as libcurl reads them.
std::string proxyVar(const char* lower, const char* upper) {
  std::string v = get(lower);
  return v.empty() && upper != nullptr ? get(upper) : v;
}

// Whole seconds, 0 to a day; unset keeps `def`, anything else unreadable keeps it with a log line.
int seconds(const char* key, int def) {
  const std::string s = get(key);
  if (s.empty()) return def;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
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
  c.Discord.WebURL = endpoint("DISCORD_WEB_URL", platform::kDiscordWebURL);
  // Links are made as WebURL + "/channels/...".
  while (!c.Discord.WebURL.empty() && c.Discord.WebURL.back() == '/') c.Discord.WebURL.pop_back();

  c.Proxy.HttpsProxy = proxyVar("https_proxy", "HTTPS_PROXY");
  c.Proxy.HttpProxy = proxyVar("http_proxy", nullptr);
  c.Proxy.AllProxy = proxyVar("all_proxy", "ALL_PROXY");
  c.Proxy.NoProxy = proxyVar("no_proxy", "NO_PROXY");

  c.MetricsAddr = get("METRICS_ADDR");
  c.HAGroup = get("HA_GROUP");
  return c;
}

std::expected<Config, platform::ProcessExit> InitConfig(const std::string& env) {
  platform::log::Printf("loading ENV from: {}", env);
  if (auto err = platform::env::Load(env)) {
    // The reason names the file and line only, never a value.
    platform::log::Print(err->message);
    return std::unexpected(platform::ProcessExit{1, "Error while loading env file"});
  }
  return ReadConfigFromEnv();
}

}  // namespace teambridge::domain
