/*
 * Plays the services the bot talks to (Discord, Telegram, GitHub, WebDAV and Coda) and lets the
 * page act in them as one of a few seeded people. BotSettings hands the bot the fakes' addresses
 * and credentials; the page's actions enter through the methods that take JSON, and State reads
 * the outcome back as one snapshot. SetFault makes the fakes misbehave, and Operator reports the
 * switches with the log and the bot's health. Requests come from several server threads: mu guards
 * the Telegram timeline, faultMu the switch states, and applyMu, taken before faultMu, lets one
 * switch change at a time.
 */
#include "sandbox/world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "sandbox/db_proxy.hpp"
#include "sandbox/fakes/discord/fake_discord.hpp"
#include "sandbox/fakes/services/fake_coda.hpp"
#include "sandbox/fakes/services/fake_github.hpp"
#include "sandbox/fakes/services/fake_webdav.hpp"
#include "sandbox/fakes/telegram/fake_bot_api.hpp"
#include "sandbox/operator.hpp"

namespace teambridge::sandbox {
namespace {

using nlohmann::json;
namespace dc = platform::discord;
using fakes::discord::FakeDiscord;
using fakes::telegram::FakeBotAPI;

// Longest text a person may type into one field; Discord's own message limit is 2000.
constexpr std::size_t kMaxText = 4000;

// Negative, as group chat ids are in Telegram, so neither can equal a person's private chat id,
// which counts up from 100001.
constexpr int64_t kGroupChat = -1001000000001;
constexpr int64_t kLogChat = -1001000000002;

// Two digits a byte, so randomHex(24) gives 48 characters.
std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

platform::Error bad(std::string text) { return platform::Error(std::move(text)); }

// A text field of the page's input: present, a string, not too long.
std::expected<std::string, platform::Error> text(const json& in, const char* key,
                                                 bool required = true) {
  // Null counts as absent. The key is checked before it is read, because indexing a const object
  // with a missing key is undefined in this JSON library.
  if (!in.is_object() || !in.contains(key) || in[key].is_null()) {
    if (required) return std::unexpected(bad(fmt::format("missing field \"{}\"", key)));
    return std::string();
  }
  if (!in[key].is_string())
    return std::unexpected(bad(fmt::format("field \"{}\" is no text", key)));
  const auto& s = in[key].get_ref<const std::string&>();
  // The size is in bytes, not letters: 2000 Cyrillic letters take 4000 bytes in UTF-8 and just
  // fit, 2001 do not.
  if (s.size() > kMaxText)
    return std::unexpected(bad(fmt::format("field \"{}\" is too long", key)));
  // An optional field may be sent empty and then reads the same as one left out, so callers only
  // test for the empty string.
  if (required && s.empty()) return std::unexpected(bad(fmt::format("field \"{}\" is empty", key)));
  return s;
}

// The texts in kFaults spell out these durations by hand, so a change here needs the same change
// there.
constexpr std::chrono::seconds kCodaSlow{15};
constexpr std::chrono::seconds kGatewayCutEvery{10};
constexpr int kRetryAfterSeconds = 2;

// The fault switches, as the page lists them.
struct FaultInfo {
  const char* name;
  const char* label;
  const char* what;
};
// SetFault looks a switch up by name here, and applyFault branches on the same name. A new row
// appears in Operator's list by itself but does nothing until applyFault has a branch for it.
constexpr FaultInfo kFaults[] = {
    {"coda_slow", "Coda slow", "Coda answers every webhook call only after 15 s."},
    {"github_500", "GitHub 500", "GitHub answers every request with 500 Internal Server Error."},
    {"webdav_507", "WebDAV 507", "WebDAV answers every request with 507 Insufficient Storage."},
    {"discord_429", "Discord 429",
     "Discord refuses every second REST request (interaction callbacks aside) with 429 and "
     "Retry-After: 2 s."},
    {"gateway_drop", "Gateway drops",
     "Discord's gateway cuts the bot's connection without a close frame, now and every 10 s."},
    {"db_stop", "Database down",
     "The database goes away: open connections are cut, new ones closed at once."},
};

json tagJSON(const dc::ForumTag& t) {
  return {{"id", t.id}, {"name", t.name}, {"emoji", t.emoji_name}, {"moderated", t.moderated}};
}

}  // namespace

// Members are built in the order they are declared, so the credentials stand above the fakes that
// are constructed from them. They are drawn anew for each World, so a settings file from an
// earlier run does not fit this one.
struct World::Impl {
  std::string discordToken = randomHex(24);
  // Has the shape of a Telegram bot token, a number, a colon and a secret; the number falls
  // between 700000 and 799998.
  std::string telegramToken =
      fmt::format("{}:{}", 700000 + (std::random_device{}() % 99999), randomHex(16));
  std::string gitToken = randomHex(20);
  std::string davPass = randomHex(12);
  std::string codaToken = randomHex(16);
  std::string codaDoc = "doc-" + randomHex(4);
  std::string codaRule = "rule-" + randomHex(4);

