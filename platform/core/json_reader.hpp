// The one field reader of the decoders of outside JSON (Discord's records, Telegram's updates):
// each field is read as the type the record wants, the first problem is kept and named by its
// path ("interaction.data.name is missing"), and texts and lists are bounded, so that a decoder
// is a list of fields and never throws.
//
//   JsonReader r(j, "user", "discord: ", {.maxText = 64 * 1024});
//   r.text("username", u.username, true);
//   r.boolean("bot", u.bot, false);
//   if (!r.ok()) return Fail(r.error());
//
// A null field counts as a missing one. Thread safety: a reader is used by one thread; it holds a
// reference to the JSON, which must outlive it. Failure: Error values of kind kDecode.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace teambridge::platform {

struct JsonLimits {
  std::size_t maxText = 64 * 1024;  // bytes of one text
  std::size_t maxItems = 1000;      // elements of one list
};

// The elements of array `v` through `decode(element, path, std::optional<T>&) -> MaybeError`,
// which may skip one by leaving it empty; `where` names the array in the error texts, after
// `prefix`.
template <class T, class F>
MaybeError ReadJsonArray(const nlohmann::json& v, const std::string& where, std::string_view prefix,
                         std::size_t maxItems, F&& decode, std::vector<T>& out) {
  if (!v.is_array()) return Error(fmt::format("{}{} is not an array", prefix, where), ErrorKind::kDecode);
  if (v.size() > maxItems) {
    return Error(fmt::format("{}{} has too many items", prefix, where), ErrorKind::kDecode);
  }
  std::vector<T> items;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::optional<T> item;
    if (MaybeError e = decode(v[i], fmt::format("{}[{}]", where, i), item)) return e;
    if (item) items.push_back(std::move(*item));
  }
  out = std::move(items);
  return std::nullopt;
}

// Reads fields of one JSON object and keeps the first problem; `prefix` starts every error text.
class JsonReader {
 public:
  JsonReader(const nlohmann::json& j, std::string path, std::string_view prefix, JsonLimits limits);

  bool ok() const { return !err_.has_value(); }
  const std::string& path() const { return path_; }
  Error error() const { return *err_; }

  // A present, non-null field, or nullptr (then `required` records the problem).
  const nlohmann::json* field(const char* key, bool required);

  void text(const char* key, std::string& out, bool required);
  // A 32-bit integer; a value past it (an unsigned one past int64 included) is out of range.
  void integer(const char* key, int& out, bool required);
  // A 64-bit signed integer.
  void integer(const char* key, int64_t& out, bool required);
  void optInteger(const char* key, std::optional<int>& out);
  void boolean(const char* key, bool& out, bool required);
  // A string or number (or, with `booleans`, a boolean) kept as JSON.
  void scalar(const char* key, nlohmann::json& out, bool required, bool booleans);

  // A nested record through `decode(json, path) -> Result<T>`.
  template <class T, class F>
  void record(const char* key, std::optional<T>& out, bool required, F&& decode) {
    const nlohmann::json* v = field(key, required);
    if (v == nullptr) return;
    Result<T> r = decode(*v, path_ + "." + key);
    if (!r) return setError(r.error());
    out = std::move(*r);
  }

  // An array of records, as ReadJsonArray decodes it.
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, bool required, F&& decode) {
    const nlohmann::json* v = field(key, required);
    if (v == nullptr) return;
    if (MaybeError e = ReadJsonArray(*v, fmt::format("{}.{}", path_, key), prefix_,
                                     limits_.maxItems, decode, out)) {
      setError(*e);
    }
  }

  // Records "<prefix><path>.<key> <what>" (the path alone for an empty key) unless a problem was
  // recorded before.
  void fail(std::string_view key, std::string_view what);
  void setError(Error e);

 private:
  const nlohmann::json& j_;
  std::string path_;
  std::string prefix_;
  JsonLimits limits_;
  std::optional<Error> err_;
};

// One record: `fields(reader, record)` reads it from `r` (a JsonReader or one built on it); the
// first problem is the result.
template <class T, class R, class F>
Result<T> DecodeJsonRecord(R&& r, F&& fields) {
  T out;
  fields(r, out);
  if (!r.ok()) return Fail(r.error());
  return out;
}

}  // namespace teambridge::platform
