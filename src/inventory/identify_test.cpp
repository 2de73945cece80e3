// The identification rules: the grammar (every kind of good and bad rule),
// the precedence (the operator's file, then the most specific rule, then
// the earlier line), the details taken from the evidence, hostile values,
// and the shipped rules file against what real clients sent.
#include "identify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_dir.h"

namespace {

// Parses the text as the only rules file, under the name t.rules that the expected messages quote.
// Line numbers in those messages count from the start of the text, and said belongs to the caller,
// so a test that compares it whole starts with an empty vector.
rule_set one_file(const std::string& text, std::vector<std::string>& said) {
  return parse_rules({{"t.rules", text}}, said);
}

// A registry of the four lists' records (each a line or more of CSV).
void write_registry(const std::string& dir, const char* ma_l, const char* ma_m, const char* ma_s,
                    const char* iab) {
  // The header row is written here, so the arguments carry records only. Each stream below is a
  // temporary that is destroyed at its semicolon, which flushes and closes the file before a
  // loader opens it.
  const char* header = "Registry,Assignment,Organization Name,Organization Address\n";
  std::ofstream(dir + "/oui.csv") << header << ma_l;
  std::ofstream(dir + "/mam.csv") << header << ma_m;
  std::ofstream(dir + "/oui36.csv") << header << ma_s;
  std::ofstream(dir + "/iab.csv") << header << iab;
}

// Names a device against a default-constructed registry, built once on the first call and shared
// by the later ones, so the class and detail asserted through this helper come from the rules and
// the device's own strings. Tests of maker conditions call identify with a loaded registry
// instead.
identification name_of(const rule_set& rules, const device_facts& d) {
  static const ieee_registry none;
  return identify(rules, none, d);
}

// Each row is a whole file of one line, compared with the parsed form rather than the written one.
// Option codes are respaced ("1,3,  6 ,15" is kept as "1, 3, 6, 15"), host name patterns become
// lower case, and a glob without a star becomes an exact condition (hostname ~ "NPI" is kept as
// exact "npi"). Escapes in a pattern stay escaped, as the device's values are.
TEST(IdentificationRules, GoodRulesParse) {
  struct {
    const char* line;
    size_t conditions;
    rule_field field;      // of the first condition
    rule_op op;
    const char* pattern;   // the first condition's, as kept
    const char* klass;
    // The template as stored: $1 and $$ are still unexpanded here, since expansion needs a
    // device's value.
    const char* detail;
  } cases[] = {
      {R"(vendor_class4 = "MSFT 5.0" -> Windows)", 1, rule_field::vendor_class4, rule_op::exact, "MSFT 5.0",
       "Windows", ""},
      {R"(  vendor_class4="MSFT 5.0"->Windows   # a comment)", 1, rule_field::vendor_class4, rule_op::exact,
       "MSFT 5.0", "Windows", ""},
      {R"(fingerprint4 ^= "1,3,  6 ,15" -> Linux)", 1, rule_field::fingerprint4, rule_op::prefix,
       "1, 3, 6, 15", "Linux", ""},
      {R"(fingerprint6 = "23, 24, 39, 31" -> Linux detail "dhclient -6")", 1, rule_field::fingerprint6,
       rule_op::exact, "23, 24, 39, 31", "Linux", "dhclient -6"},
      {R"(fingerprint6 = "65535" -> Linux)", 1, rule_field::fingerprint6, rule_op::exact, "65535", "Linux", ""},
      {R"(vendor_class ~ "android-dhcp-*" -> Android detail "Android $1")", 1, rule_field::vendor_class,
       rule_op::glob, "android-dhcp-*", "Android", "Android $1"},
      {R"(hostname ~ "*iPhone*" -> iOS)", 1, rule_field::hostname, rule_op::glob, "*iphone*", "iOS", ""},
      {R"(hostname ~ "NPI" -> printer)", 1, rule_field::hostname, rule_op::exact, "npi", "printer", ""},
      {R"(maker = "Apple, Inc." and fingerprint4 ^= "1, 121" -> "macOS" detail "$$ $$")", 2, rule_field::maker,
       rule_op::exact, "Apple, Inc.", "macOS", "$$ $$"},
      {R"(vendor_class4 = "Brother \"HL\" \\ \u00e9" -> printer)", 1, rule_field::vendor_class4,
       rule_op::exact, R"(Brother \"HL\" \\ \u00e9)", "printer", ""},
      {R"(vendor_class4 ^= "PXEClient:Arch:" -> "network boot" detail "PXE")", 1, rule_field::vendor_class4,
       rule_op::prefix, "PXEClient:Arch:", "network boot", "PXE"},
      {R"(vendor_class4 ~ "a**b" -> embedded/IoT detail "$1")", 1, rule_field::vendor_class4, rule_op::glob,
       "a**b", "embedded/IoT", "$1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> said;
    rule_set s = one_file(c.line, said);
    ASSERT_EQ(s.rules.size(), 1u);
    // Comparing the whole vector also proves that a good rule causes no other line. The count is
    // worded "1 rules", with no singular form.
    EXPECT_EQ(said, std::vector<std::string>{"identification: t.rules: 1 rules"});
    const identification_rule& r = s.rules[0];
    ASSERT_EQ(r.conditions.size(), c.conditions);
    EXPECT_EQ(r.conditions[0].field, c.field);
    EXPECT_EQ(r.conditions[0].op, c.op);
    EXPECT_EQ(r.conditions[0].pattern, c.pattern);
    EXPECT_EQ(r.klass, c.klass);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.line, 1u);
    // The class is listed without the quotes it may have been written in, so "macOS" and macOS
    // would give the same entry.
    EXPECT_EQ(s.classes, std::vector<std::string>{c.klass});
  }
}