  // Before the fakes, so it outlives the threads that tell it of their exchanges.
  mutable OperatorLog ops;

  FakeDiscord discord{FakeDiscord::Options{.token = discordToken,
                                           .botName = "teambridge",
                                           .interactionDeadline = std::chrono::milliseconds(3000),
                                           .heartbeatInterval = std::chrono::milliseconds(41250),
                                           .messageContentIntent = true,
                                           .requireRegisteredCommands = true,
                                           .rateLimits = {}}};
  FakeBotAPI telegram{FakeBotAPI::Options{.token = telegramToken}};
  fakes::FakeGitHub github{gitToken, "sandbox-team"};
  fakes::FakeWebDAV webdav{"teambridge", davPass};
  fakes::FakeCoda coda{codaToken, codaDoc, codaRule};

  dc::Snowflake category, general, forum;
  // Filled in the constructor and left unchanged afterwards, which is why requests read it without
  // a lock and the pointers from person() stay valid as long as the World.
  std::vector<Person> people;

  // The operator's side: fault switches.
  DatabaseProxy dbRelay;
  // Read without a lock, so RelayDatabase has to be called before the page serves requests, as
  // RunProgram does.
  bool relayed = false;
  // Chosen once: BotSettings tells the bot to open this port and Operator asks the same one for
  // the bot's health.
  uint16_t metricsPort = FreeLoopbackPort();
  // Held for the whole change of a switch, including the wait for the cutter thread. Operator
  // takes only faultMu, so it can still list the switches meanwhile.
  std::mutex applyMu;
  mutable std::mutex faultMu;
  std::condition_variable faultCv;
  std::map<std::string, bool> faults;
  std::thread gatewayCutter;
  bool ending = false;

  // The Telegram conversations as the page shows them: what people sent and, in the order the
  // bot sent them, its answers.
  mutable std::mutex mu;
  // Mutable because State is const, yet has to pull in the bot's new answers before it shows the
  // timeline.
  mutable json tgTimeline = json::array();
  // How many entries of telegram.Sent() are in the timeline already. It works as an index into
  // that list, so it relies on the list only growing at its end.
  mutable std::size_t tgSentSeen = 0;
  int64_t tgMessageID = 1;

  Impl() {
    category = discord.AddCategory("Projects");
    general = discord.AddTextChannel("general");
    forum = discord.AddForum("tasks");
    const struct {
      const char* key;
      const char* name;
      bool admin;
    } seed[] = {{"admin", "ada_admin", true}, {"alice", "alice", false}, {"bob", "bob", false}};
    // The people get 100001, 100002 and 100003 in seed order. The page names a person by key; the
    // Discord id is whatever the fake assigns.
    int64_t tg = 100001;
    for (const auto& s : seed) {
      Person p{.key = s.key, .name = s.name, .discordID = "", .telegramID = tg++, .admin = s.admin};
      p.discordID = discord.AddMember("", p.name);
      people.push_back(p);
    }
    webdav.AddFolder("/Projects");
    // Watching starts before anyone can read BotSettings, so the bot's first exchange is recorded
    // too.
    ops.Watch("discord", discord.Http());
    ops.Watch("github", github.Server());
    ops.Watch("webdav", webdav.Server());
    ops.Watch("coda", coda.Server());
    ops.Watch("telegram", telegram.Http());
  }

  ~Impl() {
    {
      // Set under the lock, so the cutter cannot test the flag, find it false and then fall asleep
      // after the notify has passed.
      std::lock_guard lock(faultMu);
      ending = true;
    }
    dbRelay.Stop();
    faultCv.notify_all();
    // Destroying a std::thread that is still joinable would end the process.
    if (gatewayCutter.joinable()) gatewayCutter.join();
  }

