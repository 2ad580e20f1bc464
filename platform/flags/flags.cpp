/*
 * Parses command-line arguments into declared integer and boolean flags and builds the usage text.
 * A caller declares flags first and keeps the returned pointers; Parse then walks the arguments,
 * looks each name up and writes into the flag those pointers refer to. Integers go through
 * parseInt, which handles the sign and the signed range and leaves digits and base to parseUint. A
 * failure becomes a message, with the offending value passed through Quote, followed by the usage.
 */
#include "platform/flags/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace teambridge::platform::flags {
namespace {

enum class intError { kNone, kSyntax, kRange };

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Class of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for the rest. An underscore needs '0' before it and a digit after it: "1_000"
  // and "0x_f" pass, "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

intError parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return intError::kSyntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: a bare "0x" falls through to octal, where x fails as a
    // digit. A lone "0" also lands there, leaves no digits and gives 0, while "08" is a syntax
    // error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Smallest n for which n * base no longer fits. In base 10 that is 1844674407370955162; one less
  // still multiplies to 18446744073709551610, and a last digit above 5 then wraps, which the n1 <
  // n test catches.
  const uint64_t cutoff = max / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return intError::kSyntax;
    }
    if (d >= base) return intError::kSyntax;
    if (n >= cutoff) return intError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return intError::kRange;
    n = n1;
  }
  // Run on s0, not s, since the prefix takes part in the rule: "0_7" is valid, but the "_7" left
  // after stripping would not be.
  if (underscores && !underscoreOK(s0)) return intError::kSyntax;
  out = n;
  return intError::kNone;
}

intError parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return intError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (auto e = parseUint(s, un); e != intError::kNone) return e;
  // 2^63 is a valid magnitude only with a minus sign, as int64_t runs from -2^63 to 2^63 - 1.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return intError::kRange;
  if (neg && un > cutoff) return intError::kRange;
  // Negated while still unsigned, because 2^63 does not fit in int64_t. For 5 this gives 2^64 - 5,
  // which converts to -5.
  out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
  return intError::kNone;
}

// A backquoted word of the usage names the value; otherwise the type does.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
  // "listen on `port` now" gives the name "port" and the text "listen on port now"; a backquote
  // without a partner stays in the text.
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {"int", usage};
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8At(const std::string& s, std::size_t i, uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min refuses overlong forms: the bytes C0 80 decode to 0, below 0x80. Surrogates and values
  // past 0x10FFFF are not valid either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = utf8At(s, i, cp);
    // Only one byte is consumed, so a valid sequence right after a broken one is still recognised.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp >= 0x80 && cp < 0xA0) {
        out += fmt::format("\\u{:04x}", cp);
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

const int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  flags_.push_back(flag{std::move(name), std::move(usage), def, def});
  return &flags_.back().value;
}

const bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  flags_.push_back(flag{std::move(name), std::move(usage), def ? 1 : 0, 0, true, def});
  return &flags_.back().boolValue;
}

FlagSet::flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const flag* a, const flag* b) { return a->name < b->name; });
  for (const flag* f : sorted) {
    auto [valueName, text] = unquoteUsage(f->usage);
    if (f->isBool && valueName == "int") valueName.clear();
    std::string line = "  -" + f->name;
    if (!valueName.empty()) line += " " + valueName;
    // Only a one-letter flag without a value name, such as "  -v" with its 4 characters, has its
    // text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (f->isBool) {
      if (f->def != 0) line += " (default true)";
    } else if (f->def != 0) {
      line += fmt::format(" (default {})", f->def);
    }
    out += line + "\n";
  }
  return out;
}

Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& msg) {
    return Parsed{Outcome::kError, msg + "\n" + Usage()};
  };
  std::size_t i = 0;
  // Flags read before an error or a help request keep their new values, but Args is empty then, as
  // rest_ is filled only at the end.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    flag* f = find(name);
    if (f == nullptr) {
      // Tested after the lookup, so a program can declare its own help or h flag.
      if (name == "help" || name == "h") return Parsed{Outcome::kHelp, Usage()};
      return fail("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      // In "-v false" the word false is therefore left over, and as it is not a flag it ends the
      // parsing.
      if (!hasValue) {
        f->boolValue = true;
        continue;
      }
      static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
        f->boolValue = true;
      } else if (std::find(std::begin(no), std::end(no), value) != std::end(no)) {
        f->boolValue = false;
      } else {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      continue;
    }
    // i already points past the flag. The next argument is taken whatever it looks like, so "-n
    // -5" gives -5. "-n=" does have a value, an empty one, and fails as a parse error.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    int64_t v = 0;
    switch (parseInt(value, v)) {
      case intError::kNone:
        f->value = v;
        break;
      case intError::kSyntax:
        return fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
      case intError::kRange:
        return fail(
            fmt::format("invalid value {} for flag -{}: value out of range", Quote(value), name));
    }
  }
  // i stands at the first argument that is not a flag, or just after "--"; a lone "-" is kept as
  // an ordinary argument.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed{};
}

}  // namespace teambridge::platform::flags
