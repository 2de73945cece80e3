/*
 * Turns lines of rule text into matchers and uses them to give a device a class, a detail and the
 * evidence for both. parse_rule reads a line through line_cursor and readies its conditions with
 * prepare_condition; add_file then stamps the rule with its file and line and reports duplicates
 * and possible ties. identify runs a device's facts through the finished rule_set: the first file
 * with a match decides, and within it the heaviest rule, the earlier line on equal weight. Faults
 * are appended to said and cost a line or a file, not the whole load.
 */
#include "identify.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace {

// The bytes of an unquoted word: field names, "and", "detail" and plain class names. '=', '^',
// '~', '"' and '#' are not among them, so a word ends at an operator or a comment even with no
// space between.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == '+' || c == '-';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only A to Z change and each byte stays one byte, whatever the locale. identify relies on this to
// use offsets found in a lowered host name on the original.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A piece of a line shown in a message: at most 40 bytes, control bytes as '?'.
std::string shown(std::string_view s) {
  std::string out(s.substr(0, 40));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (s.size() > 40) out += "...";
  return out;
}

// The length of the longest start of s made of whole characters and whole
// escapes of the JSON lines' escaped form (\" \\ \/ \b \f \n \r \t \uXXXX),
// and whether that is all of s but for a cut-off end (a lone backslash in
// the middle is a fault).
struct escaped_scan {
  // Bytes from the start that can be kept without splitting a character or an escape.
  size_t whole;
  bool well_formed;
};
escaped_scan scan_escaped(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) return {i, true};
      char e = s[i + 1];
      if (e == 'u') {
        len = 6;
        if (i + len > s.size()) return {i, true};
        for (size_t k = 2; k < 6; ++k)
          if (!is_hex(s[i + k])) return {i, false};
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        len = 2;
      } else {
        return {i, false};
      }
    } else if (c >= 0xf0) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc0) {
      len = 2;
    }
    if (i + len > s.size()) return {i, true};
    i += len;
  }
  return {i, true};
}

// The Knuth-Morris-Pratt failure table of p.
std::vector<uint16_t> failure_table(std::string_view p) {
  std::vector<uint16_t> f(p.size(), 0);
  uint16_t k = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = f[k - 1];
    if (p[i] == p[k]) ++k;
    f[i] = k;
  }
  return f;
}

// Where p first occurs in s, reading s once; npos if nowhere.
size_t kmp_find(std::string_view s, std::string_view p, const std::vector<uint16_t>& f) {
  if (p.empty()) return 0;
  size_t k = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    while (k > 0 && s[i] != p[k]) k = f[k - 1];
    if (s[i] == p[k]) ++k;
    if (k == p.size()) return i + 1 - p.size();
  }
  return std::string_view::npos;
}

bool is_fingerprint(rule_field f) { return f == rule_field::fingerprint4 || f == rule_field::fingerprint6; }

// A fingerprint's prefix holds on whole codes: "1, 3, 6, 1" is no prefix of
// "1, 3, 6, 15".
bool fingerprint_starts(std::string_view value, std::string_view p) {
  // The size comparison comes first because value[p.size()] exists only when the value is longer
  // than the prefix.
  return value.starts_with(p) && (value.size() == p.size() || value[p.size()] == ',');
}

