// What the web view reads the inventory through: a read-only connection of
// its own, one backend a row (the SQLite file opened read-only, or a second
// PostgreSQL connection in read-only transactions). The pages' SQL is the
// same for both: parameters written ?1, ?2, ... and bound as text, only
// what both dialects read alike, and SQLite's LIKE (blind to the case of
// ASCII letters), which the PostgreSQL reader names ILIKE.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using web_cell = std::optional<std::string>;  // null as SQL's NULL
using web_row = std::vector<web_cell>;

class inventory_reader {
 public:
  virtual ~inventory_reader() = default;
  // Starts one request's read: a transaction that sees one state of the
  // inventory for all its queries. "" or why it cannot (the file or the
  // database not there now: the caller answers 503 and tries at the next
  // request, connecting afresh).
  virtual std::string begin() = 0;
  // Ends the read that begin started; nothing was written.
  virtual void end() = 0;
  // Runs one statement of the shared dialect with its parameters bound as
  // text, appending its rows (each column as text, or null). "" or why not;
  // a statement that runs longer than the request's budget is stopped.
  virtual std::string query(std::string_view sql, std::span<const std::string> params,
                            std::vector<web_row>& rows) = 0;
  // "sqlite" or "postgresql", for the overview.
  virtual const char* backend() const = 0;
};

// How long one request's statements may run in all, whatever the backend.
inline constexpr int reader_budget_ms = 3000;

// A reader of the SQLite file at path (opened when first used).
std::unique_ptr<inventory_reader> make_sqlite_reader(const std::string& path);
// A reader of the PostgreSQL database the URI names (connected when first
// used, and again after the connection broke).
std::unique_ptr<inventory_reader> make_postgresql_reader(const std::string& uri);
