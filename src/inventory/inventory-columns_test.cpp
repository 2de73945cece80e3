// The column tables against what is written elsewhere by hand: the shipped
// schema files of both stores and docs/inventory.md's column tables.
#include "inventory-columns.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-postgresql-schema.h"
#include "inventory-sqlite-schema.h"

#ifndef VELM_SOURCE_DIR
#error "VELM_SOURCE_DIR must be set by the build"
#endif

namespace {

struct written_column {
  std::string name;
  std::string type;  // the declaration after the name, "TEXT NOT NULL"
  bool operator==(const written_column&) const = default;
};

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t,");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The columns of CREATE TABLE [IF NOT EXISTS] name ( ... ); in a schema
// file, one a line; a table key ("PRIMARY KEY (...)") and comments left
// out; then those a later step adds, "ALTER TABLE name ADD COLUMN [IF NOT
// EXISTS] column declaration;", in their order. Empty when the file has no
// such table.
std::vector<written_column> columns_in_sql(std::string_view sql, const std::string& name) {
  std::vector<written_column> out;
  std::istringstream lines{std::string(sql)};
  std::string line;
  bool in = false, done = false;
  while (std::getline(lines, line)) {
    std::string t = trim(line);
    if (done || !in) {
      for (const std::string& add : {"ALTER TABLE " + name + " ADD COLUMN IF NOT EXISTS ",
                                    "ALTER TABLE " + name + " ADD COLUMN "}) {
        if (!done || !t.starts_with(add) || !t.ends_with(";")) continue;
        t = t.substr(add.size(), t.size() - add.size() - 1);
        const auto space = t.find(' ');
        out.push_back({t.substr(0, space), space == std::string::npos ? "" : t.substr(space + 1)});
        break;
      }
      if (!done)
        in = t == "CREATE TABLE " + name + " (" || t == "CREATE TABLE IF NOT EXISTS " + name + " (";
      continue;
    }
    if (t.starts_with(")")) {
      done = true;
      continue;
    }
    if (t.empty() || t.starts_with("--") || t.starts_with("PRIMARY KEY (")) continue;
    const auto space = t.find(' ');
    out.push_back({t.substr(0, space), space == std::string::npos ? "" : t.substr(space + 1)});
  }
  return out;
}

// What a column's declaration is in each store.
std::string sqlite_declaration(const column& c, bool key) {
  if (c.type == column_type::id) return "INTEGER PRIMARY KEY";
  std::string d = c.type == column_type::text ? "TEXT" : "INTEGER";
  if (key) return d + " PRIMARY KEY";
  return c.not_null ? d + " NOT NULL" : d;
}

std::string postgresql_declaration(const column& c, bool key) {
  std::string d;
  switch (c.type) {
    case column_type::text:
      d = "text COLLATE \"C\"";
      break;
    case column_type::integer:
      d = "bigint";
      break;
    case column_type::family:
      d = "integer";
      break;
    case column_type::boolean:
      d = "boolean";
      break;
    case column_type::id:
      return "bigserial PRIMARY KEY";
  }
  if (key) return d + " PRIMARY KEY";
  if (!c.not_null) return d;
  // A flag has a default, so that a row added by hand may leave it out.
  return c.type == column_type::boolean ? d + " NOT NULL DEFAULT false" : d + " NOT NULL";
}

std::string file(const std::string& path) {
  std::ifstream f(std::string(VELM_SOURCE_DIR) + "/" + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The column names in the first cells of the first table under "### name"
// in a Markdown page: "| `device`, `address`, `duid` | the device |" names
// three.
std::vector<std::string> columns_in_doc(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(page);
  std::string line;
  bool in = false, table = false;
  while (std::getline(lines, line)) {
    if (!in) {
      in = line == "### " + name;
      continue;
    }
    if (line.starts_with("#") || (table && !line.starts_with("|"))) break;
    table = line.starts_with("|");
    if (!line.starts_with("| `")) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
      const size_t end = cell.find('`', at + 1);
      out.push_back(cell.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  return out;
}

TEST(InventoryColumns, BothSchemaFilesDeclareEveryTableAsTheColumnTableHasIt) {
  const struct {
    const char* store;
    std::string_view sql;
    std::string (*declaration)(const column&, bool);
  } stores[] = {
      {"sqlite", sqlite_schema_sql, sqlite_declaration},
      {"postgresql", postgresql_schema_sql, postgresql_declaration},
  };
  for (const auto& s : stores) {
    for (const table& t : inventory_tables) {
      SCOPED_TRACE(std::string(s.store) + " " + std::string(t.name));
      std::vector<written_column> want;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        // devices is keyed by its first column alone; the others by a
        // table key or an index.
        const bool key = t.name == "devices" && i == 0;
        want.push_back({std::string(t.columns[i].name), s.declaration(t.columns[i], key)});
      }
      EXPECT_EQ(columns_in_sql(s.sql, std::string(t.name)), want);
    }
  }
}

TEST(InventoryColumns, TheDocsNameEveryColumnOfEveryTableInOrder) {
  const std::string page = file("docs/inventory.md");
  ASSERT_FALSE(page.empty());
  for (const table& t : inventory_tables) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> want;
    for (const column& c : t.columns) want.emplace_back(c.name);
    EXPECT_EQ(columns_in_doc(page, std::string(t.name)), want);
  }
}

TEST(InventoryColumns, TheReadersFindWhatTheyMustAndNothingElse) {
  // The two readers above fail a test only if they read the files right.
  const std::string_view sql =
      "-- x\nCREATE TABLE IF NOT EXISTS t (\n  a text COLLATE \"C\" NOT NULL,\n  -- note\n"
      "  b bigint,\n  PRIMARY KEY (a, b)\n);\nCREATE TABLE u (\n  c TEXT\n);\n"
      "ALTER TABLE t ADD COLUMN IF NOT EXISTS d text COLLATE \"C\";\n"
      "ALTER TABLE u ADD COLUMN e INTEGER;\nALTER TABLE tt ADD COLUMN f TEXT;\n";
  EXPECT_EQ(columns_in_sql(sql, "t"),
            (std::vector<written_column>{{"a", "text COLLATE \"C\" NOT NULL"}, {"b", "bigint"},
                                         {"d", "text COLLATE \"C\""}}));
  EXPECT_EQ(columns_in_sql(sql, "u"), (std::vector<written_column>{{"c", "TEXT"}, {"e", "INTEGER"}}));
  EXPECT_TRUE(columns_in_sql(sql, "v").empty());
  const std::string page =
      "### t\n\n| Column | What |\n|---|---|\n| `a`, `b` | x |\n| `c` | y `z` |\n\nText.\n\n"
      "| `m` | not a column |\n### u\n| `d` | |\n## v\n| `e` | |\n";
  EXPECT_EQ(columns_in_doc(page, "t"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(columns_in_doc(page, "u"), (std::vector<std::string>{"d"}));
}

TEST(InventoryColumns, ChangedColumnsTellsAReportAgainFromAChange) {
  device_row before;
  before.device = "02:00:00:00:00:01";
  before.first_seen = before.last_seen = "2026-12-17T10:00:00.000Z";
  before.reports = 1;
  before.hostname = "a";
  const struct {
    const char* what;
    void (*change)(device_row&);
    uint32_t changed;
  } cases[] = {
      {"nothing", [](device_row&) {}, 0},
      {"reported again",
       [](device_row& r) {
         r.last_seen = "2026-12-17T10:00:01.000Z";
         r.reports = 2;
       },
       (1u << last_seen_column) | (1u << reports_column)},
      {"host name", [](device_row& r) { r.hostname = "b"; }, 1u << 8},
      {"host name gone", [](device_row& r) { r.hostname.reset(); }, 1u << 8},
      {"enterprise", [](device_row& r) { r.enterprise = 311; }, 1u << 11},
      {"mac_local", [](device_row& r) { r.mac_local = true; }, 1u << 13},
      {"vendor_class6", [](device_row& r) { r.vendor_class6 = "v"; }, 1u << 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_row after = before;
    c.change(after);
    EXPECT_EQ(changed_columns(before, after), c.changed);
    EXPECT_EQ((c.changed & ~count_columns) == 0,
              std::string_view(c.what) == "nothing" || std::string_view(c.what) == "reported again");
  }
}

TEST(InventoryColumns, TheShippedStepsAreTheSchemaVersionsInOrder) {
  for (const std::string_view sql : {sqlite_schema_sql, postgresql_schema_sql}) {
    const auto steps = schema_file_steps(sql);
    ASSERT_EQ(steps.size(), 3u);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(steps[i].rfind("-- step " + std::to_string(i + 1), 0), 0u);
      EXPECT_EQ(steps[i].find("-- end of steps"), std::string_view::npos);
    }
  }
}

}  // namespace
