#include "client/discord/discord.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "client/discord/discord_handler/discord_handler.hpp"
#include "client/discord/discord_router/router.hpp"
#include "internal/external/dummy_telegram.hpp"
#include "platform/core/fence.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/signals/signals.hpp"

namespace teambridge::client::discord {

namespace pd = platform::discord;
namespace log = platform::log;

namespace {

pd::ApplicationCommandOption stringOption(std::string name, std::string description, bool required,
                                          std::optional<int> min,
                                          std::vector<pd::CommandOptionChoice> choices = {}) {
  pd::ApplicationCommandOption o;
  o.type = pd::kOptionString;
  o.name = std::move(name);
  o.description = std::move(description);
  o.required = required;
  o.min_length = min;
  o.choices = std::move(choices);
  return o;
}

pd::ForumTag presetTag(std::string name, std::string emoji) {
  pd::ForumTag t;
  t.name = std::move(name);
  t.moderated = true;
  t.emoji_name = std::move(emoji);
  return t;
}

pd::ApplicationCommand command(std::string name, std::string description,
                               std::vector<pd::ApplicationCommandOption> options = {}) {
  pd::ApplicationCommand c;
  c.name = std::move(name);
  c.description = std::move(description);
  c.options = std::move(options);
  return c;
}

// Closes the session whichever way Run ends.
struct sessionCloser {
  pd::Session &s;
  ~sessionCloser() { s.Close(); }
};

// Ends the post retries, which use the session, before it goes.
struct retriesStopper {
  discord_handler::Handler &h;
  ~retriesStopper() { h.StopRetries(); }
};

}  // namespace

const std::vector<pd::ApplicationCommand> &commands() {
  static const std::vector<pd::ApplicationCommand> catalogue = {
      command("ping", "pongs in a reply"),
      command("coda_ticket", "Creates a ticket in Coda with the project's information"),
      command("init_project", "Connect project with Coda ID",
              {stringOption("key", "The project's key from Coda", true, minLength)}),
      command("project", "Create new development ticket",
              {stringOption("project_name", "Temporary project name", true, minLength)}),
      command("info", "Get project's info"),
      command("repo",
              "Creates repository of selected type. Name used for projects "
              "channels only",
              {stringOption(repoType, "The type of repo", true, std::nullopt,
                            {{"Unity project repo", projectRepo}, {"XCode build repo", buildRepo}}),
               stringOption(nameOption, "Type the repository's name", false, minLength)}),
      command("folder", "Command for cloud folder creation",
              {stringOption(nameOption, "Type the folder's name", false, minLength)}),
  };
  return catalogue;
}

const std::vector<pd::ForumTag> &tagsPreset() {
  static const std::vector<pd::ForumTag> preset = {
      presetTag(domain::TaskTagName(domain::InrpogressTaskState()), "\U0001F469\u200D\U0001F373"),
      presetTag(domain::TaskTagName(domain::DoneTaskState()), "\u2705"),
      presetTag(domain::TaskTagName(domain::NewTaskState()), "\U0001F6A7"),
  };
  return preset;
}

pd::SessionOptions sessionOptions(const domain::Config &conf, pd::SessionOptions opts) {
  if (opts.rest.baseURL.empty()) opts.rest.baseURL = conf.Discord.APIURL;
  if (opts.gatewayURL.empty()) opts.gatewayURL = conf.Discord.GatewayURL;
  if (opts.gateway.proxy.Empty()) {
    opts.gateway.proxy = {.httpsProxy = conf.Proxy.HttpsProxy,
                          .httpProxy = conf.Proxy.HttpProxy,
                          .allProxy = conf.Proxy.AllProxy,
                          .noProxy = conf.Proxy.NoProxy};
  }
  return opts;
}

std::expected<std::unique_ptr<pd::Session>, ProcessExit> initBotWith(const std::string &token,
                                                                     pd::SessionOptions opts) {
  // Events stop coming after a fatal close: said at once, then to the runner's own hook.
  opts.onFatal = [then = std::move(opts.onFatal)](const Error &e) {
    log::Printf("discord gateway stopped: {}", e);
    platform::metrics::FrontEndFailed(platform::metrics::FrontEnd::kDiscord,
                                      fmt::format("discord gateway stopped: {}", e.message));
    if (then) then(e);
  };
  try {
    return std::make_unique<pd::Session>(token, std::move(opts));
  } catch (const std::exception &e) {
    return std::unexpected(Exitf("unable to create discord session: {}", e.what()));
  }
}

Result<std::vector<pd::ForumTag>> updateForum(domain::Config &conf, pd::Session &s, TagMap &tags) {
  log::Print("Updating forum chan...");
  auto forum = s.REST().Channel(conf.Discord.IsTaskForum);
  if (!forum) return Fail(forum.error());

  std::map<std::string, const pd::ForumTag *> byName;
  for (const pd::ForumTag &t : forum->available_tags) byName[t.name] = &t;

  std::vector<pd::ForumTag> next = forum->available_tags;
  for (const pd::ForumTag &p : tagsPreset()) {
    if (!byName.contains(p.name)) next.push_back(p);
  }

  pd::ChannelEdit edit;
  edit.available_tags = std::move(next);
  edit.position = 0;
  auto edited = s.REST().ChannelEdit(forum->id, edit);
  if (!edited) return Fail(edited.error());

  log::Printf("Channel {} with ID {} propagated by tags:", edited->name, edited->id);
  for (const pd::ForumTag &t : edited->available_tags) {
    fmt::print(stdout, "N: {}, ID: {}", t.name, t.id);
  }
  std::fflush(stdout);

  TagMap::Map m;
  for (const pd::ForumTag &t : edited->available_tags) {
    for (domain::TaskState st :
         {domain::NewTaskState(), domain::InrpogressTaskState(), domain::DoneTaskState()}) {
      if (t.name == domain::TaskTagName(st)) m[st] = t.id;
    }
  }
  tags.Replace(std::move(m));
  return edited->available_tags;
}

std::expected<std::vector<pd::ApplicationCommand>, ProcessExit> commandRegistration(
    pd::Session &s, const std::vector<pd::ApplicationCommand> &cmds) {
  log::Print("Adding commands...");
  std::vector<pd::ApplicationCommand> registered;
  const pd::Snowflake appID = s.BotUser().id;
  for (const pd::ApplicationCommand &c : cmds) {
    auto created = s.REST().ApplicationCommandCreate(appID, "", c);
    if (!created) {
      return std::unexpected(Exitf("Cannot create '{}' command: {}", c.name, created.error()));
    }
    registered.push_back(*created);
    log::Printf("{} command added", created->name);
  }
  return registered;
}

std::expected<MaybeError, ProcessExit> Run(domain::Config &conf, DiscordOptions opts) {
  // Subscribed before anything else, so that an interrupt during start is not
  // missed.
  auto interrupt = platform::signals::SubscribeInterrupt();

  auto stateTags = std::make_shared<TagMap>();
  if (opts.Forum) {
    stateTags = opts.Forum->SharedTags();
    opts.Session.sharedRest = opts.Forum->Client();
    opts.Session.sharedState = opts.Forum->ClientState();
  }
  // Sent from the session's answer threads, so no handler stuck on a bucket or a service holds
  // up a new interaction's first answer.
  if (!opts.Session.firstAnswer) opts.Session.firstAnswer = discord_handler::FirstAnswer;
  // A gateway that stops for good ends the run like an interrupt, but as a failure, so that the
  // process does not go on with half of the bot.
  struct fatalStop {
    std::mutex mu;
    MaybeError err;
    std::stop_source wake;  // ends the wait below
  };
  auto stopped = std::make_shared<fatalStop>();
  opts.Session.onFatal = [stopped](const Error &e) {
    {
      std::lock_guard lock(stopped->mu);
      if (!stopped->err) stopped->err = e;
    }
    stopped->wake.request_stop();
  };
  // A replica's term that ends wakes the wait too.
  std::stop_callback onTermEnd(opts.Stop, [stopped] { stopped->wake.request_stop(); });
  auto made = initBotWith(conf.Discord.Token, sessionOptions(conf, std::move(opts.Session)));
  if (!made) return std::unexpected(std::move(made.error()));
  std::unique_ptr<pd::Session> session = std::move(*made);
  auto notifier = external::NewDummyClient(conf.Telegram);
  auto h = discord_handler::New(opts.Controller, conf.Discord, notifier, stateTags);

  auto router = std::make_shared<discord_router::Router>(discord_router::NewApp());
  router
      ->Use({[h](discord_router::HandlerFunc f) { return h->WithInitialResponse(std::move(f)); },
             [h](discord_router::HandlerFunc f) { return h->RejectPM(std::move(f)); }})
      .Route("ping", [h](pd::Session &s, const pd::Interaction &i) { h->Ping(s, i); })
      .Route("project", [h](pd::Session &s, const pd::Interaction &i) { h->CreateProject(s, i); })
      .Route("info", [h](pd::Session &s, const pd::Interaction &i) { h->ProjectInfo(s, i); })
      .Route("repo", [h](pd::Session &s, const pd::Interaction &i) { h->CreateGit(s, i); })
      .Route("folder", [h](pd::Session &s, const pd::Interaction &i) { h->CreateFolder(s, i); })
      .Route("init_project",
             [h](pd::Session &s, const pd::Interaction &i) { h->InitChannelAsProject(s, i); })
      .Route("coda_ticket", [h](pd::Session &s, const pd::Interaction &i) { h->CreateCoda(s, i); });
  auto buttons = [h](pd::Session &s, const pd::Interaction &i) { h->HandleTaskButtons(s, i); };
  router->Route(kTaskStartID, buttons).Route(kTaskCloseID, buttons);

  session->OnThreadCreate([h](pd::Session &s, const pd::Channel &c) { h->ListenPosts(s, c); });
  session->OnThreadOverflow([h](pd::Session &s, const pd::Channel &c) { h->DeferPost(s, c); });
  // A new session after one that could not be resumed brings no event of the gap between them.
  session->OnReady([h](pd::Session &s) { h->CatchUpPosts(s); });
  session->OnInteractionCreate(
      [router](pd::Session &s, const pd::Interaction &i) { router->Serve(s, i); });

  // Leadership lost (or the stop come) while starting: what failed then was never this run's to do.
  auto leaving = [&opts] {
    return opts.Stop.stop_requested() || !platform::Fence::Process().Open();
  };
  if (auto err = session->Open()) {
    if (leaving()) return MaybeError();
    return MaybeError(Wrapf(*err, "cannot open the session: {}"));
  }
  // Posts whose filing failed for a passing reason are tried again while the bot runs.
  h->StartRetries(*session);
  retriesStopper stopRetries{*h};

  std::vector<pd::ForumTag> tags;
  if (auto forum = updateForum(conf, *session, *stateTags); forum) {
    tags = std::move(*forum);
  } else {
    log::Print(forum.error().message);
  }
  h->SetAvailableTags(std::move(tags));

  auto registered = commandRegistration(*session, commands());
  if (!registered) {
    if (leaving()) return MaybeError();
    return std::unexpected(std::move(registered.error()));
  }

  // Posts made while the bot was stopped come with no event of their own; the first READY's
  // catch-up waits until here, when the forum's tags are known.
  h->CatchUpPosts(*session);

  sessionCloser closer{*session};
  // No polling: the interrupt, the fatal hook and the term's end each wake this wait.
  if (!interrupt.WaitOrStop(stopped->wake.get_token())) {
    std::lock_guard lock(stopped->mu);
    // The commands stay registered: the token may be the reason, and the next start replaces
    // them.
    if (stopped->err) return MaybeError(Wrapf(*stopped->err, "discord gateway stopped: {}"));
  }
  log::Print("Graceful shutdown");
  if (opts.KeepCommands && opts.KeepCommands()) {
    log::Print("Commands stay registered: another replica takes over");
    return MaybeError();
  }
  log::Print("Removing commands...");
  const pd::Snowflake appID = session->BotUser().id;
  for (const pd::ApplicationCommand &c : *registered) {
    if (auto err = session->REST().ApplicationCommandDelete(appID, "", c.id)) {
      return std::unexpected(Exitf("Cannot delete '{}' command: {}", c.name, *err));
    }
  }
  return MaybeError();
}

}  // namespace teambridge::client::discord