TEST(IdentificationRules, EachBadRuleIsOneLineNamingItsFileAndLine) {
  // One byte past the pattern limit. The whole line is 12 + 1025 + 10 = 1047 bytes, well under
  // max_rule_line, so the pattern's own limit is what gets reported.
  std::string huge(max_pattern_bytes + 1, 'x');
  // This line is 4096 + 22 = 4118 bytes and its pattern is over the pattern limit too. The
  // expected message is the one about the line, so the line's length has to be checked before its
  // contents are parsed.
  std::string long_line = "hostname = \"" + std::string(max_rule_line, 'x') + "\" -> Linux";
  struct {
    std::string line;
    // A fragment of the message, searched for anywhere in it, so the wording around it can change
    // without touching the table. Rows with several faults expect the leftmost: a = "1" and b =
    // "2" and c = "3" has three unknown fields and no arrow, yet the line names only "a".
    const char* fault;
  } cases[] = {
      {R"(hostnme = "x" -> Linux)", "unknown field \"hostnme\""},
      {R"(= "x" -> Linux)", "a field name expected"},
      {R"(hostname "x" -> Linux)", "=, ^= or ~ expected after hostname"},
      {R"(hostname == "x" -> Linux)", "hostname: a quoted string expected"},
      {R"(hostname = x -> Linux)", "hostname: a quoted string expected"},
      {R"(hostname = "x -> Linux)", "a string without its closing quote"},
      {"hostname = \"x\ty\" -> Linux", "a control character in a string"},
      {R"(hostname = "x\qy" -> Linux)", "the escape \\q is not one the JSON lines write"},
      {R"(hostname = "x\u00g1" -> Linux)", "a \\u escape needs 4 hex digits"},
      {R"(hostname = "" -> Linux)", "hostname: an empty pattern"},
      {R"(hostname ~ "***" -> Linux)", "hostname: an empty pattern"},
      {R"(fingerprint4 = "" -> Linux)", "fingerprint4: an empty pattern"},
      {"hostname = \"" + huge + "\" -> Linux", "a pattern of 1025 bytes"},
      {long_line, "a line of more than 4096 bytes"},
      {R"(fingerprint4 = "1, 3, 256" -> Linux)", "the option code 256 is over 255"},
      {R"(fingerprint6 = "23, 65536" -> Linux)", "the option code 65536 is over 65535"},
      {R"(fingerprint4 = "1, 3,, 6" -> Linux)", "option codes separated by commas"},
      {R"(fingerprint4 = "1 3 6" -> Linux)", "option codes separated by commas"},
      {R"(fingerprint4 = "1, 3," -> Linux)", "option codes separated by commas"},
      {R"(fingerprint4 ~ "1, 3*" -> Linux)", "not by ~"},
      {R"(hostname = "a" and hostname = "b" -> Linux)", "the field hostname twice"},
      {R"(hostname = "a" or maker = "b" -> Linux)", "\"and\" or \"->\" expected"},
      {R"(hostname = "a")", "\"and\" or \"->\" expected"},
      {R"(hostname = "a" ->)", "class: an empty class"},
      {R"(hostname = "a" -> "")", "class: an empty class"},
      {R"(hostname = "a" -> "Linux; rm")", "class: a class of letters"},
      {R"(hostname = "a" -> "a class name that runs on past its bound")", "class: a class longer than 32"},
      {R"(hostname = "a" -> Linux extra)", "unexpected \"extra\" after the rule"},
      {R"(hostname = "a" -> Linux detail)", "detail: a quoted string expected"},
      {R"(hostname = "a" -> Linux detail "v$1")", "the detail names $1 but the rule's globs have 0"},
      {R"(hostname ~ "a*" -> Linux detail "v$2")", "the detail names $2 but the rule's globs have 1"},
      {R"(hostname ~ "a*" -> Linux detail "v$x")", "$1 to $9 or $$"},
      {R"(hostname ~ "a*" -> Linux detail "v$")", "$1 to $9 or $$"},
      {R"(hostname = "a" -> Linux detail ")" + std::string(max_detail_bytes + 1, 'd') + "\"",
       "a detail longer than 128"},
      {R"(a = "1" and b = "2" and c = "3")", "unknown field \"a\""},
      {R"(hostname = "1" and maker = "2" and vendor_class4 = "3" and vendor_class6 = "4" and vendor_class = "5" and fingerprint4 = "6" and fingerprint6 = "7" and hostname = "8" -> x)",
       "the field hostname twice"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because two of the rows are over a thousand bytes long and would bury the
    // failure message.
    SCOPED_TRACE(c.line.substr(0, 80));
    std::vector<std::string> said;
    // The bad rule on line 2, between two good ones that still load.
    rule_set s = one_file("vendor_class4 = \"MSFT 5.0\" -> Windows\n" + c.line +
                              "\nvendor_class4 ^= \"udhcp \" -> embedded/IoT\n",
                          said);
    EXPECT_EQ(s.rules.size(), 2u);
    // Exactly one line for the fault and one for the count. This is an ASSERT because the checks
    // below index into said.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_TRUE(said[0].starts_with("identification: t.rules:2: ")) << said[0];
    EXPECT_NE(said[0].find(c.fault), std::string::npos) << said[0];
    // The summary comes after the faults of its file, and mentions skipped rules only when there
    // are some.
    EXPECT_EQ(said[1], "identification: t.rules: 2 rules, 1 skipped");
  }
}

