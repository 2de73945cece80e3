/*
 * Checks the escaping functions against tables of input and exact expected bytes, one table for
 * each output format. Every case runs under its own trace name, and EXPECT_EQ lets the loop go on
 * after a mismatch, so one run reports all failing cases.
 */
#include "html.h"

#include <string>

#include <gtest/gtest.h>

TEST(Html, EscapesMarkupQuotesControlBytesAndBadUtf8) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // An input with a NUL byte needs its length given, or the string would end there. "\x90" and "b"
  // are separate literals because b is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"plain text stays", "printer-2f", "printer-2f"},
      {"a script tag is text", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"both quotes, for attributes", "a\"b'c", "a&quot;b&#39;c"},
      {"ampersand first, not twice", "&lt;", "&amp;lt;"},
      {"a NUL byte as its picture", std::string("a\0b", 3), "a\xE2\x90\x80" "b"},
      {"tab, newline, escape as pictures", "\t\n\x1B", "\xE2\x90\x89\xE2\x90\x8A\xE2\x90\x9B"},
      {"DEL as its picture", "\x7F", "\xE2\x90\xA1"},
      {"UTF-8 stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a sequence cut at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"the JSON line's escapes stay as they are", "Brother \\\"HL\\\"", "Brother \\&quot;HL\\&quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html(c.in), c.out);
  }
}

// Compares the string body alone, without surrounding quotes, and as exact text; no JSON parser
// takes part. The lower-case hex digits are thus part of what is checked.
TEST(Html, JsonStringsAreInertAndValid) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"markup as escapes", "<b>&", "\\u003cb\\u003e\\u0026"},
      {"control bytes", std::string("\0\x1F\x7F", 3), "\\u0000\\u001f\\u007f"},
      {"bad UTF-8 replaced", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string for each case, since append_json_text adds to what is there and a shared one
    // would carry earlier results along.
    std::string out;
    append_json_text(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Html, UrlValuesKeepOnlyUnreservedBytes) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A space is expected as %20, not as a plus sign, and a two-byte character as two separate
  // escapes.
  const Case cases[] = {
      {"unreserved stay", "aZ09-._~", "aZ09-._~"},
      {"an address's colons", "00:1B:21:0A:00:01", "00%3A1B%3A21%3A0A%3A00%3A01"},
      {"a fingerprint", "1, 3, 6", "1%2C%203%2C%206"},
      {"query syntax and markup", "&=?#<\"", "%26%3D%3F%23%3C%22"},
      {"high bytes", "\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_value(c.in), c.out);
  }
}
