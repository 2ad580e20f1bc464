// A PROPFIND reply through the file-id reader. The first line is the folder path asked for, the
// rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/helpers/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  (void)teambridge::helpers::GetFileIDFromRespBody(body, path);
  (void)teambridge::helpers::GetFileIDFromRespBody(body);
  return 0;
}