TEST(IdentificationRules, ADuplicateIsSkippedWhateverTheOrderOfItsConditions) {
  std::vector<std::string> said;
  rule_set s = one_file(
      "# shipped\n"
      "hostname = \"a\" and maker = \"M\" -> Linux\n"
      "\n"
      "maker = \"M\"   and hostname = \"A\" -> Windows\n"        // the same: host names fold case
      "fingerprint4 = \"1,3\" -> Linux\n"
      "fingerprint4 = \"1, 3\" -> Linux\n",                     // the same once normalised
      said);
  EXPECT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "identification: t.rules:4: the same conditions as line 2; rule skipped",
                      "identification: t.rules:6: the same conditions as line 5; rule skipped",
                      "identification: t.rules: 2 rules, 2 skipped"}));
}

TEST(IdentificationRules, AMissingOrUnreadableFileIsOneLineAndTheOthersLoad) {
  // The directory itself serves as the unreadable file below, which fails for every user, whereas
  // a file with its permissions removed could still be read by root.
  temp_dir dir("/tmp/velm-rules-");
  std::string shipped = dir.path + "/shipped.rules";
  std::ofstream(shipped) << "vendor_class4 = \"MSFT 5.0\" -> Windows\n";
  std::vector<std::string> said;
  // The one good file comes last, so both failures have to be passed over before any rule loads.
  rule_set s = load_rules({dir.path + "/none.rules", dir.path, shipped}, said);
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "identification: " + dir.path + "/none.rules: No such file or directory; no rules from it");
  EXPECT_EQ(said[1], "identification: " + dir.path + ": Is a directory; no rules from it");
  EXPECT_EQ(said[2], "identification: " + shipped + ": 1 rules");
  ASSERT_EQ(s.rules.size(), 1u);
  identification id = name_of(s, {.vendor_class4 = "MSFT 5.0"});
  EXPECT_EQ(id.klass, "Windows");
  // The rule is credited to the third path, so its file index has to stay right after two files
  // that gave no rules.
  EXPECT_EQ(id.file, shipped);
}

