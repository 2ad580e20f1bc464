#include <string>

#include "internal/controller/controller.hpp"

namespace teambridge::controller {

Result<std::string> WorkflowController::CreateCoda(const std::string& guildID,
                                                   const std::string& chanID) {
  auto found = GetProjectByChannelID(chanID);
  if (!found) return Fail(found.error());
  if (*found == nullptr) return Fail(Error("project wasn't found in the db"));

  const domain::Project& p = **found;
  domain::CodaApplication app;
  app.ID = p.Key;
  app.Summary = p.Name;
  app.URL = discordWebURL + "/channels/" + guildID + "/" + chanID;
  app.Git = p.ProjectGit;
  app.GitBuild = p.BuildGit;
  app.Folder = p.Folder;
  return ICoda->CreateApp(app);
}

}  // namespace teambridge::controller
