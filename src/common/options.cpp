/*
 * Turns command-line text into checked values, reporting bad input through the return value.
 */
#include "options.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "lib.h"

bool take_password(int option, char* arg, std::optional<std::string>& password,
                   std::string& refusal) {
  if (option == 'p') {
    password = arg;
    // The copy has to come first; its size stops short of the terminating NUL, so arg remains a
    // valid string.
    std::memset(arg, 'x', password->size());
    return true;
  }
  std::string why;
  password = read_first_line(arg, why);
  if (password) return true;
  refusal = std::string("cannot read a password from '") + arg + "': " + why;
  return false;
}

std::optional<int32_t> parse_positive(std::string_view text) {
  // With 64 bits, 4294967297 parses whole and fails the range test instead of wrapping to 1.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}