// What the inventory will load: both rules files and the registry together,
// each file's faults said and the rest kept.
TEST(IdentificationRules, TheIdentifierLoadsRulesAndRegistryTogether) {
  temp_dir dir("/tmp/velm-identifier-");
  // The second line has no valid field name, so this file both supplies a rule and reports a
  // fault, and the load has to carry on to the shipped file after it.
  std::ofstream(dir.path + "/operator.rules") << "hostname ~ \"*-tv\" -> \"embedded/IoT\"\nbad\n";
  std::ofstream(dir.path + "/shipped.rules") << "vendor_class4 = \"MSFT 5.0\" -> Windows\n";
  write_registry(dir.path, "MA-L,001B21,Intel Corporate,x\n", "MA-M,001B220,A,x\n", "MA-S,001B22001,B,x\n",
                 "IAB,0050C2000,C,x\n");
  std::vector<std::string> said;
  std::shared_ptr<const identifier> id =
      load_identifier(said, {dir.path + "/operator.rules", dir.path + "/shipped.rules"}, {dir.path});
  // Lines come file by file in precedence order. The registry adds none here, as all four of its
  // lists are present and well formed.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "identification: " + dir.path + "/operator.rules:2: unknown field \"bad\"; rule skipped",
                      "identification: " + dir.path + "/operator.rules: 1 rules, 1 skipped",
                      "identification: " + dir.path + "/shipped.rules: 1 rules"}));
  // Both files have a matching rule. The shipped one is exact and would weigh more (one exact
  // condition against none), but the operator's file is settled first. Designated initialisers
  // have to follow the order of the fields in device_facts.
  identification a = identify(*id, {.vendor_class4 = "MSFT 5.0", .hostname = "Lounge-TV",
                                    .address = "00:1B:21:00:00:01"});
  EXPECT_EQ(a.klass, "embedded/IoT");
  EXPECT_EQ(a.file, dir.path + "/operator.rules");
  EXPECT_EQ(maker_text(a.maker), "Intel Corporate");
  // Without a host name the operator's rule cannot match, so the search goes on to the shipped
  // file.
  EXPECT_EQ(identify(*id, {.vendor_class4 = "MSFT 5.0"}).klass, "Windows");
  // The sort is by byte value, so the capital W (0x57) comes before the small e (0x65).
  EXPECT_EQ(id->rules.classes, (std::vector<std::string>{"Windows", "embedded/IoT"}));
}

// One device against two files named "operator" and "shipped". An empty operator_rules is a file
// without rules, which leaves the decision to the shipped ones.
struct precedence_case {
  const char* name;
  const char* operator_rules;
  const char* shipped_rules;
  device_facts device;
  const char* klass;
  const char* where;       // file:line of the deciding rule, "" for none
  const char* tied_with;
};

