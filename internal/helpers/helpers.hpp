// Small helpers shared by the clients and front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace teambridge::helpers {

// The slug function: runs of characters other than ASCII letters and digits become one blank,
// the words are lower-cased and joined with "-". No letters or digits give the empty text.
std::string Cut(std::string_view s);

// The error reply record of the HTTP clients (JSON key "message").
struct ErrorMessage {
  std::string Message;
};

// The file id of a WebDAV PROPFIND multistatus reply, 0 when none can be read. When the reply
// holds several `response` elements, the one whose href is `folderPath` wins, else the first.
int64_t GetFileIDFromRespBody(std::string_view body, std::string_view folderPath = {});

}  // namespace teambridge::helpers
