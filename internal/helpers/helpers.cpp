/*
 * Turns a name into a slug in one pass, collecting a word and appending it at each break.
 */
#include "internal/helpers/helpers.hpp"

#include <cctype>
#include <vector>

namespace teambridge::helpers {

std::string Cut(std::string_view s) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back('-');
    out += word;
    word.clear();
  };
  for (unsigned char c : s) {
    // Bytes from 0x80 up end a word, whatever the locale says; "Shop_v2!" gives "shop-v2".
    if (std::isalnum(c) && c < 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

}  // namespace teambridge::helpers
