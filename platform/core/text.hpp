// Small text transforms shared by the modules: percent encoding of URI parts, removal of a secret
// from a text, ASCII case and white space for protocol words (header names, schemes, host names),
// and the one reader of a decimal id.
//
// Thread safety: pure functions. Failure: PercentDecode and ParseInt64 report unreadable text as
// nullopt; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teambridge::platform {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those of `keep` as "%XX" (upper-case
// hex), so that no character of `s` can change how the URI around it is read.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// What to do with a "%" that is not followed by two hex digits.
enum class BadEscape { kFail, kKeep };

// "%XX" escapes decoded; everything else, "+" included, as it stands. A bad escape gives nullopt
// (kFail) or stays as written (kKeep).
std::optional<std::string> PercentDecode(std::string_view s, BadEscape bad);

// Text that may carry a credential, with every occurrence of `secret` replaced by "[redacted]".
// An empty secret leaves the text as it is.
std::string Redact(std::string text, std::string_view secret);

// ASCII letters lower-cased, every other byte (UTF-8 included) as it stands, whatever the locale.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at both ends. User text wants
// more (Unicode spaces): this is for protocol text.
std::string_view TrimAsciiSpace(std::string_view s);

// A whole text as a signed 64-bit decimal: an optional "-", then digits only (no "+", no blanks,
// no other base). Out of range or anything else is nullopt.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace teambridge::platform