// Weights compare as conditions, then exact ones, then literal characters. Rule 4 (two conditions,
// none exact) therefore beats rule 3 (one, exact) when both match. Rules 5 and 6 tie on purpose:
// "*printer*" without its stars and "HP Lase" both have 7 literal characters, so the earlier line
// decides and the later one is reported in tied_with. Adding or removing a character in either
// pattern would break that case.
TEST(IdentificationRules, TheOperatorThenTheMostSpecificThenTheEarlierRuleDecides) {
  const char* shipped =
      "fingerprint4 ^= \"1, 3, 6\" -> Linux\n"                                          // 1
      "fingerprint4 ^= \"1, 3, 6, 15\" -> embedded/IoT\n"                               // 2
      "fingerprint4 = \"1, 3, 6, 15, 119\" -> ChromeOS\n"                               // 3
      "fingerprint4 ^= \"1, 3, 6, 15\" and vendor_class4 ^= \"MSFT\" -> Windows\n"      // 4
      "hostname ~ \"*printer*\" -> printer\n"                                           // 5
      "vendor_class4 ^= \"HP Lase\" -> \"IP phone\"\n"                                  // 6
      "hostname ~ \"*phone*\" -> \"IP phone\"\n";                                       // 7
  precedence_case cases[] = {
      {"no rule", "", shipped, {.fingerprint4 = "3, 6"}, "unknown", "", ""},
      {"nothing known", "", shipped, {}, "unknown", "", ""},
      {"a prefix", "", shipped, {.fingerprint4 = "1, 3, 6, 12"}, "Linux", "shipped:1", ""},
      {"a prefix is whole codes", "", shipped, {.fingerprint4 = "1, 3, 66"}, "unknown", "", ""},
      {"the longer prefix", "", shipped, {.fingerprint4 = "1, 3, 6, 15, 28"}, "embedded/IoT", "shipped:2", ""},
      {"exact over a prefix", "", shipped, {.fingerprint4 = "1, 3, 6, 15, 119"}, "ChromeOS", "shipped:3", ""},
      {"two fields over one exact", "", shipped, {.fingerprint4 = "1, 3, 6, 15, 119", .vendor_class4 = "MSFT 5.0"},
       "Windows", "shipped:4", ""},
      {"a tie goes to the earlier line", "", shipped, {.vendor_class4 = "HP LaserJet", .hostname = "printer"}, "printer",
       "shipped:5", "shipped:6"},
      {"the operator's file wins over a more specific shipped rule",
       "fingerprint4 ^= \"1\" -> macOS\n", shipped, {.fingerprint4 = "1, 3, 6, 15, 119", .vendor_class4 = "MSFT 5.0"},
       "macOS", "operator:1", ""},
      {"the operator's rule that does not match leaves the shipped ones",
       "fingerprint4 ^= \"2\" -> macOS\n", shipped, {.fingerprint4 = "1, 3, 6, 15, 119"}, "ChromeOS",
       "shipped:3", ""},
      {"the operator's own specificity",
       "fingerprint4 ^= \"1\" -> macOS\nfingerprint4 ^= \"1, 3\" -> iOS\n", shipped, {.fingerprint4 = "1, 3, 6"},
       "iOS", "operator:2", ""},
      {"host names fold case", "", shipped, {.hostname = "Office-PRINTER-2"}, "printer", "shipped:5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> said;
    // The order of the pairs is the precedence, so the operator's text has to come first. What is
    // said is not checked here, because rules 5 and 6 tie and that is reported at load.
    rule_set s = parse_rules({{"operator", c.operator_rules}, {"shipped", shipped}}, said);
    identification id = name_of(s, c.device);
    EXPECT_EQ(id.klass, c.klass);
    // When no rule matched, file is empty and line is 0, so the text has to be "" rather than
    // ":0".
    EXPECT_EQ(id.file.empty() ? std::string() : id.file + ":" + std::to_string(id.line), c.where);
    EXPECT_EQ(id.tied_with, c.tied_with);
  }
}

// A pair is reported only if the weights are equal, the outcomes differ and one device could
// satisfy both. Rules 1, 3 and 4 all weigh one condition, none exact, 2 literals. Rules 1 and 4
// need vendor_class4 to start with both "HP" and "HQ", which no value does, while rule 3 tests
// another field and so can meet either of them.
TEST(IdentificationRules, EquallySpecificRulesThatCanMeetAreSaidAtLoad) {
  std::vector<std::string> said;
  rule_set s = one_file(
      "vendor_class4 ^= \"HP\" -> printer\n"                   // 1
      "hostname ~ \"*phone*\" -> \"IP phone\"\n"              // 2: weight of 1 and 2 differ (literal 2 vs 5)
      "hostname ^= \"hp\" -> \"IP phone\"\n"                  // 3: ties with 1 (two fields can meet)
      "vendor_class4 ^= \"HQ\" -> Linux\n"                     // 4: ties with 1 and 3? 1: HP vs HQ never; 3: yes
      "vendor_class4 ^= \"HP\" and hostname = \"x\" -> Linux\n"   // 5
      "vendor_class4 ^= \"HQ\" and hostname = \"y\" -> Linux\n"   // 6: the same weight as 5, never meets it
      "vendor_class4 = \"HPa\" -> printer\n"                   // 7
      "vendor_class4 = \"HPb\" -> Linux\n",                    // 8: never meets 7
      said);
  // Unlike a duplicate, a tie is only announced: both rules stay loaded and the earlier line wins.
  EXPECT_EQ(s.rules.size(), 8u);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "identification: t.rules:1 and line 3 can match one device equally; line 1 (printer) "
                      "wins over line 3 (IP phone)",
                      "identification: t.rules:3 and line 4 can match one device equally; line 3 (IP phone) "
                      "wins over line 4 (Linux)",
                      "identification: t.rules: 8 rules"}));
}

