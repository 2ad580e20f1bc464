/*
 * Builds the controller from its service clients, database pool, settings and optional forum, and
 * turns a stored ticket row into the project record. The clients, pool and forum are shared with
 * the caller, while the settings are only referenced.
 */
#include "internal/controller/controller.hpp"

#include <utility>

#include "internal/controller/rows.hpp"

namespace teambridge::controller {

Error NoSlugName() {
  return Error("в имени нет латинских букв или цифр, задай имя латиницей",
               ErrorKind::kInvalidInput);
}

// The numeric row id becomes decimal text, so 42 gives "42".
domain::Project projectFromTicket(const storage::db::Ticket& t) {
  domain::Project p;
  p.ID = std::to_string(t.ID);
  p.Key = t.Key.String;
  p.Name = t.Title.String;
  p.ChannelID = t.Channelid.String;
  p.ProjectGit = t.ProjectGit.String;
  p.BuildGit = t.BuildGit.String;
  p.Folder = t.Folder.String;
  return p;
}

// `pool` must stay declared before `q`: members initialize in declaration order, and `q` is built
// from `*this->pool`. The plain name `pool` means the parameter, already moved from and null by
// then. The pool passed in must not be null.
WorkflowController::WorkflowController(std::shared_ptr<adapters::IGit> git,
                                       std::shared_ptr<adapters::ICloud> cloud,
                                       std::shared_ptr<adapters::ICoda> coda,
                                       std::shared_ptr<platform::pg::Pool> pool,
                                       domain::Config& conf, std::shared_ptr<ITaskForum> forum)
    : IGit(std::move(git)),
      ICloud(std::move(cloud)),
      ICoda(std::move(coda)),
      pool(std::move(pool)),
      q(storage::db::New(*this->pool)),
      conf(conf),
      forum(std::move(forum)),
      discordWebURL(conf.Discord.WebURL) {}

std::shared_ptr<WorkflowController> NewApp(std::shared_ptr<adapters::IGit> git,
                                           std::shared_ptr<adapters::ICloud> cloud,
                                           std::shared_ptr<adapters::ICoda> coda,
                                           std::shared_ptr<platform::pg::Pool> pool,
                                           domain::Config& conf,
                                           std::shared_ptr<ITaskForum> forum) {
  // `conf` is forwarded as an lvalue, so the controller refers to the caller's object, which must
  // outlive it.
  return std::make_shared<WorkflowController>(std::move(git), std::move(cloud), std::move(coda),
                                              std::move(pool), conf, std::move(forum));
}

}  // namespace teambridge::controller