// A glob's match: pieces[0] at the start, the last piece at the end, each
// middle piece at its leftmost place after the one before (which is where
// any match could put it, so nothing is tried twice). Appends the '*'s'
// spans (offset, length) to caps.
bool glob_match(const rule_condition& c, std::string_view v,
                std::vector<std::pair<size_t, size_t>>* caps) {
  const auto& p = c.pieces;
  const std::string& first = p.front();
  const std::string& last = p.back();
  // The first and last pieces may not share bytes: without this check "ab*ba" would match "aba",
  // and end would fall before pos.
  if (v.size() < first.size() + last.size()) return false;
  if (!v.starts_with(first) || !v.ends_with(last)) return false;
  // The middle pieces must fit in [pos, end). For "a*b*c" on "axxbyc" that is [1, 5): b is found 2
  // bytes in, giving the span (1, 2), pos becomes 4, and the last '*' gets (4, 1), the "y".
  size_t pos = first.size(), end = v.size() - last.size();
  // caps may already hold spans of the rule's earlier conditions, so a failed match takes back
  // only what it added itself.
  size_t mark = caps ? caps->size() : 0;
  for (size_t j = 1; j + 1 < p.size(); ++j) {
    size_t at = kmp_find(v.substr(pos, end - pos), p[j], c.failure[j]);
    if (at == std::string_view::npos) {
      if (caps) caps->resize(mark);
      return false;
    }
    if (caps) caps->emplace_back(pos, at);
    pos += at + p[j].size();
  }
  // The last '*' takes whatever lies between the last middle piece and the closing one, possibly
  // nothing. With no middle piece this is the only span.
  if (caps) caps->emplace_back(pos, end - pos);
  return true;
}

// Tests one prepared condition on one value. An empty value stands for a fact the device did not
// give and meets no condition, so a glob such as "*x*" cannot match it either. Only globs add to
// caps.
bool condition_holds(const rule_condition& c, std::string_view v,
                     std::vector<std::pair<size_t, size_t>>* caps) {
  if (v.empty()) return false;
  switch (c.op) {
    case rule_op::exact: return v == c.pattern;
    case rule_op::prefix:
      return is_fingerprint(c.field) ? fingerprint_starts(v, c.pattern) : v.starts_with(c.pattern);
    case rule_op::glob: return glob_match(c, v, caps);
  }
  return false;
}

// --- reading a rules file -------------------------------------------------

struct line_cursor {
  std::string_view s;
  size_t i = 0;
  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // A '#' starts a comment only here, between tokens; one inside a quoted string is read by
  // quoted() as an ordinary byte.
  bool at_end() {
    skip_space();
    return i >= s.size() || s[i] == '#';
  }
  // Returns an empty view, without an error, when the next byte is no word byte; the caller
  // decides what that means.
  std::string_view word() {
    skip_space();
    size_t b = i;
    while (i < s.size() && is_word_char(s[i])) ++i;
    return s.substr(b, i - b);
  }
  bool take(std::string_view t) {
    skip_space();
    if (s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    return false;
  }
  // A quoted string, kept as written between the quotes (so in the JSON
  // lines' escaped form); its fault, or empty.
  std::string quoted(std::string& out) {
    skip_space();
    if (i >= s.size() || s[i] != '"') return "a quoted string expected";
    size_t b = ++i;
    while (i < s.size() && s[i] != '"') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7f) return "a control character in a string";
      if (c == '\\') {
        // A backslash as the line's last byte cannot be followed by a closing quote, so it ends in
        // that message below.
        if (i + 1 >= s.size()) break;
        char e = s[i + 1];
        if (e == 'u') {
          if (i + 6 > s.size()) return "a \\u escape needs 4 hex digits";
          for (size_t k = 2; k < 6; ++k)
            if (!is_hex(s[i + k])) return "a \\u escape needs 4 hex digits";
          i += 6;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0')
          return "the escape \\" + shown(std::string_view(&s[i + 1], 1)) +
                 " is not one the JSON lines write";
        i += 2;
        continue;
      }
      ++i;
    }
    if (i >= s.size()) return "a string without its closing quote";
    out.assign(s.substr(b, i - b));
    ++i;
    return {};
  }
};

