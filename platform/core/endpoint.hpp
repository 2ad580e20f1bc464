// Outside endpoints: a public address by default, overridden from the environment (the env file
// counts), so tests and self-hosted servers can point the process elsewhere.
#pragma once

#include <cstdlib>
#include <string>

namespace teambridge::platform {

inline constexpr const char* kDiscordAPIURL = "https://discord.com/api/v10";  // DISCORD_API_URL
inline constexpr const char* kDiscordWebURL = "https://discord.com";          // DISCORD_WEB_URL
inline constexpr const char* kTelegramAPIURL = "https://api.telegram.org";    // TG_API_URL
inline constexpr const char* kCodaAPIURL = "https://coda.io/apis/v1";         // CODA_API_URL
// DISCORD_GATEWAY_URL has no default: the URL that get-gateway returns.

// The value of `var` when set and not empty, else `def`. Read at construction, never per request.
inline std::string Endpoint(const char* var, const char* def) {
  const char* v = std::getenv(var);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(def);
}

}  // namespace teambridge::platform
