// Small text transforms shared by the modules that build addresses and error texts: percent
// encoding of URI parts and removal of a secret from a text.
//
// Thread safety: pure functions. Failure: PercentDecode reports a bad escape as nullopt when
// asked to; nothing throws.
#pragma once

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

}  // namespace teambridge::platform