// A fingerprint pattern as the inventory writes fingerprints ("1, 3, 6"):
// codes of a byte (DHCPv4) or two (DHCPv6), separated by commas, spaces as
// one likes.
std::string normalise_fingerprint(std::string_view p, unsigned max, std::string& out) {
  out.clear();
  size_t i = 0;
  bool any = false;
  while (true) {
    while (i < p.size() && p[i] == ' ') ++i;
    size_t b = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
    // No digits where a code should be: nothing but spaces is an empty pattern, while a trailing
    // comma as in "1," or a stray character is a malformed list.
    if (b == i) return any || i < p.size() ? "a fingerprint is option codes separated by commas"
                                           : "an empty pattern";
    unsigned v = 0;
    auto r = std::from_chars(p.data() + b, p.data() + i, v);
    // A number too large for unsigned makes from_chars report an error, and it is refused with the
    // same message as one merely over max.
    if (r.ec != std::errc() || v > max)
      return "the option code " + shown(p.substr(b, i - b)) + " is over " + std::to_string(max);
    if (any) out += ", ";
    out += std::to_string(v);
    any = true;
    while (i < p.size() && p[i] == ' ') ++i;
    if (i >= p.size()) return {};
    if (p[i] != ',') return "a fingerprint is option codes separated by commas";
    ++i;
  }
}

// Makes c ready to match, from its field, op and pattern as written.
std::string prepare_condition(rule_condition& c) {
  if (c.pattern.size() > max_pattern_bytes)
    return "a pattern of " + std::to_string(c.pattern.size()) + " bytes (at most " +
           std::to_string(max_pattern_bytes) + ")";
  if (is_fingerprint(c.field)) {
    if (c.op == rule_op::glob) return "a fingerprint matches whole (=) or by its start (^=), not by ~";
    std::string norm;
    std::string fault = normalise_fingerprint(c.pattern, c.field == rule_field::fingerprint4 ? 255 : 65535,
                                              norm);
    if (!fault.empty()) return fault;
    c.pattern = std::move(norm);
    return {};
  }
  // Host names are compared without regard to ASCII case, as DNS names are.
  if (c.field == rule_field::hostname) c.pattern = lowered(c.pattern);
  // A glob without '*' becomes an exact match, so it gets the weight of one and has the same key
  // as the rule written with '='. From here on a glob has at least two pieces and therefore at
  // least one '*'.
  if (c.op == rule_op::glob && c.pattern.find('*') == std::string::npos) c.op = rule_op::exact;
  if (c.op != rule_op::glob) return c.pattern.empty() ? "an empty pattern" : std::string();
  // The glob's pieces; "**" is one '*'.
  size_t literal = 0;
  std::string piece;
  // Runs one step past the end so that the last piece is stored by the same branch as the others.
  for (size_t i = 0; i <= c.pattern.size(); ++i) {
    if (i == c.pattern.size() || c.pattern[i] == '*') {
      // Only empty pieces in the middle are dropped; an empty first or last piece is kept to say
      // that the glob is open at that end. "*x" gives "" and "x", "a**b" gives "a" and "b".
      bool middle = !c.pieces.empty() && i < c.pattern.size();
      if (!(middle && piece.empty())) {
        literal += piece.size();
        c.pieces.push_back(std::move(piece));
      }
      piece.clear();
    } else {
      piece += c.pattern[i];
    }
  }
  if (literal == 0) return "an empty pattern (a glob of '*' alone matches anything)";
  // One table for each piece, the first and last included, so that failure[j] belongs to pieces[j]
  // in glob_match.
  for (const std::string& p : c.pieces) c.failure.push_back(failure_table(p));
  return {};
}

// The bytes allowed leave out quotes, backslashes and control characters, so a class can go into
// messages as it is.
std::string check_class(std::string_view k) {
  if (k.empty()) return "an empty class";
  if (k.size() > max_class_bytes)
    return "a class longer than " + std::to_string(max_class_bytes) + " bytes";
  for (char c : k)
    if (!(is_word_char(c) || c == ' '))
      return "a class of letters, digits, spaces and _ . / + - only";
  return {};
}

// The number of '*'s in the rule's globs, which its detail may name.
size_t star_count(const identification_rule& r) {
  size_t n = 0;
  for (const auto& c : r.conditions)
    if (c.op == rule_op::glob) n += c.pieces.size() - 1;
  return n;
}