TEST(IdentificationRules, DetailsComeFromTheEvidence) {
  const char* rules =
      "vendor_class ~ \"android-dhcp-*\" -> Android detail \"Android $1\"\n"
      "vendor_class4 ~ \"dhcpcd-*:*\" -> Linux detail \"dhcpcd $1\"\n"
      "vendor_class4 ~ \"udhcp *\" -> embedded/IoT detail \"udhcp $1\"\n"
      "vendor_class4 ~ \"PXEClient:Arch:*:UNDI:*\" -> \"network boot\" detail \"PXE arch $1, UNDI $2\"\n"
      "hostname ~ \"*-*-*\" -> Linux detail \"$3/$2/$1 $$1\"\n"
      "vendor_class4 = \"MSFT 5.0\" -> Windows\n"
      "vendor_class6 ~ \"*u00*\" -> Linux detail \"$1 $2\"\n";
  struct {
    const char* name;
    device_facts device;
    const char* klass;
    const char* detail;
  } cases[] = {
      {"Android's client", {.vendor_class4 = "android-dhcp-13"}, "Android", "Android 13"},
      {"either family", {.vendor_class6 = "android-dhcp-14"}, "Android", "Android 14"},
      {"dhcpcd", {.vendor_class4 = "dhcpcd-10.0.6:Linux-6.1.0:x86_64:GenuineIntel"}, "Linux", "dhcpcd 10.0.6"},
      {"udhcp", {.vendor_class4 = "udhcp 1.36.1"}, "embedded/IoT", "udhcp 1.36.1"},
      {"two stars", {.vendor_class4 = "PXEClient:Arch:00007:UNDI:003016"}, "network boot",
       "PXE arch 00007, UNDI 003016"},
      {"leftmost pieces", {.hostname = "a-b-c-d"}, "Linux", "c-d/b/a $1"},
      {"the original case of a host name", {.hostname = "Kitchen-Tab-X"}, "Linux", "X/Tab/Kitchen $1"},
      {"no detail", {.vendor_class4 = "MSFT 5.0"}, "Windows", ""},
      {"an empty star", {.vendor_class4 = "android-dhcp-"}, "Android", "Android"},
      {"a star that splits an escape gives none", {.vendor_class6 = "a\\u00e9"}, "Linux", ""},
      {"a whole escape is kept", {.vendor_class6 = "\\\"xu00y"}, "Linux", "\\\"x y"},
  };
  std::vector<std::string> said;
  rule_set s = one_file(rules, said);
  // Stops here if a rule was skipped, since the devices below would then fall to other rules. The
  // first line said is printed to show why.
  ASSERT_EQ(s.rules.size(), 7u) << said.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identification id = name_of(s, c.device);
    EXPECT_EQ(id.klass, c.klass);
    EXPECT_EQ(id.detail, c.detail);
  }
  // A detail from a long value is cut at its bound, at a whole character.
  std::string value = "udhcp " + std::string(200, 'x') + "\xc3\xa9";
  // The text "udhcp " takes 6 of the 128 bytes, which leaves 122 for the star's 202. The string
  // has to be a named variable, because device_facts only views it.
  identification id = name_of(s, {.vendor_class4 = value});
  EXPECT_EQ(id.detail, "udhcp " + std::string(max_detail_bytes - 6, 'x'));
  // Here 6 + 121 bytes leave room for one more, but the accented letter takes two in UTF-8. It is
  // dropped whole and the detail ends at 127 bytes, not at 128 with half a character.
  std::string accent = "udhcp " + std::string(max_detail_bytes - 7, 'x') + "\xc3\xa9";
  EXPECT_EQ(name_of(s, {.vendor_class4 = accent}).detail, "udhcp " + std::string(max_detail_bytes - 7, 'x'));
}

