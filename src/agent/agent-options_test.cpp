/*
 * Parses small argument vectors and compares the refusal text, the presence of an allow list and
 * its total entry count.
 */
#include "agent-options.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_argv.h"

TEST(ParseAgentOptions, TakesTheAllowListAndRefusesAMalformedEntry) {
  struct Case {
    const char* name;
    argv_of args;
    bool checking;    // servers are checked against a list
    size_t entries;   // of every kind
    std::string refusal;
  };
  // The third case gives -A twice, its argument first attached, then separate: the second list
  // replaces the first, so the count is 1, not 2.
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
    // After a refusal the list is not examined, so that row's checking and entries have no effect.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.allowed.has_value(), c.checking);
    // EXPECT_EQ lets the test run on after a mismatch, so an absent list must not be dereferenced.
    if (o.allowed) {
      EXPECT_EQ(o.allowed->ipv4.size() + o.allowed->ipv6.size() + o.allowed->hex.size(), c.entries);
    }
  }
}