// Needs the rule's conditions complete, because the star numbers are checked against their globs.
// Each reference is one digit, so "$12" is the first star followed by a 2, and a lone '$' at the
// end is refused.
std::string check_detail(const identification_rule& r) {
  if (r.detail.size() > max_detail_bytes)
    return "a detail longer than " + std::to_string(max_detail_bytes) + " bytes";
  size_t stars = star_count(r);
  for (size_t i = 0; i < r.detail.size(); ++i) {
    if (r.detail[i] != '$') continue;
    char n = i + 1 < r.detail.size() ? r.detail[i + 1] : '\0';
    if (n == '$') {
      ++i;
      continue;
    }
    if (n < '1' || n > '9') return "a '$' in the detail is $1 to $9 or $$";
    if (static_cast<size_t>(n - '0') > stars)
      return "the detail names $" + std::string(1, n) + " but the rule's globs have " +
             std::to_string(stars) + " '*'";
    ++i;
  }
  return {};
}

// One line of a rules file as a rule; nullopt for a blank or comment line.
std::optional<identification_rule> parse_rule(std::string_view line, std::string& fault) {
  line_cursor cur{line};
  if (cur.at_end()) return std::nullopt;
  identification_rule r;
  bool seen[rule_fields] = {};
  while (true) {
    std::string_view name = cur.word();
    if (name.empty()) {
      fault = "a field name expected, not \"" + shown(line.substr(cur.i)) + "\"";
      return std::nullopt;
    }
    auto f = std::find_if(std::begin(rule_field_names), std::end(rule_field_names),
                          [&](const char* n) { return name == n; });
    if (f == std::end(rule_field_names)) {
      fault = "unknown field \"" + shown(name) + "\"";
      return std::nullopt;
    }
    // The place of a name in rule_field_names is taken as the enum's value, so the table and
    // rule_field must keep the same order.
    rule_condition c{static_cast<rule_field>(f - std::begin(rule_field_names)), rule_op::exact, {}, {}, {}};
    // One condition per field: a second one would make rule_key and the pairwise comparison of
    // rules harder to reason about, and the fault tells the operator which field it was.
    if (seen[static_cast<size_t>(c.field)]) {
      fault = "the field " + std::string(name) + " twice in one rule";
      return std::nullopt;
    }
    seen[static_cast<size_t>(c.field)] = true;
    if (cur.take("^="))
      c.op = rule_op::prefix;
    else if (cur.take("="))
      c.op = rule_op::exact;
    else if (cur.take("~"))
      c.op = rule_op::glob;
    else {
      fault = "=, ^= or ~ expected after " + std::string(name);
      return std::nullopt;
    }
    fault = cur.quoted(c.pattern);
    if (fault.empty()) fault = prepare_condition(c);
    if (!fault.empty()) {
      fault = std::string(name) + ": " + fault;
      return std::nullopt;
    }
    r.conditions.push_back(std::move(c));
    if (cur.take("->")) break;
    // Looks ahead on a copy, so that when the word is not "and" the cursor still stands before it
    // and the message can show it.
    line_cursor look = cur;
    if (look.word() == "and") {
      cur = look;
      continue;
    }
    fault = "\"and\" or \"->\" expected, not \"" + shown(line.substr(cur.i)) + "\"";
    return std::nullopt;
  }
  cur.skip_space();
  // A class needs quotes only when it holds a space; both forms go through check_class.
  if (cur.i < line.size() && line[cur.i] == '"') {
    fault = cur.quoted(r.klass);
  } else {
    std::string_view w = cur.word();
    r.klass.assign(w);
  }
  if (fault.empty()) fault = check_class(r.klass);
  if (!fault.empty()) {
    fault = "class: " + fault;
    return std::nullopt;
  }
  // If the next word is not "detail", cur has not moved, and the at_end check below reports that
  // word as unexpected.
  line_cursor look = cur;
  if (look.word() == "detail") {
    cur = look;
    fault = cur.quoted(r.detail);
    if (fault.empty()) fault = check_detail(r);
    if (!fault.empty()) {
      fault = "detail: " + fault;
      return std::nullopt;
    }
  }
  if (!cur.at_end()) {
    fault = "unexpected \"" + shown(line.substr(cur.i)) + "\" after the rule";
    return std::nullopt;
  }
  // The weight says how specific the rule is. A glob "cam-*" together with an exact "abc" gives
  // conditions 2, exact 1 and literal 4 + 3 = 7; the stars themselves count for nothing.
  for (const auto& c : r.conditions) {
    ++r.weight.conditions;
    if (c.op == rule_op::exact) ++r.weight.exact;
    size_t literal = c.pattern.size();
    if (c.op == rule_op::glob) {
      literal = 0;
      for (const auto& p : c.pieces) literal += p.size();
    }
    r.weight.literal += static_cast<uint32_t>(literal);
  }
  return r;
}

