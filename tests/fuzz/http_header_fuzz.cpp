// A reply's header block, line by line as the transfer hands it over, then read as the clients do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace teambridge::platform::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Response r;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = nl == std::string_view::npos ? in : in.substr(0, nl + 1);
    in.remove_prefix(line.size());
    if (ReadHeaderLine(line, r)) break;  // the transfer ends at a broken status line
    if (r.status != 0 && (r.status < 100 || r.status > 999)) __builtin_trap();
  }
  (void)r.Header("Content-Type");
  (void)r.Header("Retry-After");
  (void)r.Kind();
  return 0;
}
