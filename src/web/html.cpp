/*
 * Turns arbitrary bytes into text for three places: HTML, the body of a JSON string and a URL
 * query value. HTML and JSON share one walk over the input, which settles what is valid UTF-8 and
 * hands only ASCII bytes to the format's own lambda. URL encoding goes byte by byte and never
 * looks at UTF-8. The append functions add behind what out already holds; the returning ones start
 * them on an empty string.
 */
#include "html.h"

#include <array>
#include <cstdint>

#include "report-view.h"  // utf8_sequence

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char json_hex_digits[] = "0123456789abcdef";

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The control picture of a C0 control byte or DEL, in UTF-8.
void append_control_picture(std::string& out, uint8_t c) {
  // DEL lies outside the run that starts at U+2400, so it has its own case. ESC (0x1B) becomes
  // U+241B, bytes E2 90 9B; three bytes are enough for this whole range.
  const uint32_t cp = c == 0x7F ? 0x2421u : 0x2400u + c;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// Appends s with each valid UTF-8 sequence as it is, U+FFFD for a byte that
// starts none, and each ASCII byte as ascii(out, byte) writes it.
template <typename Ascii>
void append_text(std::string& out, std::string_view s, Ascii ascii) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ascii(out, c);
      ++i;
      continue;
    }
    const size_t n = utf8_sequence(s.substr(i));
    if (n == 0) {
      // Only one byte is skipped, so the walk can pick up a valid sequence right behind a bad
      // byte. A cut-off E2 82 therefore gives two replacements.
      out += replacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

}  // namespace

void append_html(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  append_text(out, s, [](std::string& o, uint8_t c) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          append_control_picture(o, c);
        else
          o += static_cast<char>(c);
    }
  });
}

std::string html(std::string_view s) {
  std::string out;
  append_html(out, s);
  return out;
}

void append_json_text(std::string& out, std::string_view s) {
  append_text(out, s, [](std::string& o, uint8_t c) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      o += "\\u00";
      o += json_hex_digits[c >> 4];
      o += json_hex_digits[c & 0xF];
    } else {
      o += static_cast<char>(c);
    }
  });
}

void append_url_value(std::string& out, std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, 0xC3 would be negative and its shift would index outside hex_digits;
    // unsigned, both halves stay within 0 to 15.
    const uint8_t c = static_cast<uint8_t>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex_digits[c >> 4];
      out += hex_digits[c & 0xF];
    }
  }
}

std::string url_value(std::string_view s) {
  std::string out;
  append_url_value(out, s);
  return out;
}