// The rule's conditions in one text, the same whatever their order.
std::string rule_key(const identification_rule& r) {
  std::vector<std::string> parts;
  for (const auto& c : r.conditions)
    parts.push_back(std::string(rule_field_names[static_cast<size_t>(c.field)]) + " " +
                    rule_op_names[static_cast<size_t>(c.op)] + " " + c.pattern);
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const auto& p : parts) key += p + '\n';
  return key;
}

// Whether two fields can read the same value.
bool fields_meet(rule_field a, rule_field b) {
  if (a == b) return true;
  auto vc = [](rule_field f) { return f == rule_field::vendor_class4 || f == rule_field::vendor_class6; };
  return (a == rule_field::vendor_class && vc(b)) || (b == rule_field::vendor_class && vc(a));
}

// Two texts can both start one value only if one of them starts the other; the same goes for ends
// in the function below.
bool starts_either(std::string_view a, std::string_view b) { return a.starts_with(b) || b.starts_with(a); }
bool ends_either(std::string_view a, std::string_view b) { return a.ends_with(b) || b.ends_with(a); }

// Whether some value can meet both conditions (on fields that meet). Exact
// where one side is a plain text; where both are prefixes or globs, a
// may-be from their ends, which is all a warning needs.
bool may_both_hold(const rule_condition& a, const rule_condition& b) {
  // Puts the exact side first, so one swap is enough and the case below handles both orders.
  if (a.op != rule_op::exact && b.op == rule_op::exact) return may_both_hold(b, a);
  if (a.op == rule_op::exact) {
    rule_condition other = b;
    other.field = a.field;
    return condition_holds(other, a.pattern, nullptr);
  }
  // A glob's fixed start is its first piece, empty for "*x", which agrees with anything. Globs
  // "a*x" and "a*y" are told apart by their last pieces; a prefix leaves the end open, so there
  // the starts alone decide.
  std::string_view a0 = a.op == rule_op::glob ? std::string_view(a.pieces.front()) : a.pattern;
  std::string_view b0 = b.op == rule_op::glob ? std::string_view(b.pieces.front()) : b.pattern;
  if (!starts_either(a0, b0)) return false;
  if (a.op == rule_op::glob && b.op == rule_op::glob) return ends_either(a.pieces.back(), b.pieces.back());
  return true;
}

// One pair of conditions on meeting fields that exclude each other, such as two different exact
// host names, is enough to say no. Conditions on unrelated fields are taken to be able to hold
// together.
bool may_tie(const identification_rule& a, const identification_rule& b) {
  for (const auto& ca : a.conditions)
    for (const auto& cb : b.conditions)
      if (fields_meet(ca.field, cb.field) && !may_both_hold(ca, cb)) return false;
  return true;
}

