// The project commands: info, init_project and project.
#include <fmt/format.h>

#include "client/discord/discord_handler/common.hpp"
#include "client/discord/discord_handler/discord_handler.hpp"
#include "internal/helpers/helpers.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

namespace {

constexpr const char* kNoChannel = "unable to get channel from the message";
constexpr const char* kNotProjectGroup = "This channel is not at the project's group";

// The option map is built anew on each call. A missing option and one sent with empty text both
// come back as an empty string, so callers can't tell the two apart.
std::string stringOption(const InteractionCreate& i, const std::string& name) {
  auto opts = optionMap(i);
  auto it = opts.find(name);
  return it == opts.end() ? std::string() : it->second->StringValue();
}

}  // namespace

// Ends in a single follow-up whichever way the lookup goes. The controller's result has three
// outcomes: an error, whose message is shown, a null project, and a project, drawn by its
// DiscordString.
void Handler::ProjectInfo(Session& s, const InteractionCreate& i) {
  std::string reply;
  auto ch = channelOf(s, i.channel_id);
  if (!ch) {
    reply = kNoChannel;
  } else if (auto p = controller->GetProjectByChannelID(ch->id); !p) {
    reply = p.error().message;
  } else if (*p != nullptr) {
    reply = (*p)->DiscordString();
  } else {
    reply = "Something wrong with retrieving project from db";
  }
  defaultFollowUp(reply, s, i);
}

void Handler::InitChannelAsProject(Session& s, const InteractionCreate& i) {
  auto ch = channelOf(s, i.channel_id);
  if (!ch) {
    defaultFollowUp(kNoChannel, s, i);
    return;
  }
  // The empty check matters when IsProjectChannel is itself empty: a channel without a parent then
  // compares equal, "" with "", and would pass the first test.
  if (ch->parent_id != conf.IsProjectChannel || ch->parent_id.empty()) {
    if (auto sent = followUp(s, i, kNotProjectGroup); !sent) {
      // Best effort: if this fails too, nothing is left to answer with.
      (void)followUp(s, i, fmt::format("Something went wrong: {}", sent.error()));
    }
    return;
  }
  std::string key = stringOption(i, "key");
  std::string reply;
  if (auto p = controller->InitProjectInChannel(i.channel_id, key); !p) {
    reply = fmt::format("unable to init project: {}", p.error());
  } else if (*p != nullptr) {
    reply = (*p)->DiscordString();
  } else {
    reply = "unable to init project: no project returned";
  }
  defaultFollowUp(reply, s, i);
}

// The steps depend on each other: the channel comes first because the stored project needs its id,
// and the rename comes later because the new name needs the stored project's key. Until then the
// channel carries the plain title.
void Handler::CreateProject(Session& s, const InteractionCreate& i) {
  const std::string title = stringOption(i, "project_name");

  auto created = s.REST().GuildChannelCreate(i.guild_id, title, pd::kChannelGuildText);
  if (!created) {
    defaultFollowUp(fmt::format("chan creation problem: {}\n", created.error()), s, i);
    return;
  }

  domain::Project req;
  req.Name = title;
  req.ChannelID = created->id;
  auto stored = controller->ProjectCreate(req);
  // The error test must stay on the left, since a failed result has no pointer to compare.
  if (!stored || *stored == nullptr) {
    std::string reply =
        fmt::format("unable to create project: {}\n",
                    stored ? std::string("no project returned") : stored.error().message);
    // Nothing was stored, so the channel would be the only trace of the attempt.
    if (auto del = s.REST().ChannelDelete(created->id); !del) {
      reply += fmt::format("\nunable to clean channel: {}\n", del.error());
    }
    defaultFollowUp(reply, s, i);
    return;
  }
  // Borrowed from stored, which must stay alive and unchanged until the last reply. From here on
  // the project exists, so a later failure is reported but the channel is kept.
  const domain::Project& p = **stored;

  pd::ChannelEdit edit;
  // A key of "ab" gives a name that starts with "ab-", followed by whatever Cut returns for the
  // title.
  edit.name = p.Key + "-" + helpers::Cut(title);
  edit.parent_id = conf.IsProjectChannel;
  edit.position = 0;
  auto edited = s.REST().ChannelEdit(created->id, edit);
  if (!edited) {
    defaultFollowUp(fmt::format("channel {} created, but unable to edit follow up message: {}\n",
                                p.Key, edited.error()),
                    s, i);
    return;
  }

  // A failed card is logged and reported without returning, so the link below is still sent.
  if (auto sent = s.REST().ChannelMessageSend(edited->id, p.DiscordString()); !sent) {
    platform::log::Printf("message send problem: {}\n", sent.error());
    defaultFollowUp("Project was created, but there is some problem with init channel message", s,
                    i);
  }
  defaultFollowUp(
      fmt::format("Project was created: {}/channels/{}/{}", webURL, i.guild_id, created->id), s, i);
}

}  // namespace teambridge::client::discord::discord_handler
