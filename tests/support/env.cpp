#include "tests/support/env.hpp"

#include <stdlib.h>

namespace teambridge::testsupport {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const Settings& settings) {
  for (const auto& [name, value] : settings) {
    const char* was = ::getenv(name.c_str());
    before_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    put(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so a name given twice ends as it was before the first.
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) put(it->first, it->second);
}

}  // namespace teambridge::testsupport