// Appends one file's rules to the set. The file's index is taken before its name is added, and
// first marks where its rules begin, so the limit, the tie check and the closing count concern
// this file alone.
void add_file(rule_set& set, const std::string& name, std::string_view text,
              std::vector<std::string>& said) {
  uint32_t file = static_cast<uint32_t>(set.files.size());
  set.files.push_back(name);
  size_t first = set.rules.size();
  std::unordered_map<std::string, uint32_t> keys;
  uint32_t line_no = 0;
  size_t bad = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Steps over the line feed. At the end of a text without a final one, pos passes the size and
    // the loop ends; a final line feed adds no empty line.
    pos = end + 1;
    ++line_no;
    std::string where = "identification: " + name + ":" + std::to_string(line_no) + ": ";
    if (line.size() > max_rule_line) {
      said.push_back(where + "a line of more than " + std::to_string(max_rule_line) +
                     " bytes; skipped");
      ++bad;
      continue;
    }
    std::string fault;
    std::optional<identification_rule> r = parse_rule(line, fault);
    if (!fault.empty()) {
      said.push_back(where + fault + "; rule skipped");
      ++bad;
      continue;
    }
    if (!r) continue;
    if (set.rules.size() - first >= max_rules_per_file) {
      said.push_back(where + "more than " + std::to_string(max_rules_per_file) +
                     " rules in one file; the rest skipped");
      break;
    }
    // Keys live for one file only. The same conditions in a later file are kept without a message,
    // as the order of the files settles which one applies.
    auto [it, added] = keys.emplace(rule_key(*r), line_no);
    if (!added) {
      said.push_back(where + "the same conditions as line " + std::to_string(it->second) +
                     "; rule skipped");
      ++bad;
      continue;
    }
    r->file = file;
    r->line = line_no;
    set.rules.push_back(std::move(*r));
  }

  // Equally specific rules that can match one device, with different
  // outcomes: the earlier line wins, which the operator should know.
  std::map<rule_weight, std::vector<size_t>> by_weight;
  // Only rules of equal weight can tie, so pairs are compared within a group. Indices go in
  // rising, which makes a the earlier line and hence the winner that the message names.
  for (size_t i = first; i < set.rules.size(); ++i) by_weight[set.rules[i].weight].push_back(i);
  size_t ties = 0;
  for (const auto& [w, group] : by_weight)
    for (size_t x = 0; x < group.size(); ++x)
      for (size_t y = x + 1; y < group.size(); ++y) {
        const auto& a = set.rules[group[x]];
        const auto& b = set.rules[group[y]];
        if ((a.klass == b.klass && a.detail == b.detail) || !may_tie(a, b)) continue;
        // Counting goes on past the limit, so the line after the loop can tell how many ties were
        // not listed.
        if (++ties <= max_tie_lines)
          said.push_back("identification: " + name + ":" + std::to_string(a.line) + " and line " +
                         std::to_string(b.line) + " can match one device equally; line " +
                         std::to_string(a.line) + " (" + a.klass + ") wins over line " +
                         std::to_string(b.line) + " (" + b.klass + ")");
      }
  if (ties > max_tie_lines)
    said.push_back("identification: " + name + ": " + std::to_string(ties - max_tie_lines) +
                   " more such ties");
  said.push_back("identification: " + name + ": " + std::to_string(set.rules.size() - first) +
                 " rules" + (bad ? ", " + std::to_string(bad) + " skipped" : std::string()));
}

// Runs once after the last file. Sorting comes first because std::unique removes only neighbours
// that are equal.
void finish(rule_set& set) {
  for (const auto& r : set.rules) set.classes.push_back(r.klass);
  std::sort(set.classes.begin(), set.classes.end());
  set.classes.erase(std::unique(set.classes.begin(), set.classes.end()), set.classes.end());
}

}  // namespace

// Rules from texts already in memory. They are added file by file, in the order given, and
// identify relies on each file's rules lying together.
rule_set parse_rules(const std::vector<std::pair<std::string, std::string>>& files,
                     std::vector<std::string>& said) {
  rule_set set;
  for (const auto& [name, text] : files) add_file(set, name, text, said);
  finish(set);
  return set;
}

