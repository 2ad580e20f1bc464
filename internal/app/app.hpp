// Process start-up and supervision: the flag, the configuration, the pool, the migrations, the
// clients, the controller and the two front-end runners in one task group.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/domain/config.hpp"
#include "platform/core/error.hpp"

namespace teambridge::app {

// The process entry: returns the exit status.
int Main(int argc, char** argv);

// Runs the process after the configuration is loaded; returns when both front ends have ended.
void run(domain::Config& c);

// Brings the schema up to date; ends the process on failure.
void applyMigrations(const std::string& connString);

using GroupFn = std::function<MaybeError(std::stop_token)>;
// Runs every function on a task of its own with a shared stop token that the first error (or
// `ctx`) cancels; waits for all and returns the first error.
MaybeError runGroup(std::stop_token ctx, std::vector<GroupFn> fns);

}  // namespace teambridge::app
