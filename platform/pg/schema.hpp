// What the migration files make, and whether a database still has it. A restore that left out a
// table (a partial dump) keeps the record that the migration ran; the bot would start and fail
// at every use of the table. Start-up checks the schema against the files instead.
//
// The files are read, not a list kept in code: every CREATE TABLE (its columns), ALTER TABLE ...
// ADD [COLUMN], ALTER TABLE ... DROP [COLUMN] and DROP TABLE of a file counts, in file order, so a
// new migration written with these statements extends the check by itself. A migration that
// renames a table or a column must be written as an add and a drop (or the check taught RENAME).
//
// Thread safety: plain functions. Failure: an error value for a file or a database that cannot be
// read; never throws.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/pg/conn.hpp"

namespace teambridge::platform::pg {

// Table name to its column names, lower-cased as PostgreSQL folds unquoted names.
using Schema = std::map<std::string, std::set<std::string>>;

// Applies the statements of one migration file's SQL to `s`.
void ApplyMigrationSQL(const std::string& sql, Schema& s);

struct MissingObject {
  std::string what;       // "table telegram_updates" or "column tasks.messageid"
  std::string migration;  // the file that made it
};

// For every migration of `dir` that the database records as applied, the tables and columns it
// made that the database (its current schema) lacks, in file order.
Result<std::vector<MissingObject>> MissingSchema(const std::string& connString,
                                                 const std::string& dir, const Timeouts& t = {});

}  // namespace teambridge::platform::pg
