// Conversions between stored rows and domain records, shared by the controller's sources.
#pragma once

#include <string>

#include "internal/domain/models.hpp"
#include "internal/storage/db/db.hpp"

namespace teambridge::controller {

// A NULL column gives the empty string; `Name` comes from `title`.
domain::Project projectFromTicket(const storage::db::Ticket& t);

}  // namespace teambridge::controller
