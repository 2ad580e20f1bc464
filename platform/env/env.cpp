/*
 * Reads KEY=value text and puts the pairs into the process environment. Load reads the file in
 * full, Parse runs a one-shot parser over its own copy of the text, and setenv is reached only
 * once the whole text has parsed. The parser moves one cursor, i_, with line_ beside it: code that
 * passes a newline has to count it, since error messages name the line. Finished pairs go through
 * set, which also keeps the total size within bounds.
 */
#include "platform/env/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace teambridge::platform::env {
namespace {

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;
// Expansion can double a value on every line ("A=\"$A$A\""): a few hundred bytes of file would
// ask for terabytes. No real setting comes near these.
constexpr std::size_t kMaxValueSize = 64 << 10;
constexpr std::size_t kMaxTotalSize = kMaxFileSize;

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isVarChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }
// A dot is accepted in keys and inside ${...} but not in a bare reference, so "$a.b" reads the
// variable a and keeps ".b" as text.
bool isKeyChar(char c) { return isVarChar(c) || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Good for one run, since run moves entries_ out. The lookup is held by reference and the name as
// a view, so both must outlive the parser; the text is copied.
class parser {
 public:
  parser(std::string_view text, const Lookup& lookup, std::string_view name)
      : lookup_(lookup), name_(name) {
    // CRLF files are common when edited on Windows; a lone CR stays as it is.
    text_.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      // Only the CR directly before a LF goes, inside quoted values too: "a\r\r\n" becomes
      // "a\r\n".
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
      text_.push_back(text[k]);
    }
  }

  Result<std::vector<Entry>> run() {
    // Checked up front because std::string can hold a NUL, while setenv takes C strings, which
    // would end at it.
    if (auto nul = text_.find('\0'); nul != std::string::npos) {
      line_ = 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + nul, '\n'));
      return Fail(fail("NUL byte"));
    }
    while (i_ < text_.size()) {
      skipBlanks();
      if (atEnd() || peek() == '\n' || peek() == '#') {
        skipLine();
        continue;
      }
      if (auto err = pair()) return Fail(*err);
    }
    return std::move(entries_);
  }

 private:
  bool atEnd() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(peek())) ++i_;
  }
  void skipLine() {
    while (!atEnd() && peek() != '\n') ++i_;
    if (!atEnd()) {
      ++i_;
      ++line_;
    }
  }
  Error fail(std::string_view what) const { return Errorf("{}:{}: {}", name_, line_, what); }

  MaybeError pair() {
    const int startLine = line_;
    // The word is a prefix only when a blank follows: "export A=1" sets A, while "export=1" sets a
    // key called export.
    if (text_.compare(i_, 6, "export") == 0 && i_ + 6 < text_.size() && isBlank(text_[i_ + 6])) {
      i_ += 6;
      skipBlanks();
    }
    std::size_t start = i_;
    if (atEnd() || !isKeyStart(peek())) return fail("expected KEY=value");
    while (!atEnd() && isKeyChar(peek())) ++i_;
    std::string key = text_.substr(start, i_ - start);
    skipBlanks();
    if (atEnd() || peek() != '=') return fail("expected KEY=value");
    ++i_;
    std::size_t afterEq = i_;
    skipBlanks();

    std::string value;
    if (!atEnd() && peek() == '\'') {
      auto v = singleQuoted();
      if (!v) return v.error();
      value = std::move(*v);
      if (auto err = endOfQuotedLine()) return err;
    } else if (!atEnd() && peek() == '"') {
      auto v = doubleQuoted();
      if (!v) return v.error();
      value = std::move(*v);
      if (auto err = endOfQuotedLine()) return err;
    } else {
      value = unquoted(afterEq);
    }
    return set(std::move(key), std::move(value), startLine);
  }

  std::string unquoted(std::size_t afterEq) {
    std::size_t start = i_;
    std::size_t end = text_.find('\n', i_);
    if (end == std::string::npos) end = text_.size();
    std::string v = text_.substr(start, end - start);
    // A "#" starts a comment only after a blank, so "a#b" keeps its "#".
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (v[k] != '#') continue;
      // The first character has none before it in v, so the blanks skipped after "=" decide: "A=
      // #x" gives an empty value, "A=#x" gives "#x".
      bool afterBlank = k > 0 ? isBlank(v[k - 1]) : start > afterEq;
      if (afterBlank) {
        v.resize(k);
        break;
      }
    }
    while (!v.empty() && isBlank(v.back())) v.pop_back();
    i_ = end;
    skipLine();
    return v;
  }

  Result<std::string> singleQuoted() {
    int startLine = line_;
    std::size_t close = text_.find('\'', i_ + 1);
    if (close == std::string::npos) {
      line_ = startLine;
      return Fail(fail("unterminated quoted value"));
    }
    std::string v = text_.substr(i_ + 1, close - i_ - 1);
    line_ += static_cast<int>(std::count(v.begin(), v.end(), '\n'));
    i_ = close + 1;
    return v;
  }

  // Leaves the cursor just past the closing quote. Text that expand appends is not scanned again,
  // so a quote, backslash or "$" inside a variable's value is literal.
  Result<std::string> doubleQuoted() {
    int startLine = line_;
    std::string v;
    ++i_;
    while (!atEnd()) {
      char c = peek();
      if (c == '"') {
        ++i_;
        return v;
      }
      if (c == '\n') ++line_;
      // The backslash takes the next byte with it, so an escaped quote cannot close the value.
      if (c == '\\' && i_ + 1 < text_.size()) {
        char e = text_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'n':
            v.push_back('\n');
            break;
          case 't':
            v.push_back('\t');
            break;
          case 'r':
            v.push_back('\r');
            break;
          case '"':
            v.push_back('"');
            break;
          case '\\':
            v.push_back('\\');
            break;
          case '$':
            v.push_back('$');
            break;
          default:
            // An unknown escape (a Windows path, a regex) is kept as written.
            v.push_back('\\');
            v.push_back(e);
            // The newline test above saw the backslash, not this byte, so an escaped newline is
            // counted here.
            if (e == '\n') ++line_;
        }
        continue;
      }
      if (c == '$') {
        auto err = expand(v);
        if (err) return Fail(*err);
        continue;
      }
      v.push_back(c);
      ++i_;
    }
    // The scan has run to the end of the text; the error should point at the opening quote.
    line_ = startLine;
    return Fail(fail("unterminated quoted value"));
  }

  // At a "$": appends the referenced variable's value, or the "$" itself when no name follows.
  MaybeError expand(std::string& out) {
    std::string name;
    if (i_ + 1 < text_.size() && text_[i_ + 1] == '{') {
      std::size_t close = text_.find('}', i_ + 2);
      std::size_t nl = text_.find('\n', i_ + 2);
      // A reference has to close on its own line, so a forgotten brace is not matched by one
      // further down.
      if (close == std::string::npos || (nl != std::string::npos && nl < close)) {
        return fail("unterminated ${ reference");
      }
      name = text_.substr(i_ + 2, close - i_ - 2);
      bool ok = !name.empty() && isKeyStart(name[0]);
      for (char ch : name) ok = ok && isKeyChar(ch);
      if (!ok) return fail("bad variable reference");
      i_ = close + 1;
    } else {
      std::size_t k = i_ + 1;
      if (k >= text_.size() || !isKeyStart(text_[k])) {
        out.push_back('$');
        ++i_;
        return std::nullopt;
      }
      while (k < text_.size() && isVarChar(text_[k])) ++k;
      name = text_.substr(i_ + 1, k - i_ - 1);
      i_ = k;
    }
    std::string value = resolve(name);
    // With 60000 bytes in out, 65536 - 60000 leaves room for 5536, and a value of 5537 fails. The
    // min keeps the unsigned subtraction from wrapping when out is already past the limit.
    if (value.size() > kMaxValueSize - std::min(out.size(), kMaxValueSize)) {
      return Errorf("{}:{}: value longer than {} bytes after expanding {}", name_, line_,
                    kMaxValueSize, name);
    }
    out += value;
    return std::nullopt;
  }

  // The environment wins over the file, as it does when the file is loaded.
  std::string resolve(const std::string& name) const {
    // A variable that is set but empty counts as found and hides the file's value. File keys
    // become visible once their own pair is stored, and a name found nowhere expands to nothing,
    // without an error.
    if (lookup_) {
      if (auto v = lookup_(name)) return *v;
    }
    if (auto it = index_.find(name); it != index_.end()) return entries_[it->second].value;
    return {};
  }

  MaybeError endOfQuotedLine() {
    skipBlanks();
    if (atEnd() || peek() == '\n' || peek() == '#') {
      skipLine();
      return std::nullopt;
    }
    return fail("unexpected text after quoted value");
  }

  MaybeError set(std::string key, std::string value, int line) {
    auto it = index_.find(key);
    // A repeated key is charged once: with a total of 100, replacing 30 bytes by 50 gives 120. The
    // subtraction cannot wrap, as total_ already includes the old value.
    std::size_t replaced = it != index_.end() ? entries_[it->second].value.size() : 0;
    total_ = total_ - replaced + value.size();
    if (total_ > kMaxTotalSize) {
      return Errorf("{}:{}: values longer than {} bytes in all", name_, line, kMaxTotalSize);
    }
    if (it != index_.end()) {
      entries_[it->second].value = std::move(value);
      return std::nullopt;
    }
    // size() is read before push_back, so it is the new entry's position, and key is copied here
    // before the next line moves it away.
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), std::move(value)});
    return std::nullopt;
  }

  std::string text_;
  const Lookup& lookup_;
  std::string_view name_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::size_t total_ = 0;  // bytes of all values kept so far
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so even an endless source is given up at most 8192 bytes past the
    // limit. Exactly the limit still passes.
    if (data.size() > kMaxFileSize) {
      ::close(fd);
      return Fail(Errorf("read {}: file larger than {} bytes", path, kMaxFileSize));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<std::string> FromProcess(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::vector<Entry>> Parse(std::string_view text, const Lookup& lookup,
                                 std::string_view name) {
  return parser(text, lookup, name).run();
}

MaybeError Load(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  // Parsed to the end before the first setenv, so a syntax error changes nothing in the
  // environment.
  auto entries = Parse(*data, FromProcess, path);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // setenv is not safe while other threads read the environment; this runs at start-up,
    // before any thread exists. Overwrite 0: a variable already set keeps its value.
    if (::setenv(e.key.c_str(), e.value.c_str(), 0) != 0) {
      return Errorf("{}: cannot set {}: {}", path, e.key, std::strerror(errno));
    }
  }
  return std::nullopt;
}

}  // namespace teambridge::platform::env