  void cutGatewayNow() {
    discord.Gateway().DropConnections();
    ops.Note("info", "fake Discord gateway: cut the bot's connection without a close frame");
  }

  // While the switch is on, the gateway cuts the bot off again every few seconds.
  void cutGateway() {
    std::unique_lock lock(faultMu);
    for (;;) {
      // Returns after the full interval, or at once when the switch goes off or the World ends;
      // the check below tells the two apart.
      faultCv.wait_for(lock, kGatewayCutEvery,
                       [this] { return ending || !faults["gateway_drop"]; });
      if (ending || !faults["gateway_drop"]) return;
      // The cut runs unlocked, so SetFault and Operator need not wait for it. A switch turned off
      // meanwhile is not missed, because wait_for tests its condition before it sleeps.
      lock.unlock();
      cutGatewayNow();
      lock.lock();
    }
  }

  void applyFault(const std::string& name, bool on);

  const Person* person(const std::string& key) const {
    for (const auto& p : people) {
      if (p.key == key) return &p;
    }
    return nullptr;
  }

  // Brings the bot's new Telegram answers into the timeline; the caller holds `mu`.
  void syncTelegram() const {
    // Copies only what is new: with 5 answers sent and 3 seen it appends those at index 3 and 4,
    // and a second call right after appends nothing.
    auto sent = telegram.Sent();
    for (; tgSentSeen < sent.size(); ++tgSentSeen) {
      const json& m = sent[tgSentSeen];
      // The bot may send chat_id as a number or as text. Both end up as the same text, which is
      // also the form in which State gives the group and log ids, so they can be compared.
      json chat = m.value("chat_id", json());
      std::string chatText = chat.is_string() ? chat.get<std::string>() : chat.dump();
      tgTimeline.push_back({{"chat", chatText},
                            {"from", "TeamBridgeBot"},
                            {"bot", true},
                            {"text", m.value("text", "")},
                            {"html", m.value("parse_mode", "") == "HTML"}});
    }
  }

  json channelJSON(const fakes::discord::ChannelState& c,
                   const std::vector<fakes::discord::ChannelState>& all) const {
    json j{{"id", c.id},
           {"type", c.type},
           {"name", c.name},
           {"parent", c.parent_id},
           {"position", c.position},
           {"owner", c.owner_id}};
    json tags = json::array();
    for (const auto& t : c.available_tags) tags.push_back(tagJSON(t));
    j["available_tags"] = tags;
    json applied = json::array();
    for (const auto& id : c.applied_tags) {
      // A post carries only the ids of its tags; their names and emoji are kept by the parent
      // forum. When the parent or the tag is not found, the id itself serves as the name.
      json tag{{"id", id}, {"name", id}, {"emoji", ""}};
      for (const auto& p : all) {
        if (p.id != c.parent_id) continue;
        for (const auto& t : p.available_tags) {
          if (t.id == id) tag = tagJSON(t);
        }
      }
      applied.push_back(tag);
    }
    j["applied_tags"] = applied;
    return j;
  }

  json messagesJSON(const dc::Snowflake& channel) const {
    json out = json::array();
    for (const auto& m : discord.Messages(channel)) {
      json j{{"id", m.id},
             {"author", {{"id", m.author.id}, {"name", m.author.username}, {"bot", m.author.bot}}},
             {"pings",
              {{"everyone", m.pings.everyone}, {"users", m.pings.users}, {"roles", m.pings.roles}}},
             {"content", m.content},
             {"edited", m.edited},
             {"ephemeral", (m.flags & dc::kMessageFlagEphemeral) != 0},
             {"components", m.components_json.is_array() ? m.components_json : json::array()}};
      // An answer to an interaction also names the person who started it, which tells whose an
      // ephemeral message is. The field is left out when the fake does not know the interaction.
      if (!m.interaction_id.empty()) {
        if (auto in = discord.Interaction(m.interaction_id)) j["for_user"] = in->user_id;
      }
      out.push_back(std::move(j));
    }
    return out;
  }

