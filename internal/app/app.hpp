// Process start-up and supervision: the flag, the configuration, the pool, the migrations, the
// clients, the controller and the two front-end runners in one task group.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/domain/config.hpp"
#include "platform/core/error.hpp"
#include "platform/core/exit.hpp"
#include "platform/pg/pool.hpp"

namespace teambridge::app {

// The process entry: returns the exit status. The only place that ends the process on a failure
// (the ProcessExit of the loader or a runner: its fatal line, then its status).
int Main(int argc, char** argv);

// The configuration file for a value of the flag "env": 0 ".env", 1 "../docker/prod.env", any
// other value (and the default -1) "prod.env".
std::string EnvFile(int64_t env);

// "postgresql://user:pass@host:port/name", user, password and name percent-encoded so that any
// character works; "?sslmode=" is added when `SslMode` is set.
std::string ConnString(const domain::DBConfig& db);

// Runs the process after the configuration is loaded; returns when both front ends have ended,
// with the exit when the process must end on a failure.
MaybeExit run(domain::Config& c);

// Brings the schema up to date; the exit on failure.
MaybeExit applyMigrations(const std::string& connString, const platform::pg::Timeouts& t = {});

// Checks that the tables and columns the applied migrations made are there; the exit naming what
// is missing otherwise.
MaybeExit checkSchema(const std::string& connString, const platform::pg::Timeouts& t = {});

using GroupFn = std::function<MaybeError(std::stop_token)>;
// Runs every function on a task of its own with a shared stop token that the first error (or
// `ctx`) cancels; waits for all and returns the first error.
MaybeError runGroup(std::stop_token ctx, std::vector<GroupFn> fns);

}  // namespace teambridge::app
