// An HA replica's life (HA_GROUP): stand by, run the front ends for each term of leadership, hand
// the leadership over cleanly at the stop.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/exit.hpp"

namespace teambridge::app {

// How one term of the front ends ended: the exit when the process must end on a failure, else the
// error that ends the process as a runner's error does without replicas.
struct TermEnd {
  MaybeExit fatal;
  MaybeError err;
};
// Runs the front ends until `term` fires; `keepCommands` says at their stop whether the slash
// commands stay registered.
using TermFn = std::function<TermEnd(std::stop_token term, std::function<bool()> keepCommands)>;

// Joins `group` on the database and runs `term` whenever this replica is active, until `ctx`
// fires; then gives the leadership up once the term's handlers are done.
MaybeExit runReplica(const std::string& group, const std::string& connString, std::stop_token ctx,
                     const TermFn& term);

// "host:pid:random", unique for this process.
std::string ReplicaID();

}  // namespace teambridge::app