  json commandsJSON() const {
    json out = json::array();
    for (const auto& c : discord.Commands()) {
      json opts = json::array();
      for (const auto& o : c.options) {
        json choices = json::array();
        for (const auto& ch : o.choices)
          choices.push_back({{"name", ch.name}, {"value", ch.value}});
        // An unset min_length becomes null, which keeps it apart from a minimum of 0.
        opts.push_back({{"name", o.name},
                        {"description", o.description},
                        {"type", o.type},
                        {"required", o.required},
                        {"min_length", o.min_length ? json(*o.min_length) : json()},
                        {"choices", choices}});
      }
      out.push_back({{"name", c.name}, {"description", c.description}, {"options", opts}});
    }
    return out;
  }

  json servicesJSON() const {
    json repos = json::array();
    for (const auto& name : github.RepoNames()) {
      json r{{"name", name}};
      // A repository that cannot be looked up is still listed, with its name alone.
      if (auto repo = github.GetRepo(name)) {
        r["private"] = repo->isPrivate;
        r["teams"] = repo->teamPermissions;
      }
      repos.push_back(r);
    }
    // Folders made so far: the collections the bot asked for that now exist.
    json folders = json::array();
    const std::string home = "/remote.php/dav/files/teambridge";
    // The list is rebuilt from the recorded requests: a MKCOL of
    // /remote.php/dav/files/teambridge/Projects/App/ gives /Projects/App once the prefix and the
    // closing slash are gone.
    for (const auto& r : webdav.Requests()) {
      if (r.method != "MKCOL" || !r.path.starts_with(home)) continue;
      std::string path = r.path.substr(home.size());
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      // Drops requests that made no folder, and folders that no longer exist.
      if (!webdav.Exists(path)) continue;
      json f{{"path", path}, {"fileid", webdav.FileID(path)}};
      // A folder the bot asked for more than once is listed once.
      if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    }
    json rows = json::array();
    for (const auto& p : coda.Payloads()) rows.push_back(p);
    return {{"repos", repos}, {"folders", folders}, {"coda", rows}};
  }
};

World::World() : impl_(std::make_unique<Impl>()) {}
World::~World() = default;

const std::vector<Person>& World::People() const { return impl_->people; }

std::vector<std::string> World::BotSettings(const std::string& pageURL) const {
  const Impl& w = *impl_;
  // Used below without a null check, so the seed list must keep a person with the key "admin".
  const Person* admin = w.person("admin");
  // The page's URL also serves as the Discord web address: WebServer answers paths under
  // /channels/ with the page, so message links built on it open there. Both Coda tokens are the
  // same because the fake is built with a single one.
  std::vector<std::string> out = {
      "DISCORD_TOKEN=" + w.discordToken,
      "DISCORD_API_URL=" + w.discord.APIURL(),
      "DISCORD_GATEWAY_URL=" + w.discord.GatewayURL(),
      "DISCORD_WEB_URL=" + pageURL,
      "PROJECTS_CHANNEL_GROUP=" + w.category,
      "TASKS_CHANNEL=" + w.forum,
      "TG_API=" + w.telegramToken,
      "TG_API_URL=" + w.telegram.BaseURL(),
      fmt::format("TG_ADMIN_ID={}", admin->telegramID),
      "TG_INVITE_LINK=" + pageURL,
      fmt::format("TGSPAM={}", kLogChat),
      "GIT_BASE_URL=" + w.github.BaseURL(),
      "GIT_TOKEN=" + w.gitToken,
      "GIT_USER=teambridge",
      "ORG=sandbox-team",
      "TEAM=devs",
      "CLOUD_BASE_URL=" + w.webdav.BaseURL(),
      "CLOUD_USER=teambridge",
      "CLOUD_PASS=" + w.davPass,
      "ROOTDIR=/Projects/",
      "CODA_API_URL=" + w.coda.BaseURL(),
      "CODA_TOKEN1=" + w.codaToken,
      "CODA_TOKEN2=" + w.codaToken,
      "CODA_DOC_ID=" + w.codaDoc,
      "CODA_RULE_ID=" + w.codaRule,
      fmt::format("METRICS_ADDR=127.0.0.1:{}", w.metricsPort),
  };
  // The bot gets the relay's port, not the database's own; connected directly, it would not notice
  // the db_stop switch. Without a relay no database lines are written.
  if (w.relayed) {
    out.push_back("DB_HOST=127.0.0.1");
    out.push_back(fmt::format("DB_PORT={}", w.dbRelay.Port()));
  }
  return out;
}

json World::State(const std::string& channel) const {
  const Impl& w = *impl_;
  json people = json::array();
  for (const auto& p : w.people) {
    people.push_back({{"key", p.key},
                      {"name", p.name},
                      {"discord_id", p.discordID},
                      {"telegram_id", p.telegramID},
                      {"admin", p.admin}});
  }
  // One snapshot serves the whole list, so a thread's tags are looked up in the same state of its
  // forum that is shown beside it.
  auto all = w.discord.Channels();
  json channels = json::array();
  for (const auto& c : all) channels.push_back(w.channelJSON(c, all));
  json st{{"guild", w.discord.GuildID()},
          {"bot", {{"id", w.discord.BotUser().id}, {"name", w.discord.BotUser().username}}},
          {"people", people},
          {"category", w.category},
          {"forum", w.forum},
          {"channels", channels},
          {"commands", w.commandsJSON()},
          {"services", w.servicesJSON()}};
  // An unknown channel is no error: the answer then lacks "channel" and "messages", and the rest
  // is still filled in.
  if (!channel.empty() && w.discord.Channel(channel)) {
    st["channel"] = channel;
    st["messages"] = w.messagesJSON(channel);
  }
  {
    // Syncing and copying happen under one lock, so another request cannot add to the timeline in
    // between.
    std::lock_guard lock(w.mu);
    w.syncTelegram();
    st["telegram"] = {{"group", std::to_string(kGroupChat)},
                      {"log", std::to_string(kLogChat)},
                      {"messages", w.tgTimeline}};
  }
  return st;
}

World::Result World::Command(const json& in) {
  Impl& w = *impl_;
  auto channel = text(in, "channel");
  auto user = text(in, "user");
  auto name = text(in, "name");
  if (!channel) return std::unexpected(channel.error());
  if (!user) return std::unexpected(user.error());
  if (!name) return std::unexpected(name.error());
  const Person* p = w.person(*user);
  if (p == nullptr) return std::unexpected(bad("unknown user"));
  json options = json::object();
  if (in.contains("options")) {
    // Unlike the text fields, a null here is refused; leave "options" out to send none.
    if (!in["options"].is_object()) return std::unexpected(bad("options must be an object"));
    for (const auto& [k, v] : in["options"].items()) {
      if (!v.is_string()) return std::unexpected(bad("every option value must be text"));
      if (k.size() > 100 || v.get_ref<const std::string&>().size() > kMaxText) {
        return std::unexpected(bad("option too long"));
      }
      // A field left blank counts as not given, so the bot does not receive an empty option and a
      // required one is missing when the fake checks the command.
      if (!v.get_ref<const std::string&>().empty()) options[k] = v;
    }
  }
  auto id = w.discord.InjectCommand(*channel, p->discordID, *name, options);
  // The fakes report a refusal as an empty id, here and in the actions below.
  if (id.empty()) {
    return std::unexpected(
        bad("Discord refused the command: is it registered, and are its required options filled in "
            "(and long enough)?"));
  }
  return json{{"interaction", id}};
}

World::Result World::Press(const json& in) {
  Impl& w = *impl_;
  auto channel = text(in, "channel");
  auto message = text(in, "message");
  auto user = text(in, "user");
  auto custom = text(in, "custom_id");
  // The first bad field in this order decides the error. The pointers avoid copying the values.
  for (auto* f : {&channel, &message, &user, &custom}) {
    if (!*f) return std::unexpected(f->error());
  }
  const Person* p = w.person(*user);
  if (p == nullptr) return std::unexpected(bad("unknown user"));
  auto id = w.discord.InjectComponent(*channel, *message, p->discordID, *custom);
  if (id.empty()) return std::unexpected(bad("that button cannot be pressed"));
  return json{{"interaction", id}};
}

World::Result World::Post(const json& in) {
  Impl& w = *impl_;
  auto forum = text(in, "forum", false);
  auto user = text(in, "user");
  auto title = text(in, "title");
  auto content = text(in, "content");
  for (auto* f : {&forum, &user, &title, &content}) {
    if (!*f) return std::unexpected(f->error());
  }
  const Person* p = w.person(*user);
  if (p == nullptr) return std::unexpected(bad("unknown user"));
  // Without a forum the post goes to the seeded "tasks" forum.
  std::string target = forum->empty() ? w.forum : *forum;
  auto ch = w.discord.Channel(target);
  // The id may come from the page, so a text channel or a thread is turned away here before the
  // fake is asked to post.
  if (!ch || ch->type != dc::kChannelGuildForum) return std::unexpected(bad("no such forum"));
  auto id = w.discord.UserPost(target, p->discordID, *title, *content);
  if (id.empty()) return std::unexpected(bad("the post was refused"));
  return json{{"thread", id}};
}

World::Result World::Say(const json& in) {
  Impl& w = *impl_;
  auto channel = text(in, "channel");
  auto user = text(in, "user");
  auto content = text(in, "content");
  for (auto* f : {&channel, &user, &content}) {
    if (!*f) return std::unexpected(f->error());
  }
  const Person* p = w.person(*user);
  if (p == nullptr) return std::unexpected(bad("unknown user"));
  auto id = w.discord.UserMessage(*channel, p->discordID, *content);
  if (id.empty()) return std::unexpected(bad("the message was refused"));
  return json{{"message", id}};
}

World::Result World::Telegram(const json& in) {
  Impl& w = *impl_;
  auto chat = text(in, "chat");
  auto user = text(in, "user");
  auto body = text(in, "text");
  for (auto* f : {&chat, &user, &body}) {
    if (!*f) return std::unexpected(f->error());
  }
  const Person* p = w.person(*user);
  if (p == nullptr) return std::unexpected(bad("unknown user"));
  fakes::telegram::MessageSpec m;
  if (*chat == "private") {
    // In Telegram a private chat has the same id as the person in it.
    m.chatId = p->telegramID;
    m.chatType = "private";
  } else if (*chat == "group") {
    m.chatId = kGroupChat;
    m.chatType = "supergroup";
  } else {
    // The log chat ends up here too: people can read it on the page but not write to it.
    return std::unexpected(bad("no such chat"));
  }
  m.fromId = p->telegramID;
  m.userName = p->name;
  m.text = *body;
  // Held from the sync to the last append, so the timeline keeps its order. Answers already sent
  // go in before this message, and the bot's answer to it cannot slip in ahead, because adding it
  // takes the same lock.
  std::lock_guard lock(w.mu);
  w.syncTelegram();
  m.messageId = w.tgMessageID++;
  w.telegram.PushMessage(m);
  w.tgTimeline.push_back({{"chat", std::to_string(m.chatId)},
                          {"from", p->name},
                          {"bot", false},
                          {"text", *body},
                          {"html", false}});
  return json{{"ok", true}};
}

// Expects the caller to hold applyMu but not faultMu, and to call it only when the switch really
// changes. The service overrides work alike: a callback that returns a reply answers in the fake's
// place, and an empty one restores normal service.
void World::Impl::applyFault(const std::string& name, bool on) {
  if (name == "coda_slow") {
    coda.SetDelay(on ? std::chrono::milliseconds(kCodaSlow) : std::chrono::milliseconds(0));
  } else if (name == "github_500") {
    github.Server().SetOverride(on ? fakes::HttpServer::Override([](const fakes::RecordedRequest&) {
      return std::optional(fakes::Reply::Json(500, R"({"message":"Server Error"})"));
    })
                                   : fakes::HttpServer::Override());
  } else if (name == "webdav_507") {
    webdav.Server().SetOverride(on ? fakes::HttpServer::Override([](const fakes::RecordedRequest&) {
      fakes::Reply r;
      r.status = 507;
      r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
      r.body =
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">\n"
          "  <s:exception>Sabre\\DAV\\Exception\\InsufficientStorage</s:exception>\n"
          "  <s:message>Insufficient Storage</s:message>\n"
          "</d:error>\n";
      return std::optional(r);
    })
                                   : fakes::HttpServer::Override());
  } else if (name == "discord_429") {
    if (!on) {
      discord.Http().SetOverride({});
      return;
    }
    // Shared, because the callback outlives this call, and atomic, because requests may arrive on
    // several threads. Each time the switch goes on, the count starts again at 0.
    auto count = std::make_shared<std::atomic<int64_t>>(0);
    discord.Http().SetOverride([count](const fakes::RecordedRequest& r) {
      std::optional<fakes::Reply> out;
      // Interaction callbacks pass without being counted, so they do not shift which of the other
      // requests is refused.
      if (!r.path.starts_with("/api/v10/") || r.path.starts_with("/api/v10/interactions/"))
        return out;
      // fetch_add returns the count before the increment: the first request sees 0 and is refused,
      // the second sees 1 and passes, the third sees 2 and is refused.
      if (count->fetch_add(1) % 2 == 1) return out;
      fakes::Reply rep = fakes::Reply::Json(
          429, fmt::format(R"({{"message":"You are being rate limited.","retry_after":{}.0,)"
                           R"("global":false}})",
                           kRetryAfterSeconds));
      rep.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
      rep.headers.emplace_back("X-RateLimit-Scope", "user");
      out = std::move(rep);
      return out;
    });
  } else if (name == "gateway_drop") {
    // Off ends the cutter (it sees the switch off), so on always finds none running.
    faultCv.notify_all();
    // Waiting here means no further cut comes once SetFault has reported the switch off. It also
    // leaves the thread object free, since assigning to a joinable one would end the process.
    if (gatewayCutter.joinable()) gatewayCutter.join();
    if (on) {
      // The cutter waits a full interval before its first cut, so this one gives cuts at about 0,
      // 10 and 20 seconds.
      cutGatewayNow();
      gatewayCutter = std::thread([this] { cutGateway(); });
    }
  } else if (name == "db_stop") {
    dbRelay.SetStopped(on);
  }
}

std::string World::RelayDatabase(uint16_t port) {
  Impl& w = *impl_;
  if (w.relayed) return "the database is relayed already";
  if (auto err = w.dbRelay.Start(port); !err.empty()) return err;
  // Set only after the relay has started, so a failed start adds no database lines to the settings
  // and leaves the db_stop switch unavailable. An empty string means success.
  w.relayed = true;
  return {};
}

void World::WatchLog(const std::string& path) { impl_->ops.WatchFile(path); }

json World::Operator(int64_t logSince) const {
  Impl& w = *impl_;
  json out = w.ops.Json(logSince);
  // Asked before faultMu is taken, so a bot that is slow to answer does not hold up SetFault or
  // the cutter.
  json bot = BotHealth(w.metricsPort);
  out["health"] = bot["health"];
  out["metrics"] = bot["metrics"];
  json faults = json::array();
  std::lock_guard lock(w.faultMu);
  for (const auto& f : kFaults) {
    bool available = std::string_view(f.name) != "db_stop" || w.relayed;
    // Looked up with find, so listing the switches adds no entries; one that was never touched is
    // missing from the map and shows as off.
    auto it = w.faults.find(f.name);
    faults.push_back({{"name", f.name},
                      {"label", f.label},
                      {"what", available ? f.what
                                         : "Not available here: the database is not relayed "
                                           "through the sandbox."},
                      {"available", available},
                      {"on", it != w.faults.end() && it->second}});
  }
  out["faults"] = faults;
  return out;
}

World::Result World::SetFault(const json& in) {
  Impl& w = *impl_;
  auto name = text(in, "name");
  if (!name) return std::unexpected(name.error());
  if (!in.contains("on") || !in["on"].is_boolean())
    return std::unexpected(bad("field \"on\" must be true or false"));
  bool on = in["on"].get<bool>();
  const FaultInfo* info = nullptr;
  for (const auto& f : kFaults) {
    if (*name == f.name) info = &f;
  }
  if (info == nullptr) return std::unexpected(bad("no such fault switch"));
  if (*name == "db_stop" && !w.relayed) {
    return std::unexpected(bad("the database is not relayed through the sandbox"));
  }
  // One switch at a time, so the switches' states and the stand-ins' stay in step.
  std::lock_guard apply(w.applyMu);
  {
    std::lock_guard lock(w.faultMu);
    // Asking for the state a switch is already in succeeds without doing anything: a repeated "on"
    // neither cuts the gateway again nor restarts the 429 count. A switch never touched starts as
    // false.
    if (w.faults[*name] == on) return json{{"name", *name}, {"on", on}};
    // Stored before it is applied because the cutter reads it: going off, the old thread must see
    // false to end, and going on, a new one that still saw false would stop at once.
    w.faults[*name] = on;
  }
  // Outside faultMu: the gateway cutter takes it.
  w.applyFault(*name, on);
  // Noted only after the change has taken effect; for gateway_drop the line about the first cut
  // therefore comes before this one.
  w.ops.Note(on ? "warning" : "info",
             on ? fmt::format("fault on: {}: {}", info->label, info->what)
                : fmt::format("fault off: {}: the stand-in works normally again", info->label));
  return json{{"name", *name}, {"on", on}};
}

}  // namespace teambridge::sandbox
