// The inventory's tables and their columns, once. Both stores make their
// statements, placeholders, binds and reads from these tables; a unit test
// holds the shipped schema files (dist/inventory-sqlite.sql,
// dist/inventory-postgresql.sql) and docs/inventory.md's column tables to
// them. A column is never renamed or dropped: a new one goes at the end,
// with a schema step of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inventory.h"

// What a column holds, and so its type in each store.
enum class column_type : uint8_t {
  text,     // TEXT; text COLLATE "C"
  integer,  // INTEGER; bigint (integer for a family)
  family,   // INTEGER; integer: 4 or 6
  boolean,  // INTEGER 0 or 1; boolean
  id,       // INTEGER PRIMARY KEY; bigserial PRIMARY KEY: numbered by the store
};

struct column {
  std::string_view name;
  column_type type;
  bool not_null;
};

// Where a device column's value lives in device_row.
using device_row_field =
    std::variant<std::string device_row::*, std::optional<std::string> device_row::*,
                 uint64_t device_row::*, std::optional<uint32_t> device_row::*,
                 bool device_row::*>;

struct device_column {
  column c;
  device_row_field field;
};

// devices: one row a device, keyed by the first column.
inline constexpr device_column device_columns[] = {
    {{"device", column_type::text, true}, &device_row::device},
    {{"address", column_type::text, false}, &device_row::address},
    {{"duid", column_type::text, false}, &device_row::duid},
    {{"first_seen", column_type::text, true}, &device_row::first_seen},
    {{"last_seen", column_type::text, true}, &device_row::last_seen},
    {{"reports", column_type::integer, true}, &device_row::reports},
    {{"fingerprint4", column_type::text, false}, &device_row::fingerprint4},
    {{"fingerprint6", column_type::text, false}, &device_row::fingerprint6},
    {{"hostname", column_type::text, false}, &device_row::hostname},
    {{"fqdn", column_type::text, false}, &device_row::fqdn},
    {{"vendor_class", column_type::text, false}, &device_row::vendor_class},
    {{"enterprise", column_type::integer, false}, &device_row::enterprise},
    {{"client_id", column_type::text, false}, &device_row::client_id},
    {{"mac_local", column_type::boolean, true}, &device_row::mac_local},
    {{"agent", column_type::text, true}, &device_row::agent},
    {{"vlan", column_type::text, true}, &device_row::vlan},
    {{"relay_address", column_type::text, false}, &device_row::relay_address},
    {{"vendor_class4", column_type::text, false}, &device_row::vendor_class4},
    {{"vendor_class6", column_type::text, false}, &device_row::vendor_class6},
    {{"maker", column_type::text, false}, &device_row::maker},
    {{"class", column_type::text, false}, &device_row::klass},
    {{"class_detail", column_type::text, false}, &device_row::class_detail},
    {{"class_evidence", column_type::text, false}, &device_row::class_evidence},
};
inline constexpr size_t device_column_count = std::size(device_columns);

// The device columns a write of a device that only reported again changes
// (count_columns below): its times and its count.
inline constexpr size_t first_seen_column = 3, last_seen_column = 4, reports_column = 5;
static_assert(device_columns[first_seen_column].c.name == "first_seen");
static_assert(device_columns[last_seen_column].c.name == "last_seen");
static_assert(device_columns[reports_column].c.name == "reports");

// The columns of the other tables, in the order the stores bind them: the
// device's three first, then the row's key, then its span (seen_span) or
// the event's values.
inline constexpr column fingerprint_columns[] = {
    {"device", column_type::text, true},      {"address", column_type::text, false},
    {"duid", column_type::text, false},       {"family", column_type::family, true},
    {"fingerprint", column_type::text, true}, {"first_seen", column_type::text, true},
    {"last_seen", column_type::text, true},   {"reports", column_type::integer, true},
};
inline constexpr column place_columns[] = {
    {"device", column_type::text, true},         {"address", column_type::text, false},
    {"duid", column_type::text, false},          {"agent", column_type::text, true},
    {"vlan", column_type::text, true},           {"relay_address", column_type::text, false},
    {"first_seen", column_type::text, true},     {"last_seen", column_type::text, true},
    {"reports", column_type::integer, true},
};
// The id is the store's; a write binds the rest.
inline constexpr column event_columns[] = {
    {"id", column_type::id, true},        {"time", column_type::text, true},
    {"kind", column_type::text, true},    {"device", column_type::text, true},
    {"address", column_type::text, false}, {"duid", column_type::text, false},
    {"family", column_type::family, true}, {"old", column_type::text, false},
    {"new", column_type::text, false},    {"agent", column_type::text, true},
};

struct table {
  std::string_view name;
  std::span<const column> columns;
};

// The device columns as plain columns, for the tables below.
inline constexpr auto device_plain_columns = [] {
  std::array<column, device_column_count> out{};
  for (size_t i = 0; i < device_column_count; ++i) out[i] = device_columns[i].c;
  return out;
}();

inline constexpr table inventory_tables[] = {
    {"devices", device_plain_columns},
    {"fingerprints", fingerprint_columns},
    {"places", place_columns},
    {"events", event_columns},
};

// The columns' names from column from on, joined by ", ": an INSERT's list
// or a SELECT's.
std::string column_list(std::span<const column> columns, size_t from = 0);

// The steps of a shipped schema file (dist/inventory-*.sql): each
// "-- step N" line starts step N, which is steps[N - 1], and "-- end of
// steps" ends the last; what stands outside them is not the receiver's.
std::vector<std::string_view> schema_file_steps(std::string_view sql);

// The device columns in which after differs from before, a bit a column.
uint32_t changed_columns(const device_row& before, const device_row& after);
// The bits of the columns a device that only reported again changes.
inline constexpr uint32_t count_columns =
    (1u << first_seen_column) | (1u << last_seen_column) | (1u << reports_column);
static_assert(device_column_count <= 32);
