/*
 * Replays the applied migration files to learn which tables and columns they should have left, and
 * compares that with what the database reports. A tokenizer cuts the SQL into statements, a cursor
 * walks each one, and the create, alter and drop handlers edit a map from table to columns. That
 * map is carried from file to file, so files must be replayed in version order. Whatever the final
 * map holds and the database lacks is returned with the name of the file that introduced it.
 */
#include "platform/pg/schema.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <tuple>

#include "platform/pg/pool.hpp"

namespace teambridge::platform::pg {
namespace {

namespace fs = std::filesystem;

// A word (folded to lower case unless it was quoted), or one punctuation character.
struct Token {
  std::string text;
  bool word = false;
};

// Statements of `sql`, each a list of tokens; comments and string literals are skipped.
std::vector<std::vector<Token>> statements(const std::string& sql) {
  // Each semicolon opens a new list, so text that ends in one leaves an empty last statement,
  // which matches no keyword.
  std::vector<std::vector<Token>> out(1);
  std::size_t i = 0;
  const std::size_t n = sql.size();
  auto at = [&](std::size_t k) { return k < n ? sql[k] : '\0'; };
  while (i < n) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && at(i + 1) == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && at(i + 1) == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '\'') {
      // A doubled quote belongs to the literal and is stepped over as a pair, so 'it''s; ok' is
      // one literal and its semicolon does not split the statement.
      ++i;
      while (i < n && !(sql[i] == '\'' && at(i + 1) != '\'')) i += sql[i] == '\'' ? 2 : 1;
      ++i;
      // The non-word placeholder keeps the literal's position without letting its text pass for a
      // keyword or a name.
      out.back().push_back({"'", false});
    } else if (c == '"') {
      std::string w;
      ++i;
      while (i < n && !(sql[i] == '"' && at(i + 1) != '"')) {
        // Of a doubled quote one is skipped and one kept: "a""b" is read as a"b.
        if (sql[i] == '"') ++i;
        w.push_back(sql[i++]);
      }
      ++i;
      out.back().push_back({w, true});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80) {
      std::string w;
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' ||
                       sql[i] == '$' || static_cast<unsigned char>(sql[i]) >= 0x80)) {
        w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++]))));
      }
      out.back().push_back({w, true});
    } else if (c == ';') {
      ++i;
      out.emplace_back();
    } else {
      out.back().push_back({std::string(1, c), false});
      ++i;
    }
  }
  return out;
}

// Cursor over one statement. It holds a reference, so the token list must outlive it.
class Reader {
 public:
  explicit Reader(const std::vector<Token>& t) : t_(t) {}
  bool done() const { return i_ >= t_.size(); }
  // Takes the keywords when they come next, in order.
  bool take(std::initializer_list<std::string_view> words) {
    // Matches on a copy of the position, which is stored only when all the words fit. A failed
    // take consumes nothing, so callers can try alternatives in turn and ignore the result for
    // optional words.
    std::size_t k = i_;
    for (auto w : words) {
      if (k >= t_.size() || t_[k].text != w) return false;
      ++k;
    }
    i_ = k;
    return true;
  }
  // A possibly schema-qualified name: its last part.
  std::string name() {
    // For public.tasks the dot leads to a second pass, where tasks overwrites public. The result
    // stays empty when the next token is not a word.
    std::string out;
    while (i_ < t_.size() && t_[i_].word) {
      out = t_[i_++].text;
      if (i_ < t_.size() && t_[i_].text == ".") {
        ++i_;
      } else {
        break;
      }
    }
    return out;
  }
  const Token* peek() const { return done() ? nullptr : &t_[i_]; }
  void next() { ++i_; }

 private:
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
};

// Words that open a table-level item instead of a column. LIKE counts because a table name follows
// it.
bool isConstraint(const std::string& w) {
  static const std::set<std::string> words = {"constraint", "primary", "unique", "foreign",
                                              "check",      "exclude", "like"};
  return words.contains(w);
}

void createTable(Reader& r, Schema& s) {
  r.take({"if", "not", "exists"});
  std::string table = r.name();
  if (table.empty() || !r.take({"("})) return;
  auto& cols = s[table];
  // One column or constraint per top-level comma.
  bool atItem = true;
  // In (id int, price numeric(10,2), primary key (id)) the comma between 10 and 2 is at depth 1
  // and starts no item, so id and price are recorded and primary is passed over.
  int depth = 0;
  while (const Token* t = r.peek()) {
    if (t->text == "(") {
      ++depth;
    } else if (t->text == ")") {
      // This closes the column list itself; table options after it are not read.
      if (depth == 0) break;
      --depth;
    } else if (t->text == "," && depth == 0) {
      atItem = true;
      r.next();
      continue;
    } else if (atItem && depth == 0 && t->word) {
      if (!isConstraint(t->text)) cols.insert(t->text);
    }
    atItem = false;
    r.next();
  }
}

