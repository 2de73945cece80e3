/*
 * Runs the option parsers over tables of command lines and compares the resulting fields and the
 * exact refusal texts. argv_of gives each case a writable, null-terminated argv like the one main
 * gets. Where a refusal is expected, the other fields are not compared.
 */
#include "options.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(ParsePositive, RefusesZeroSignsJunkAndWrapAround) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // 2147483647 is the largest int32_t and 2147483648 the first value past it. 4294967297 is 2^32 +
  // 1, which would pass as 1 if it were cut to 32 bits.
  const Case cases[] = {
      {"1", 1},          {"60", 60},     {"2147483647", 2147483647},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
      {"2147483648", std::nullopt}, {"4294967297", std::nullopt}, {"5s", std::nullopt},
      {" 5", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_positive(c.text), c.want);
  }
}

namespace {

// A command line as main gets it, with room the parser may write into.
struct argv_of {
  std::vector<std::string> words;
  // These point into the strings of words, so words must not change after construction, and a copy
  // of the struct would still point at the original's strings. The cases build it in place.
  std::vector<char*> ptrs;
  explicit argv_of(std::initializer_list<const char*> w) : words(w.begin(), w.end()) {
    for (std::string& s : words) ptrs.push_back(s.data());
    // argv[argc] is a null pointer by the C++ standard; argc() leaves it out of the count.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
};

}  // namespace

TEST(ParseReceiverOptions, TakesTheOutputAndMetricsFiles) {
  struct Case {
    const char* name;
    argv_of args;
    std::optional<std::string> output, metrics;
    std::string refusal;
  };
  Case cases[] = {
      {"neither", argv_of{"r", "-j"}, std::nullopt, std::nullopt, ""},
      {"both, apart", argv_of{"r", "-o", "reports.jsonl", "-M", "r.prom"}, "reports.jsonl",
       "r.prom", ""},
      {"both, joined, the later -o wins", argv_of{"r", "-oa", "-ob", "-M/m/r.prom", "-j"}, "b",
       "/m/r.prom", ""},
      {"-o without its file", argv_of{"r", "-j", "-o"}, std::nullopt, std::nullopt,
       "option -o needs an argument; -h for help"},
      {"-M without its file", argv_of{"r", "-M"}, std::nullopt, std::nullopt,
       "option -M needs an argument; -h for help"},
      {"lowercase m is no option", argv_of{"r", "-m", "x"}, std::nullopt, std::nullopt,
       "invalid option -m; -h for help"},
  };
  // Taken by reference, since a copied case would carry pointers into another object's strings.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const receiver_options o = parse_receiver_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.metrics, c.metrics);
  }
}

TEST(ParseAgentOptions, TakesTheAllowListAndRefusesAMalformedEntry) {
  struct Case {
    const char* name;
    argv_of args;
    bool checking;    // servers are checked against a list
    size_t entries;   // of every kind
    std::string refusal;
  };
  Case cases[] = {
      {"no list", argv_of{"a", "-q"}, false, 0, ""},
      {"one list", argv_of{"a", "-A", "192.0.2.1,fe80::1"}, true, 2, ""},
      {"the later list wins", argv_of{"a", "-A192.0.2.1", "-A", "02:00:5E:00:53:01"}, true, 1, ""},
      {"a malformed entry", argv_of{"a", "-A", "192.0.2.1,gateway", "-q"}, false, 0,
       "invalid -A entry 'gateway': expected an IPv4 or IPv6 address, a link-layer address or a "
       "DUID of 3 to 130 bytes in hex"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_options o = parse_agent_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    if (!c.refusal.empty()) continue;
    // Without -A the optional holds nothing, which is distinct from a list with no entries.
    EXPECT_EQ(o.allowed.has_value(), c.checking);
    if (o.allowed) {
      // The sum doesn't show which list an entry went to: one IPv4 and one IPv6 address make 2,
      // and the later -A leaves 1 because it replaces the earlier list instead of adding to it.
      EXPECT_EQ(o.allowed->ipv4.size() + o.allowed->ipv6.size() + o.allowed->hex.size(), c.entries);
    }
  }
}
