#include <fmt/format.h>

#include <string>

#include "internal/controller/controller.hpp"
#include "internal/controller/rows.hpp"

namespace teambridge::controller {

using storage::db::Text;

Result<std::shared_ptr<domain::Project>> WorkflowController::ProjectCreate(domain::Project p) {
  const Context& ctx = kRunToEnd;
  auto tx = pool->Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The counter update holds the appconfig row lock until commit or rollback: concurrent
  // creations take turns, and a failed insert gives its number back.
  auto abort = [&](const Error& e) {
    (*tx)->Rollback();
    return Fail(e);
  };
  auto qtx = q->WithTx(**tx);

  auto cfg = qtx->SetNewConfig(ctx);
  if (!cfg) return abort(cfg.error());

  p.Key = fmt::format("{}-{}", cfg->TicketKey.String, cfg->TicketID.Int32);
  p.ID = std::to_string(cfg->TicketID.Int32);

  auto row = qtx->CreateTicket(ctx, {Text(p.Key), Text(p.ChannelID), Text(p.Name)});
  if (!row) return abort(row.error());

  if (auto err = (*tx)->Commit()) return abort(*err);
  return std::make_shared<domain::Project>(std::move(p));
}

Result<std::shared_ptr<domain::Project>> WorkflowController::GetProjectByChannelID(
    const std::string& id) {
  auto row = q->GetTicketByChannelID(kRunToEnd, Text(id));
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return std::shared_ptr<domain::Project>();
    return Fail(row.error());
  }
  return std::make_shared<domain::Project>(projectFromTicket(*row));
}

Result<std::shared_ptr<domain::Project>> WorkflowController::InitProjectInChannel(
    const std::string& channelID, const std::string& key) {
  const Context& ctx = kRunToEnd;
  auto row = q->GetTicketByChannelID(ctx, Text(channelID));
  if (!row && row.error().Is(ErrorKind::kNoRows)) {
    row = q->CreateTicket(ctx, {Text(key), Text(channelID), {}});
    // Another adoption of this channel won the race; its row is the project.
    if (!row && row.error().Is(ErrorKind::kAlreadyExists)) {
      row = q->GetTicketByChannelID(ctx, Text(channelID));
    }
  }
  if (!row) return Fail(row.error());

  auto p = std::make_shared<domain::Project>(projectFromTicket(*row));
  p->Name = p->Key;
  return p;
}

}  // namespace teambridge::controller
