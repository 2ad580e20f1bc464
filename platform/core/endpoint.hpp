// The public addresses of the outside services: the defaults of the configuration's endpoint
// settings (internal/domain/config), which override each from the environment, and of the clients
// that are given no address.
#pragma once

namespace teambridge::platform {

inline constexpr const char* kDiscordAPIURL = "https://discord.com/api/v10";  // DISCORD_API_URL
inline constexpr const char* kDiscordWebURL = "https://discord.com";          // DISCORD_WEB_URL
inline constexpr const char* kTelegramAPIURL = "https://api.telegram.org";    // TG_API_URL
inline constexpr const char* kCodaAPIURL = "https://coda.io/apis/v1";         // CODA_API_URL
// DISCORD_GATEWAY_URL has no default: the URL that get-gateway returns.

}  // namespace teambridge::platform
