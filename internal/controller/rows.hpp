// Shared by the controller's sources: conversions between stored rows and domain records, and
// the provisioning answers.
#pragma once

#include <string>

#include "internal/controller/controller.hpp"
#include "internal/domain/models.hpp"
#include "internal/storage/db/db.hpp"

namespace teambridge::controller {

// A NULL column gives the empty string; `Name` comes from `title`.
domain::Project projectFromTicket(const storage::db::Ticket& t);

ProjectResponse answer(std::shared_ptr<domain::Project> p, MaybeError m);
// No problem to report.
ProjectResponse answer(std::shared_ptr<domain::Project> p);

}  // namespace teambridge::controller