// Every path takes exactly one place in set.files, added here on failure and by add_file
// otherwise. A file that cannot be read whole gives no rules at all, rather than the part that was
// read.
rule_set load_rules(const std::vector<std::string>& paths, std::vector<std::string>& said) {
  rule_set set;
  for (const std::string& path : paths) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      said.push_back("identification: " + path + ": " + std::strerror(errno) + "; no rules from it");
      set.files.push_back(path);   // keeps the files' order for a later reader
      continue;
    }
    std::string text;
    char buf[64 * 1024];
    size_t n = 0;
    bool too_big = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      // Checked before appending, so text never grows beyond the limit, however large the file is.
      if (text.size() + n > max_rules_file_bytes) {
        too_big = true;
        break;
      }
      text.append(buf, n);
    }
    bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may itself change errno.
    int err = errno;
    std::fclose(f);
    if (failed || too_big) {
      said.push_back("identification: " + path + ": " +
                     (too_big ? "larger than " + std::to_string(max_rules_file_bytes) + " bytes"
                              : std::string(std::strerror(err))) +
                     "; no rules from it");
      set.files.push_back(path);
      continue;
    }
    add_file(set, path, text, said);
  }
  finish(set);
  return set;
}

// Goes through the rules once, keeping the best match so far, then builds the result from it. The
// maker is looked up first, so it is filled in even when no rule matches.
identification identify(const rule_set& rules, const ieee_registry& registry, const device_facts& d) {
  identification id;
  id.maker = registry.lookup(d.address);
  // The maker in the escaped form every pattern is written in: a registry
  // name holds no control character, but may hold a quote or a backslash.
  std::string maker;
  if (id.maker.kind == maker_kind::known)
    for (char c : id.maker.name) {
      if (c == '"' || c == '\\') maker += '\\';
      maker += c;
    }
  // Hostname patterns were lowered by prepare_condition, so the name has to be as well. host and
  // maker must outlive the loop, since the views kept in read and best_read point into them.
  std::string host = lowered(d.hostname);

  const identification_rule* best = nullptr;
  const identification_rule* tie = nullptr;
  std::vector<std::pair<size_t, size_t>> caps, best_caps;
  std::vector<std::string_view> read, best_read;   // the original value each condition read
  std::vector<rule_field> read_field, best_field;

  for (const identification_rule& r : rules.rules) {
    // The first file with a match decides.
    if (best && r.file != best->file) break;
    caps.clear();
    read.clear();
    read_field.clear();
    bool all = true;
    for (const rule_condition& c : r.conditions) {
      std::string_view v, original;
      rule_field from = c.field;
      bool held = false;
      switch (c.field) {
        case rule_field::fingerprint4: v = d.fingerprint4; break;
        case rule_field::fingerprint6: v = d.fingerprint6; break;
        case rule_field::vendor_class4: v = d.vendor_class4; break;
        case rule_field::vendor_class6: v = d.vendor_class6; break;
        // The match runs on the lowered copy, but the original is what gets recorded and cut for
        // the detail.
        case rule_field::hostname: v = host; original = d.hostname; break;
        case rule_field::maker: v = maker; break;
        case rule_field::vendor_class: {
          // The DHCPv4 value is tried first and the DHCPv6 one only if that fails. from records
          // which of them held, so the evidence names the field actually read.
          size_t mark = caps.size();
          if (condition_holds(c, d.vendor_class4, &caps)) {
            held = true;
            from = rule_field::vendor_class4;
            v = d.vendor_class4;
          } else {
            caps.resize(mark);
            held = condition_holds(c, d.vendor_class6, &caps);
            from = rule_field::vendor_class6;
            v = d.vendor_class6;
          }
          break;
        }
      }
      if (c.field != rule_field::vendor_class) held = condition_holds(c, v, &caps);
      if (!held) {
        all = false;
        break;
      }
      read.push_back(original.empty() ? v : original);
      read_field.push_back(from);
    }
    if (!all) continue;
    // Strictly greater, so on equal weight the earlier line stays. A heavier rule also clears tie,
    // since a tie with the rule it replaces no longer matters; of several equals, the first is
    // kept.
    if (!best || r.weight > best->weight) {
      best = &r;
      tie = nullptr;
      // Swapping hands the buffers over without copying; the old contents left in caps, read and
      // read_field are cleared at the top of the next round.
      best_caps.swap(caps);
      best_read.swap(read);
      best_field.swap(read_field);
    } else if (r.weight == best->weight && !tie) {
      tie = &r;
    }
  }
  if (!best) return id;

  id.klass = best->klass;
  id.file = rules.files[best->file];
  id.line = best->line;
  if (tie) id.tied_with = rules.files[tie->file] + ":" + std::to_string(tie->line);
  // The captures are offsets into the values read (a host name's lowered
  // copy has the original's offsets), in the order of the rule's '*'s.
  std::vector<std::string_view> stars;
  {
    // k runs on across the conditions, in step with the spans, because only globs added any and
    // each added one per star. A glob "cam-*" on "CAM-X7" has the span (4, 2), and $1 becomes "X7"
    // in its original case.
    size_t k = 0;
    for (size_t i = 0; i < best->conditions.size(); ++i) {
      const rule_condition& c = best->conditions[i];
      id.matched.push_back({best_field[i], c.op, c.pattern, std::string(best_read[i])});
      if (c.op != rule_op::glob) continue;
      for (size_t s = 0; s + 1 < c.pieces.size() && k < best_caps.size(); ++s, ++k)
        stars.push_back(best_read[i].substr(best_caps[k].first, best_caps[k].second));
    }
  }
  std::string detail;
  for (size_t i = 0; i < best->detail.size(); ++i) {
    char ch = best->detail[i];
    if (ch == '$' && i + 1 < best->detail.size()) {
      char n = best->detail[++i];
      if (n == '$') {
        // The second '$' was consumed with the first, so "$$1" gives "$1" as text and not a
        // capture.
        detail += '$';
      } else if (size_t k = static_cast<size_t>(n - '1'); k < stars.size()) {
        detail += stars[k];
      }
      continue;
    }
    detail += ch;
  }
  // A detail stays within its bound and in the escaped form: cut at a whole
  // character or escape, and none at all where a '*' split an escape.
  if (detail.size() > max_detail_bytes) detail.resize(max_detail_bytes);
  escaped_scan scan = scan_escaped(detail);
  // For example, "a*n" on a value written a\n captures a lone backslash; followed by an x in the
  // detail it makes "\x", which is no escape, and the detail becomes empty.
  detail.resize(scan.well_formed ? scan.whole : 0);
  while (!detail.empty() && detail.back() == ' ') detail.pop_back();
  id.detail = std::move(detail);
  return id;
}

