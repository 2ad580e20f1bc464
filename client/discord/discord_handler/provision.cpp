// The provisioning commands: repo, folder and coda_ticket.
#include <fmt/format.h>

#include "client/discord/discord.hpp"
#include "client/discord/discord_handler/common.hpp"
#include "client/discord/discord_handler/discord_handler.hpp"
#include "platform/core/log.hpp"
#include "platform/discord/rest.hpp"

namespace teambridge::client::discord::discord_handler {

namespace pd = platform::discord;

namespace {

void repeatWorkingNotice(Session& s, const InteractionCreate& i) {
  // A lost notice shows again as a failed follow-up, which is logged.
  (void)s.REST().InteractionRespond(i.id, i.token, workingNotice());
}

// The card, with the problem appended right after it; the problem alone without a project.
std::string projectReply(const controller::ProjectResponse& r, const std::string& noProject) {
  if (r.Project != nullptr) {
    std::string reply = r.Project->DiscordString();
    if (r.Message) reply += "Errors: " + r.Message->message;
    return reply;
  }
  return noProject;
}

}  // namespace

void Handler::CreateGit(Session& s, const InteractionCreate& i) {
  repeatWorkingNotice(s, i);
  std::string reply = "unexpected result";

  auto opts = optionMap(i);
  controller::GitRequest req;
  if (auto it = opts.find(discord::nameOption); it != opts.end())
    req.InsertedName = it->second->StringValue();
  // Without a type the request is for the project repository.
  if (auto it = opts.find(discord::repoType); it != opts.end()) {
    req.IsBuildGit = it->second->StringValue() == discord::buildRepo;
  }

  auto ch = channelOf(s, i.channel_id);
  if (!ch) {
    defaultFollowUp(fmt::format("error while identifying channel: {}", ch.error()), s, i);
    return;
  }
  if (ch->parent_id == conf.IsProjectChannel) req.ChannelID = ch->id;

  auto resp = controller->CreateGit(req);
  if (resp.Project == nullptr && resp.Message) {
    reply = resp.Message->message;
  } else {
    reply = projectReply(resp, reply);
  }
  defaultFollowUp(reply, s, i);
}

void Handler::CreateFolder(Session& s, const InteractionCreate& i) {
  repeatWorkingNotice(s, i);

  auto opts = optionMap(i);
  controller::FolderRequest req;
  auto ch = channelOf(s, i.channel_id);
  if (!ch) {
    platform::log::Printf("error while identifying channel: {}", ch.error());
  } else {
    if (ch->parent_id == conf.IsProjectChannel) req.ChannelID = ch->id;
    if (auto it = opts.find(discord::nameOption); it != opts.end()) {
      req.InsertedName = it->second->StringValue();
    }
  }

  auto resp = controller->CreateFolder(req);
  std::string noProject = "Надо написать имя для папки, или создать папку из проекта!";
  // A name was written, but no folder name can be made from it: say that instead.
  if (resp.Message && resp.Message->Is(ErrorKind::kInvalidInput)) noProject = resp.Message->message;
  defaultFollowUp(projectReply(resp, noProject), s, i);
}

void Handler::CreateCoda(Session& s, const InteractionCreate& i) {
  auto ch = channelOf(s, i.channel_id);
  if (!ch) {
    defaultFollowUp("unable to get channel from the message", s, i);
    return;
  }
  if (ch->parent_id != conf.IsProjectChannel) {
    defaultFollowUp("This channel is not at the project's group", s, i);
    return;
  }
  auto id = controller->CreateCoda(i.guild_id, ch->id);
  defaultFollowUp(id ? *id : fmt::format("unable to create coda: {}", id.error()), s, i);
}

}  // namespace teambridge::client::discord::discord_handler
