// The sandbox world: every outside service the bot talks to, as our own fakes on 127.0.0.1, seeded
// with a small team (a Discord server with a projects category and a task forum, three people, a
// Telegram group and log chat), plus what a person in that world can do and see. The web page
// (web_server.hpp) is a window onto this object.
//
// Thread safety: every method may be called from any thread. Failure: an action a person could not
// do returns an Error with the text the page shows; nothing here throws on outside input.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::sandbox {

struct Person {
  std::string key;   // "admin", "alice", "bob"
  std::string name;  // Discord user name and Telegram user name
  std::string discordID;
  int64_t telegramID = 0;
  bool admin = false;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The bot's settings ("KEY=value" lines) that point it at this world and at its metrics port;
  // the database only as DB_HOST and DB_PORT of the relay when RelayDatabase was called. Links to
  // the Discord web client and the Telegram invitation point at `pageURL`.
  std::vector<std::string> BotSettings(const std::string& pageURL) const;
  const std::vector<Person>& People() const;

  // Everything the page shows. `channel` picks the Discord channel or thread whose messages come
  // along (empty: none).
  nlohmann::json State(const std::string& channel) const;

  // What a person does; each input was sent by the page and is checked here.
  using Result = std::expected<nlohmann::json, platform::Error>;
  Result Command(const nlohmann::json& in);   // {channel, user, name, options: {name: value}}
  Result Press(const nlohmann::json& in);     // {channel, message, user, custom_id}
  Result Post(const nlohmann::json& in);      // {forum, user, title, content}
  Result Say(const nlohmann::json& in);       // {channel, user, content}
  Result Telegram(const nlohmann::json& in);  // {chat, user, text}

  // The operator's side. The database on 127.0.0.1:`port` is reached by the bot through a relay
  // of this world, so that it can be stopped; an error text when the relay cannot listen.
  std::string RelayDatabase(uint16_t port);
  // The file the bot's standard error goes to; its new lines are read on each Operator call.
  void WatchLog(const std::string& path);
  // Log lines after sequence number `logSince`, the bot's /healthz and a few /metrics figures,
  // the outside calls the bot made (newest first) and the fault switches.
  nlohmann::json Operator(int64_t logSince) const;
  Result SetFault(const nlohmann::json& in);  // {name, on}

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::sandbox
