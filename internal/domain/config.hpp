// The configuration module: the one place the process reads its settings. The record is read once
// at start from the environment (after the env file has been loaded into it, see platform/env)
// and shared by reference; every other module takes the values it needs from it, and no other
// code reads the environment. Read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/domain/models.hpp"
#include "platform/core/endpoint.hpp"
#include "platform/core/error.hpp"
#include "platform/core/exit.hpp"

namespace teambridge::domain {

struct GitConfig {
  std::string BaseUrl;  // GIT_BASE_URL
  std::string Token;    // GIT_TOKEN
  std::string User;     // GIT_USER
  std::string OrgName;  // ORG
  std::string Team;     // TEAM
};

struct CloudConfig {
  std::string BaseUrl;  // CLOUD_BASE_URL
  std::string User;     // CLOUD_USER
  std::string Pass;     // CLOUD_PASS
  std::string RootDir;  // ROOTDIR
};

struct CodaConfig {
  std::string Farm;                            // CODA_TOKEN1
  std::string Develop;                         // CODA_TOKEN2
  std::string DocID;                           // CODA_DOC_ID
  std::string RuleID;                          // CODA_RULE_ID
  std::string APIURL = platform::kCodaAPIURL;  // CODA_API_URL
};

struct DBConfig {
  std::string Host;     // DB_HOST
  std::string Port;     // DB_PORT
  std::string Name;     // DB_NAME
  std::string User;     // DB_USER
  std::string Pass;     // DB_PASS
  std::string SslMode;  // SSLMODE
  // Time-outs in seconds, 0 for none; unset or unreadable gives the default.
  int ConnectTimeout = 5;     // DB_CONNECT_TIMEOUT: connecting, start-up exchange included
  int StatementTimeout = 10;  // DB_STATEMENT_TIMEOUT: one statement
  int KeepaliveTimeout = 15;  // DB_KEEPALIVE_TIMEOUT: a silent peer is given up after this
};

struct TelegramConfig {
  std::string Token;                               // TG_API
  int64_t AdminID = 0;                             // TG_ADMIN_ID; 0 when missing or not a number
  std::string InviteLink;                          // TG_INVITE_LINK
  std::string APIURL = platform::kTelegramAPIURL;  // TG_API_URL
  // TGSPAM: the chat that log copies go to at start; /init changes the handler's chat, not this.
  std::string LogChat = {};
};

struct DiscordConfig {
  std::string Token;                              // DISCORD_TOKEN
  std::string IsProjectChannel;                   // PROJECTS_CHANNEL_GROUP
  std::string IsTaskForum;                        // TASKS_CHANNEL
  std::string APIURL = platform::kDiscordAPIURL;  // DISCORD_API_URL
  // DISCORD_GATEWAY_URL; empty: the address that get-gateway-bot returns.
  std::string GatewayURL;
  // DISCORD_WEB_URL, without a trailing "/": the web client, for channel links.
  std::string WebURL = platform::kDiscordWebURL;
};

// The proxy variables libcurl honours for the REST calls; the gateway takes the same route.
struct ProxyConfig {
  std::string HttpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string HttpProxy;   // http_proxy (curl reads no upper-case form of it)
  std::string AllProxy;    // all_proxy, else ALL_PROXY
  std::string NoProxy;     // no_proxy, else NO_PROXY
};

struct Config {
  GitConfig Git;
  CloudConfig Cloud;
  CodaConfig Coda;
  DBConfig DB;
  TelegramConfig Telegram;
  DiscordConfig Discord;
  ProxyConfig Proxy;
  // METRICS_ADDR: where /healthz and /metrics are served ("127.0.0.1:9464"); empty: not at all.
  std::string MetricsAddr;
  // LOG_LEVEL (error, warn, info, debug; empty: info) and LOG_FORMAT (text or json; empty: text),
  // as given; the entry point reads them.
  std::string LogLevel;
  std::string LogFormat;
  // HA_GROUP: replicas with the same name on one database elect one active among them (see
  // docs/operations.md); empty: this process acts alone, as without replicas.
  std::string HAGroup;
};

// The secret settings, each of which may instead be read from the file that NAME_FILE names.
inline constexpr const char* kSecretKeys[] = {
    "DISCORD_TOKEN", "TG_API", "GIT_TOKEN", "CLOUD_PASS", "CODA_TOKEN1", "CODA_TOKEN2", "DB_PASS"};

// Loads the env file at `env` into the process environment (never overriding a variable already
// set) and reads the configuration keys. Logs "loading ENV from: %s"; a file that cannot be loaded
// gives the exit with status 1 and the fatal line "Error while loading env file" (after a log line
// with the reason).
std::expected<Config, platform::ProcessExit> InitConfig(const std::string& env);

// Reads the configuration keys from the process environment (no file). Secrets given as NAME_FILE
// are not read here: see ReadSecretFiles.
Config ReadConfigFromEnv();

// For each secret key with NAME_FILE set, the file's content (one trailing line feed, or CR LF,
// removed) becomes the value. An error naming the setting when both NAME and NAME_FILE are set or
// the file cannot be read; the error never carries the content.
MaybeError ReadSecretFiles(Config& c);

// The names of the settings that every part of the bot needs and that are empty, in the order of
// the example file; nothing of their values.
std::vector<std::string> EmptyRequiredSettings(const Config& c);

}  // namespace teambridge::domain
