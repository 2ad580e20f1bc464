/*
 * Byte-wise text transforms that ignore the locale: small helpers classify or convert one
 * character, and the public functions loop over them to encode, decode, fold case and trim.
 * Redaction and number parsing stand apart and use the standard library's search and from_chars.
 * No state is kept between calls.
 */
#include "platform/core/text.hpp"

#include <charconv>

namespace teambridge::platform {
namespace {

constexpr std::string_view kPlaceholder = "[redacted]";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char shifted right would index before kHex. 0xE9 gives
  // 14 and 9, so "%E9".
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, BadEscape bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters, so "%4" at the end counts as bad. "%2F" gives 2 * 16 +
    // 15 = 47, a slash.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '%' && bad == BadEscape::kFail) {
      return std::nullopt;
    } else {
      // With kKeep just the "%" is copied and the characters after it are read afresh: "%%41"
      // becomes "%A".
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Redact(std::string text, std::string_view secret) {
  // An empty string is found at every position, so the loop below would insert placeholders
  // without end.
  if (secret.empty()) return text;
  // The search goes on after the placeholder, which may itself contain the secret.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kPlaceholder.size())) {
    text.replace(at, secret.size(), kPlaceholder);
  }
  return text;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a "-" but no "+", and no blanks: the rule itself.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Parsing stops at the first character that does not fit, so "12a" yields 12 with no error; the
  // end check refuses it.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace teambridge::platform
