#include "query.h"

#include <algorithm>
#include <charconv>

namespace {

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

int field(std::string_view s, size_t at, size_t n) {
  int v = 0;
  std::from_chars(s.data() + at, s.data() + at + n, v);
  return v;
}

// A time as the tables write it, or a start of one; the Z is dropped. Empty
// when the text is no such time.
std::optional<std::string> normal_time(std::string_view s) {
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  // YYYY-MM-DD
  if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return std::nullopt;
  const int month = field(s, 5, 2), day = field(s, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (s.size() == 10) return std::string(s);
  // THH, :MM, :SS, .mmm in turn, each only after the one before.
  if (s[10] != 'T' || !digits(s, 11, 2) || field(s, 11, 2) > 23) return std::nullopt;
  if (s.size() == 13) return std::string(s);
  if (s[13] != ':' || !digits(s, 14, 2) || field(s, 14, 2) > 59) return std::nullopt;
  if (s.size() == 16) return std::string(s);
  if (s[16] != ':' || !digits(s, 17, 2) || field(s, 17, 2) > 60) return std::nullopt;
  if (s.size() == 19) return std::string(s);
  if (s[19] != '.' || s.size() != 23 || !digits(s, 20, 3)) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::optional<std::string_view> query_values::get(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string query_values::text(std::string_view name, std::string_view fallback) const {
  return std::string(get(name).value_or(fallback));
}

int64_t query_values::number(std::string_view name, int64_t fallback) const {
  const auto v = get(name);
  if (!v) return fallback;
  int64_t n = fallback;
  std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

std::string check_query(std::span<const param_rule> rules,
                        std::span<const std::pair<std::string, std::string>> given, query_values& out) {
  out.values.clear();
  if (given.size() > max_params)
    return "too many query parameters (at most " + std::to_string(max_params) + ")";
  for (const auto& [name, value] : given) {
    const std::string_view wanted = name;  // a lambda may not capture a structured binding in clang 14
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [wanted](const param_rule& r) { return r.name == wanted; });
    if (rule == rules.end()) {
      // The name is the client's: said only when it is short and plain.
      if (name.size() <= 32 && !has_control_byte(name))
        return "unknown query parameter '" + name + "'";
      return "unknown query parameter";
    }
    if (out.get(name)) return "query parameter '" + name + "' given twice";
    // A number, a word or a time is short; only text has a bound of its own.
    const size_t bound = rule->kind == param_kind::text ? rule->max_length : 64;
    if (value.size() > bound)
      return "query parameter '" + name + "' is longer than " + std::to_string(bound) + " bytes";
    if (has_control_byte(value)) return "query parameter '" + name + "' holds a control byte";
    // A form's field left blank says nothing: it is as if it were not there
    // (but a number must be one).
    if (value.empty() && rule->kind != param_kind::number && !rule->empty_is_value) continue;
    std::string kept = value;
    switch (rule->kind) {
      case param_kind::text:
        break;
      case param_kind::number: {
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc{} || end != value.data() + value.size() ||
            n < rule->min || n > rule->max)
          return "query parameter '" + name + "' must be a whole number from " +
                 std::to_string(rule->min) + " to " + std::to_string(rule->max);
        break;
      }
      case param_kind::choice:
        if (std::find(rule->choices.begin(), rule->choices.end(), value) == rule->choices.end()) {
          std::string list;
          for (const auto c : rule->choices) {
            if (!list.empty()) list += ", ";
            list += c;
          }
          return "query parameter '" + name + "' must be one of " + list;
        }
        break;
      case param_kind::time: {
        const auto t = normal_time(value);
        if (!t)
          return "query parameter '" + name +
                 "' must be a UTC time as 2026-12-15 or 2026-12-15T13:11:27Z";
        kept = *t;
        break;
      }
    }
    out.values.emplace_back(name, std::move(kept));
  }
  return "";
}