void alterTable(Reader& r, Schema& s) {
  r.take({"if", "exists"});
  r.take({"only"});
  std::string table = r.name();
  // The actions change only the column set inside the entry, so one lookup serves them all. For an
  // unknown table they are walked without effect.
  auto it = s.find(table);
  // Several actions, separated by commas.
  while (!r.done()) {
    if (r.take({"add"})) {
      r.take({"column"});
      r.take({"if", "not", "exists"});
      const Token* t = r.peek();
      if (t != nullptr && t->word && !isConstraint(t->text) && it != s.end()) {
        it->second.insert(t->text);
      }
    } else if (r.take({"drop"})) {
      r.take({"column"});
      r.take({"if", "exists"});
      const Token* t = r.peek();
      if (t != nullptr && t->word && !isConstraint(t->text) && it != s.end()) {
        it->second.erase(t->text);
      }
    }
    // To the next action.
    int depth = 0;
    // Consumes the separating comma too, so the next pass starts on an action's first word. ALTER
    // COLUMN x DROP NOT NULL is skipped whole, because its first word is neither add nor drop.
    while (const Token* t = r.peek()) {
      if (t->text == "(") ++depth;
      if (t->text == ")") --depth;
      r.next();
      if (t->text == "," && depth == 0) break;
    }
  }
}

}  // namespace

void ApplyMigrationSQL(const std::string& sql, Schema& s) {
  for (const auto& st : statements(sql)) {
    Reader r(st);
    if (r.take({"create", "table"}) || r.take({"create", "unlogged", "table"})) {
      createTable(r, s);
    } else if (r.take({"alter", "table"})) {
      alterTable(r, s);
    } else if (r.take({"drop", "table"})) {
      r.take({"if", "exists"});
      // DROP TABLE a, b
      while (!r.done()) {
        // In DROP TABLE a, b CASCADE no comma follows b, so the loop ends there.
        std::string t = r.name();
        if (t.empty()) break;
        s.erase(t);
        if (!r.take({","})) break;
      }
    }
  }
}

Result<std::vector<MissingObject>> MissingSchema(const std::string& connString,
                                                 const std::string& dir, const Timeouts& t) {
  // The files in version order, as the runner applies them.
  std::vector<std::pair<long long, fs::path>> files;
  // If the directory cannot be opened the loop runs zero times, and the code is tested after it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.ends_with(".sql")) continue;
    std::size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    // Eighteen digits fit in a long long, so std::stoll cannot overflow; names without a leading
    // number are ignored.
    if (digits == 0 || digits > 18) continue;
    files.emplace_back(std::stoll(name.substr(0, digits)), e.path());
  }
  if (ec) return Fail(Errorf("cannot read migration directory {}: {}", dir, ec.message()));
  std::sort(files.begin(), files.end());

  auto info = internal::Parse(connString, t);
  if (!info) return Fail(info.error());
  auto conn = internal::Open(*info);
  if (!conn) return Fail(conn.error());
  try {
    pqxx::nontransaction tx(*(*conn)->c);
    std::set<long long> applied;
    for (const auto& row : tx.exec("SELECT version FROM schema_migrations"))
      applied.insert(row[0].as<long long>());
    Schema have;
    for (const auto& row : tx.exec("SELECT table_name, column_name FROM information_schema.columns "
                                   "WHERE table_schema = current_schema()")) {
      have[row[0].as<std::string>()].insert(row[1].as<std::string>());
    }

    // Replayed file by file, so that an object a later migration dropped is not asked for and
    // each missing one is blamed on the file that made it.
    Schema want;
    std::map<std::string, std::string> madeBy;  // "table" or "table.column": file name
    for (const auto& [version, path] : files) {
      // A file not yet applied is left out, otherwise its tables would be reported as missing.
      if (!applied.contains(version)) continue;
      std::ifstream in(path, std::ios::binary);
      std::stringstream body;
      body << in.rdbuf();
      // The test is on the file stream, since inserting an empty file sets the fail bit on body
      // but not on in.
      if (!in) return Fail(Errorf("cannot read migration file {}", path.filename().string()));
      // The copy shows what this file added. A table dropped by one file and created again by a
      // later one is blamed on the later one.
      Schema before = want;
      ApplyMigrationSQL(body.str(), want);
      for (const auto& [table, cols] : want) {
        auto b = before.find(table);
        if (b == before.end()) madeBy[table] = path.filename().string();
        for (const auto& c : cols) {
          if (b == before.end() || !b->second.contains(c))
            madeBy[table + "." + c] = path.filename().string();
        }
      }
    }
    std::vector<MissingObject> missing;
    for (const auto& [table, cols] : want) {
      auto h = have.find(table);
      if (h == have.end()) {
        // A missing table is reported once, without its columns.
        missing.push_back({"table " + table, madeBy[table]});
        continue;
      }
      for (const auto& c : cols) {
        if (!h->second.contains(c))
          missing.push_back({"column " + table + "." + c, madeBy[table + "." + c]});
      }
    }
    // By the file that made it (then by name): the oldest loss first.
    std::sort(missing.begin(), missing.end(), [](const auto& a, const auto& b) {
      return std::tie(a.migration, a.what) < std::tie(b.migration, b.what);
    });
    return missing;
  } catch (...) {
    // Failed queries and conversions end up here as an error value; conn lives outside the try
    // block, so it can still be passed on.
    return Fail(internal::FromException(conn->get()));
  }
}

}  // namespace teambridge::platform::pg
