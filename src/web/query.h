// The web view's query parameters: each page names the parameters it takes
// in a table of rules, and a request whose query breaks one (a name the page
// does not take, a name twice, a value too long, a number out of its range,
// a word not among the choices, a time of the wrong shape) is refused with
// one line that says which and why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class param_kind : uint8_t {
  text,     // any text without control bytes, at most max_length bytes
  number,   // a whole decimal number from min to max
  choice,   // one of choices
  time,     // a UTC time as the tables hold them, or its start: 2026-12-15,
            // 2026-12-15T13, 2026-12-15T13:11, ...:27, ...:27.042, each with
            // or without a final Z
};

struct param_rule {
  std::string_view name;
  param_kind kind = param_kind::text;
  size_t max_length = 256;  // for text; any other value is at most 64 bytes
  int64_t min = 0, max = 0;
  std::span<const std::string_view> choices = {};
  bool empty_is_value = false;  // an empty value is kept (a sort key may be '')
};

// More parameters than this in one query are refused whatever they are.
inline constexpr size_t max_params = 16;

// The values of a query that passed its rules: numbers as they were written,
// times without their Z (so that they compare as text with the tables' times,
// which have milliseconds behind the seconds).
struct query_values {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string_view> get(std::string_view name) const;
  std::string text(std::string_view name, std::string_view fallback = "") const;
  int64_t number(std::string_view name, int64_t fallback) const;
};

// Checks the parameters given (name, value; already percent-decoded) against
// rules. Returns "" and fills out, or one line for the client. An empty
// value (a form's blank field) is left out of out, but a number's, which is
// refused, and one whose rule says it is a value.
std::string check_query(std::span<const param_rule> rules,
                        std::span<const std::pair<std::string, std::string>> given, query_values& out);