TEST(IdentificationRules, TheEvidenceSaysWhichRuleReadWhichValues) {
  std::vector<std::string> said;
  rule_set s = parse_rules({{"shipped.rules",
                             "vendor_class ~ \"android-dhcp-*\" and fingerprint4 ^= \"1, 3, 6\" -> Android "
                             "detail \"Android $1\"\n"}},
                           said);
  temp_dir dir("/tmp/velm-registry-");
  // Three nested blocks of different sizes: the MA-L record covers all of 3C:28:6D, the MA-M one
  // the addresses whose next hex digit is 1, and the MA-S one those whose next three are 000.
  write_registry(dir.path, "MA-L,3C286D,\"Google, Inc.\",x\n", "MA-M,3C286D1,A,x\n", "MA-S,3C286D000,B,x\n",
                 "IAB,0050C2000,C,x\n");
  ieee_registry reg = ieee_registry::load({dir.path}, said);
  ASSERT_TRUE(reg.loaded());

  // The fourth byte is 21, outside both smaller blocks, so the maker is the holder of the MA-L
  // block. The vendor class is given for the DHCPv6 family only.
  identification id = identify(s, reg, {.fingerprint4 = "1, 3, 6, 15, 26", .vendor_class6 = "android-dhcp-13",
                                         .address = "3C:28:6D:21:22:33"});
  EXPECT_EQ(id.klass, "Android");
  ASSERT_EQ(id.matched.size(), 2u);
  // The rule says vendor_class, but the evidence names the field whose value matched.
  EXPECT_EQ(id.matched[0].field, rule_field::vendor_class6);
  EXPECT_EQ(id.matched[0].value, "android-dhcp-13");
  EXPECT_EQ(evidence_text(id),
            "shipped.rules:1: vendor_class6 ~ \"android-dhcp-*\" on \"android-dhcp-13\", "
            "fingerprint4 ^= \"1, 3, 6\" on \"1, 3, 6, 15, 26\"; maker Google, Inc.");
  // The first byte 3A has the 0x02 bit set, which marks a locally administered address, so no
  // block is looked up. 3C does not have it.
  EXPECT_EQ(evidence_text(identify(s, reg, {.fingerprint4 = "1", .address = "3A:28:6D:11:22:33"})),
            "no rule matched; maker locally administered");
  // The digits 3C286D000 fall in all but the MA-M block, and the smallest block that holds the
  // address gives the maker.
  EXPECT_EQ(evidence_text(identify(s, reg, {.address = "3C:28:6D:00:01:02"})), "no rule matched; maker B");
  // Tests the shorter form of the evidence: a value identical to its pattern is not repeated. "TV"
  // differs from the folded "tv" and is shown after "on", while "1, 3" is not. An absent address
  // reads as an invalid one.
  rule_set exact = parse_rules({{"x", "hostname = \"tv\" and fingerprint4 = \"1, 3\" -> Linux\n"}}, said);
  EXPECT_EQ(evidence_text(identify(exact, reg, {.fingerprint4 = "1, 3", .hostname = "TV"})),
            "x:1: hostname = \"tv\" on \"TV\", fingerprint4 = \"1, 3\"; maker invalid address");
}

TEST(IdentificationRules, MakerRulesReadTheRegistrysName) {
  std::vector<std::string> said;
  rule_set s = one_file("maker = \"Intel Corporate\" -> Linux\nmaker ~ \"*Printing*\" -> printer\n"
                        "maker = \"Maker \\\"Q\\\" \\\\ Co\" -> \"IP phone\"\n",
                        said);
  temp_dir dir("/tmp/velm-registry-");
  // The third name is written in CSV form, where a doubled quote stands for one and the backslash
  // is plain. The rule's pattern has both in escaped form, so the registry's name has to be
  // escaped before the two are compared.
  write_registry(dir.path, "MA-L,001B21,Intel Corporate,x\nMA-L,001B22,Acme Printing Co,y\n"
                           "MA-L,001B23,\"Maker \"\"Q\"\" \\ Co\",z\n",
                 "MA-M,001B220,Intel Corporate,x\n", "MA-S,001B22001,Other,x\n", "IAB,001B22002,Other,x\n");
  ieee_registry reg = ieee_registry::load({dir.path}, said);
  ASSERT_TRUE(reg.loaded());
  struct {
    const char* address;
    const char* klass;
  } cases[] = {
      {"00:1B:21:00:00:01", "Linux"},
      {"00:1B:22:10:00:01", "printer"},
      {"00:1B:22:00:00:01", "Linux"},     // the MA-M block inside Acme's
      {"00:1B:22:00:10:01", "unknown"},   // the MA-S block inside that
      {"00:1B:23:00:10:01", "IP phone"},  // a quote and a backslash, escaped as in every pattern
      {"02:1B:21:00:00:01", "unknown"},   // a random address has no maker
      {"", "unknown"},
  };
  // An address takes the name of its smallest block. 00:1B:22:10:00:01 has 1 as its seventh digit,
  // misses the MA-M block 001B220 and keeps the MA-L name, which contains "Printing".
  // 00:1B:22:00:10:01 lies in 001B22001, whose holder no rule names, and the larger blocks around
  // it are not tried instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(identify(s, reg, {.address = c.address}).klass, c.klass);
  }
}

