// The flag parser on any command line; NUL bytes separate the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/flags/flags.hpp"

// Splits the fuzz input at NUL bytes into arguments, parses them against two integer flags, and
// traps unless success leaves the output empty and other outcomes leave some text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::flags;
  // One element from the start keeps back() valid, so empty input parses one empty argument.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  FlagSet fs("teambridge");
  const int64_t* env = fs.Int("env", 0, "environment: 0 production, 1 development");
  const int64_t* n = fs.Int("n", -1, "a second flag");
  Parsed p = fs.Parse(args);
  if (p.outcome == Outcome::kOk && !p.output.empty()) __builtin_trap();
  if (p.outcome != Outcome::kOk && p.output.empty()) __builtin_trap();
  (void)*env;
  (void)*n;
  (void)fs.Usage();
  for (const auto& a : args) (void)Quote(a);
  return 0;
}
