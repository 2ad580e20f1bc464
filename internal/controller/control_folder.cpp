#include <string>

#include "internal/controller/controller.hpp"
#include "internal/controller/rows.hpp"
#include "internal/helpers/helpers.hpp"
#include "platform/core/log.hpp"

namespace teambridge::controller {

namespace {

// The cloud client reports some failures only by leaving the link empty; a missing link must not
// read as success.
MaybeError folderProblem(const domain::Response& r) {
  if (r.ErrMessage) return r.ErrMessage;
  if (r.Folder == nullptr || r.Folder->PrivateURL.empty()) {
    return Error("unable to create folder");
  }
  return std::nullopt;
}

std::string linkOf(const domain::Response& r) {
  return r.Folder != nullptr ? r.Folder->PrivateURL : std::string();
}

}  // namespace

ProjectResponse WorkflowController::CreateFolder(const FolderRequest& req) {
  auto found = GetProjectByChannelID(req.ChannelID);
  if (!found)
    return answer(nullptr, Wrapf(found.error(), "unable to retrieve project from db: {}"));

  if (auto p = *found) {
    if (!p->Folder.empty()) return answer(p);
    const std::string& name = !p->Key.empty() ? p->Key : req.InsertedName;
    // An empty slug would name the root folder itself.
    if (helpers::Cut(name).empty()) return answer(p, NoSlugName());
    domain::Response r = ICloud->CreateFolder(name);

    // Stored whatever the client reported: an empty link leaves the next call free to retry.
    using namespace storage::db;
    auto row = q->UpdateTicketFolder(kRunToEnd,
                                     {Text(linkOf(r)), At(platform::Now()), Text(req.ChannelID)});
    if (!row) {
      platform::log::Printf("unable to scan row from db: {}", row.error());
      return answer(p, Wrapf(row.error(), "unable to update project: {}"));
    }
    return answer(std::make_shared<domain::Project>(projectFromTicket(*row)), folderProblem(r));
  }

  if (req.InsertedName.empty()) return answer(nullptr, Error("передано пустое имя"));
  if (helpers::Cut(req.InsertedName).empty()) return answer(nullptr, NoSlugName());
  domain::Response r = ICloud->CreateFolder(req.InsertedName);
  auto bare = std::make_shared<domain::Project>();
  bare->Folder = linkOf(r);
  return answer(bare, folderProblem(r));
}

}  // namespace teambridge::controller
