/*
 * Joins column names for statements, marks which columns differ between two device rows, and cuts
 * a schema file into its steps.
 */
#include "inventory-columns.h"

std::string column_list(std::span<const column> columns, size_t from) {
  std::string out;
  for (size_t i = from; i < columns.size(); ++i) {
    if (i > from) out += ", ";
    out += columns[i].name;
  }
  return out;
}

uint32_t changed_columns(const device_row& before, const device_row& after) {
  uint32_t changed = 0;
  for (size_t i = 0; i < device_column_count; ++i) {
    // Null and empty text differ here; a new last_seen and reports alone set bits 4 and 5, which
    // is 48.
    const bool differs =
        std::visit([&](auto m) { return before.*m != after.*m; }, device_columns[i].field);
    if (differs) changed |= 1u << i;
  }
  return changed;
}

std::vector<std::string_view> schema_file_steps(std::string_view sql) {
  std::vector<std::string_view> steps;
  size_t start = std::string_view::npos;
  size_t at = 0;
  while (at < sql.size()) {
    size_t end = sql.find('\n', at);
    if (end == std::string_view::npos) end = sql.size();
    const std::string_view line = sql.substr(at, end - at);
    const bool step = line.starts_with("-- step ");
    if (step || line.starts_with("-- end of steps")) {
      // A step is added once the line after it is found, so one with no closing line is left out.
      // The views point into sql, which must outlive them.
      if (start != std::string_view::npos) steps.push_back(sql.substr(start, at - start));
      start = step ? at : std::string_view::npos;
      if (!step) break;
    }
    at = end + 1;
  }
  return steps;
}