// Builds the rules and the registry completely before handing them out as const, so holders of the
// pointer can share them without changing them. Messages about rules come before those about the
// registry.
std::shared_ptr<const identifier> load_identifier(std::vector<std::string>& said,
                                                  const std::vector<std::string>& rule_paths,
                                                  const std::vector<std::string>& registry_dirs) {
  auto id = std::make_shared<identifier>();
  id->rules = load_rules(rule_paths, said);
  id->registry = ieee_registry::load(registry_dirs, said);
  return id;
}

// One line of text for people: the deciding file and line, each condition with the value it read,
// a tie if there was one, then the maker. An empty file name is the sign that no rule matched.
std::string evidence_text(const identification& id) {
  std::string out;
  if (id.file.empty()) {
    out = "no rule matched";
  } else {
    out = id.file + ":" + std::to_string(id.line) + ":";
    const char* sep = " ";
    for (const auto& m : id.matched) {
      out += sep;
      out += rule_field_names[static_cast<size_t>(m.field)];
      out += ' ';
      out += rule_op_names[static_cast<size_t>(m.op)];
      out += " \"" + m.pattern + "\"";
      // An exact match's value is its pattern; a host name's may differ in case.
      if (m.op != rule_op::exact || m.value != m.pattern) out += " on \"" + m.value + "\"";
      sep = ", ";
    }
    if (!id.tied_with.empty()) out += " (over the equal " + id.tied_with + ")";
  }
  out += "; maker ";
  out += maker_text(id.maker);
  return out;
}
