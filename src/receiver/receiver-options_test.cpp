#include "receiver-options.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_argv.h"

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
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const receiver_options o = parse_receiver_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.metrics, c.metrics);
  }
}