// A host name from the wire against many globs made to backtrack: each is
// read in one pass, so this ends (its time is the benchmark's business), and
// the answers are right.
TEST(IdentificationRules, AHostileHostNameAgainstManyGlobsGetsTheRightAnswer) {
  std::string rules;
  // Eight single-letter pieces, then a run of 1 to 50 letters a, then b and the rule's own number.
  // On a long run of a's the single letters fit almost anywhere, so a matcher that retried their
  // placements would take a very long time before giving up.
  for (int i = 0; i < 200; ++i)
    rules += "hostname ~ \"*a*a*a*a*a*a*a*a*" + std::string(static_cast<size_t>(i % 50 + 1), 'a') + "b" +
             std::to_string(i) + "*a\" -> Linux\n";
  // The last piece has no star after it, so "aaac" has to be the end of the value.
  rules += "hostname ~ \"*aab*aaac\" -> printer\n";
  std::vector<std::string> said;
  rule_set s = one_file(rules, said);
  ASSERT_EQ(s.rules.size(), 201u) << said.front();
  std::string host(30000, 'a');
  // There is no b in this value, so every glob has to fail, and each fails only after its search
  // has read to the end.
  EXPECT_EQ(name_of(s, {.hostname = host}).klass, "unknown");
  EXPECT_EQ(name_of(s, {.hostname = host + "b" + host + "c"}).klass, "printer");
  identification seven = name_of(s, {.hostname = host + "b7" + host});
  EXPECT_EQ(seven.klass, "Linux");
  EXPECT_EQ(seven.line, 8u);
  // The KMP search finds overlapping starts ("aab" after "aaab").
  EXPECT_EQ(name_of(s, {.hostname = "aaab-aaaac"}).klass, "printer");
  // "aab" is found at the start, but the value ends in "-aac", one letter short of the last piece.
  EXPECT_EQ(name_of(s, {.hostname = "aaba-aac"}).klass, "unknown");
}

// The shipped rules file loads whole, and names the clients that the
// project's own runs recorded (see the comments in the file) as what they are.
TEST(IdentificationRules, TheShippedRulesNameTheRecordedClients) {
  // The path comes from the environment, so the test can run against a source tree or an installed
  // copy. Without it the test is skipped, not failed.
  const char* path = std::getenv("VELM_RULES");
  if (!path) GTEST_SKIP() << "VELM_RULES not set";
  std::vector<std::string> said;
  rule_set s = load_rules({path}, said);
  // One line, the count, and no rule skipped, no tie.
  ASSERT_EQ(said.size(), 1u) << said.front();
  // The two ends are checked and the number between them is left open, so adding a rule does not
  // break this. A summary with skipped rules would end in "skipped" and fail.
  EXPECT_TRUE(said[0].starts_with("identification: " + std::string(path) + ": ")) << said[0];
  EXPECT_TRUE(said[0].ends_with(" rules")) << said[0];
  // Guards against a file that loads cleanly but holds next to nothing.
  EXPECT_GT(s.rules.size(), 10u);
  // The rows come from the included file, so the order of these fields is a contract with it:
  // changing one means changing both.
  struct {
    const char* name;
    device_facts device;
    const char* klass;
    const char* detail;
  } cases[] = {
#include "identify_test_clients.inc"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identification id = name_of(s, c.device);
    // On a failure the evidence names the rule that decided and the values it read, which is what
    // is needed to see which rule took the device.
    EXPECT_EQ(id.klass, c.klass) << evidence_text(id);
    EXPECT_EQ(id.detail, c.detail) << evidence_text(id);
  }
}

}  // namespace
