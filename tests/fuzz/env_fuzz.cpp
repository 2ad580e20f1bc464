// The env-file parser on any text, with a fixed outside environment so that runs repeat.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform;
  const env::Lookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/bot";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  auto r = env::Parse(std::string_view(reinterpret_cast<const char*>(data), size), lookup, "fuzz");
  if (r) {
    for (const auto& e : *r) {
      // A key the parser hands out always has the documented shape.
      auto start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
      if (e.key.empty() || !start(e.key[0])) __builtin_trap();
      for (char c : e.key) {
        if (!start(c) && !std::isdigit(static_cast<unsigned char>(c)) && c != '.') __builtin_trap();
      }
    }
  }
  return 0;
}
