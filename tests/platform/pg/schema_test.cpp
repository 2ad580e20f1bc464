// What the schema check reads from a migration file: the statements that make, extend or remove
// tables and columns, whatever their spelling.
#include "platform/pg/schema.hpp"

#include <gtest/gtest.h>

namespace teambridge::platform::pg {
namespace {

// The files of a case are applied in order to one Schema, so a later file can change tables that
// an earlier one made.
TEST(SchemaTest, MigrationStatementsShapeTheSchema) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    Schema want;
  };
  // Commas inside parentheses, quoted text and comments do not split columns: numeric(10, 2) still
  // gives the one column n. A quoted name keeps its case and loses its quotes. In the second case
  // a starts with x, gains z and w, then loses x, which leaves {z, w}; b leaves no entry.
  const Case cases[] = {
      {"create with constraints, comments, quotes and nested parentheses",
       {"-- CREATE TABLE ghost (x int);\n"
        "CREATE TABLE IF NOT EXISTS public.\"Posts\" (\n"
        "  id serial PRIMARY KEY, /* (a, b) */ body text DEFAULT 'a, (b);',\n"
        "  n numeric(10, 2), CONSTRAINT k UNIQUE (id, body), PRIMARY KEY (id),\n"
        "  \"Mixed\" int CHECK (n > 0)\n);\nCREATE INDEX posts_n ON \"Posts\" (n);"},
       {{"Posts", {"id", "body", "n", "Mixed"}}}},
      {"added and dropped columns, a dropped table",
       {"create table a (x int); create table b (y int);",
        "ALTER TABLE a ADD COLUMN z text, ADD w int DEFAULT 0, ADD CONSTRAINT c CHECK (x > 0);"
        "ALTER TABLE IF EXISTS ONLY a DROP COLUMN IF EXISTS x; DROP TABLE IF EXISTS b;"},
       {{"a", {"z", "w"}}}},
      {"an insert and an index make nothing",
       {"INSERT INTO appconfig (ticket_key) VALUES ('TB');\nCREATE UNIQUE INDEX i ON t (c);"},
       {}},
  };
  for (const auto& c : cases) {
    // A fresh Schema for each case, or tables from the case before would fail the comparison.
    Schema s;
    for (const auto& f : c.files) ApplyMigrationSQL(f, s);
    EXPECT_EQ(s, c.want) << c.name;
  }
}

}  // namespace
}  // namespace teambridge::platform::pg
