// What a device is: its class (Windows, Android, a printer, ...) and, where
// the evidence gives it, a detail (an OS or client version), named by rules
// in plain text files that the operator can read and extend, with the
// evidence of which rule matched on which values. See docs/identification.md
// for the rules' grammar and precedence.
//
// A loaded rule set is only read afterwards, so one can be shared by
// threads; a reload makes a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ieee-registry.h"

// The rules files, first to last: the operator's, which wins, then the
// package's.
inline constexpr const char* operator_rules_file = "/etc/velm-report-receiver/identification.rules";
inline constexpr const char* shipped_rules_file = "/usr/share/velm-report-receiver/identification.rules";

// What is known of a device, as the inventory's devices table holds it:
// fingerprints as "1, 3, 6, 15", strings in the JSON lines' escaped form
// without the quotes, the address as "00:1B:21:0A:00:01". Empty is absent.
struct device_facts {
  std::string_view fingerprint4 = {};
  std::string_view fingerprint6 = {};
  std::string_view vendor_class4 = {};
  std::string_view vendor_class6 = {};
  std::string_view hostname = {};
  std::string_view address = {};
};

// The fields a condition can test. vendor_class tests either family's.
enum class rule_field : uint8_t {
  fingerprint4, fingerprint6, vendor_class4, vendor_class6, vendor_class, hostname, maker };
inline constexpr size_t rule_fields = 7;
inline constexpr const char* rule_field_names[rule_fields] = {
    "fingerprint4", "fingerprint6", "vendor_class4", "vendor_class6", "vendor_class", "hostname", "maker"};

// How a condition compares: the whole value, its start, or a glob whose
// only wildcard is '*'.
enum class rule_op : uint8_t { exact, prefix, glob };
inline constexpr const char* rule_op_names[3] = {"=", "^=", "~"};

// The limits of a rules file; past them a rule or the rest of a file is
// refused with a line.
inline constexpr size_t max_rule_line = 4096;
inline constexpr size_t max_pattern_bytes = 1024;
inline constexpr size_t max_class_bytes = 32;
inline constexpr size_t max_detail_bytes = 128;
inline constexpr size_t max_rules_per_file = 10000;
inline constexpr size_t max_rules_file_bytes = 4 * 1024 * 1024;
inline constexpr size_t max_tie_lines = 20;

struct rule_condition {
  rule_field field;
  rule_op op;
  std::string pattern;     // as written between the quotes (fingerprints normalised to "1, 3, 6")
  // A glob's literal pieces between the '*'s (the first and last may be
  // empty: a leading or trailing '*'), with each middle piece's failure
  // table for a Knuth-Morris-Pratt search, so a match reads the value once.
  std::vector<std::string> pieces;
  std::vector<std::vector<uint16_t>> failure;
  bool operator==(const rule_condition&) const = default;
};

// How specific a rule is: more conditions first, then more of them exact,
// then more literal characters in its patterns. Of two matching rules of
// one file, the more specific wins; on equal specificity, the earlier line.
struct rule_weight {
  uint32_t conditions = 0;
  uint32_t exact = 0;
  uint32_t literal = 0;
  auto operator<=>(const rule_weight&) const = default;
};

struct identification_rule {
  std::vector<rule_condition> conditions;
  std::string klass;
  std::string detail;      // a template: $1 to $9 are the globs' '*'s in order, $$ a '$'
  uint32_t file = 0;       // index into rule_set::files
  uint32_t line = 0;
  rule_weight weight;
  bool operator==(const identification_rule&) const = default;
};

struct rule_set {
  std::vector<std::string> files;             // in precedence order: the operator's first
  std::vector<identification_rule> rules;     // file by file, each in its order
  std::vector<std::string> classes;           // every class a rule names, sorted, once each
  // The same files, rules (with their lines) and classes: every device
  // would be named as before.
  bool operator==(const rule_set&) const = default;
};

// Reads the rules files in precedence order (the first wins). A file that is
// missing or unreadable, and each rule that is malformed, is one line in
// said; the rest load. Equally specific rules of one file that can match the
// same device with different outcomes are said once each (up to
// max_tie_lines, then a count). Never throws for the files' content.
rule_set load_rules(const std::vector<std::string>& paths, std::vector<std::string>& said);

// The same from texts in memory: each (name, text) as a file of that name.
rule_set parse_rules(const std::vector<std::pair<std::string, std::string>>& files,
                     std::vector<std::string>& said);

// One condition that held: the field it read (vendor_class4 or 6 for a
// vendor_class condition), how, the pattern and the device's value.
struct matched_condition {
  rule_field field;
  rule_op op;
  std::string pattern;
  std::string value;
};

struct identification {
  std::string klass = "unknown";   // "unknown" when no rule matches
  std::string detail;              // empty when the rule names none
  maker_result maker;              // the address's maker (its name lives in the registry)
  // The rule that decided: its file and line (empty file when none did),
  // and the conditions that held, in the rule's order.
  std::string file;
  uint32_t line = 0;
  std::vector<matched_condition> matched;
  // An equally specific rule of the same file that matched too and lost to
  // the earlier line, as "file:line"; empty when there was none.
  std::string tied_with;
};

// Names a device: the maker from the registry, the class and detail from
// the first file with a matching rule, its most specific one there. Linear
// in the size of each rule and each value: no pattern backtracks.
identification identify(const rule_set& rules, const ieee_registry& registry, const device_facts& d);

// The evidence as one line, for the inventory and for people:
//   shipped.rules:12: vendor_class4 ~ "android-dhcp-*" on "android-dhcp-13"; maker Google, Inc.
//   no rule matched; maker locally administered
std::string evidence_text(const identification& id);

// What a receiver names devices with: the rules and the registry, loaded
// together at start and again on a reload, then only read, so the writer can
// hold one while a reload makes the next and swap them whole.
struct identifier {
  rule_set rules;
  ieee_registry registry;
  // Whether both name every device as the other does, evidence included: a
  // reload that loaded what is in use has nothing to name again.
  bool operator==(const identifier&) const = default;
};

// Loads both from their places on the machine (the operator's rules, then
// the shipped ones; update-ieee-data's registry, then the package's), or
// from the given ones; what loading said is appended to said, one line each.
std::shared_ptr<const identifier> load_identifier(
    std::vector<std::string>& said,
    const std::vector<std::string>& rule_paths = {operator_rules_file, shipped_rules_file},
    const std::vector<std::string>& registry_dirs = {std::begin(ieee_data_dirs), std::end(ieee_data_dirs)});

inline identification identify(const identifier& id, const device_facts& d) {
  return identify(id.rules, id.registry, d);
}
