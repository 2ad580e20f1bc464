// The env-file loader: KEY=value lines put into the process environment without overriding a
// variable that is already set.
//
// Syntax, one pair a line:
//   # a comment line; blank lines are skipped
//   export KEY=value        the "export " prefix is accepted and ignored
//   KEY=plain value # note  unquoted: trimmed, an inline " #" comment dropped, nothing expanded
//   KEY='literal $x \n'     single quotes: taken as they stand, may span lines
//   KEY="a\tb ${HOME} $X"   double quotes: \n \t \r \" \\ \$ escapes, ${VAR} and $VAR expanded from
//                           the environment first, then from the file's earlier keys; may span
//                           lines
// A key is a letter or "_" followed by letters, digits, "_" or ".". A later pair of the same key in
// the file replaces an earlier one. Expansion is bounded: a value of at most 64 KiB, all values
// together at most 1 MiB (an error names the line that goes past).
//
// Thread safety: Parse is pure. Load calls setenv and so must run before any other thread starts.
// Failure: an error value naming the file and line (never a value's content); nothing is set then.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::platform::env {

struct Entry {
  std::string key;
  std::string value;
};

// Looks a variable up outside the file; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as a Lookup: the one reader of the environment in the product. Outside
// this module only the configuration (internal/domain/config) calls it.
std::optional<std::string> FromProcess(const std::string& name);

// The pairs of `text` in file order, one per key (the last one of a key wins). `name` prefixes
// error messages.
Result<std::vector<Entry>> Parse(std::string_view text, const Lookup& lookup = FromProcess,
                                 std::string_view name = "env");

// Reads the file at `path` and sets every pair whose key is not yet set in the environment.
MaybeError Load(const std::string& path);

}  // namespace teambridge::platform::env
