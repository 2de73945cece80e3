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

TEST(ParseReceiverOptions, TakesTheWebViewsSettingsOnlyWithW) {
  struct Case {
    const char* name;
    argv_of args;
    std::optional<std::string> web, password, certificate, key;
    std::string refusal;
  };
  Case cases[] = {
      {"no web view", argv_of{"r", "-j"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"loopback", argv_of{"r", "-W", "127.0.0.1:8470"}, "127.0.0.1:8470", std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"all four", argv_of{"r", "-W", "192.0.2.5:8470", "-U", "pw", "-C", "c.pem", "-K", "k.pem"},
       "192.0.2.5:8470", "pw", "c.pem", "k.pem", ""},
      {"-U without -W", argv_of{"r", "-U", "pw"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "-U, -C and -K are settings of the web view, which -W turns on"},
      {"-C without -W", argv_of{"r", "-C", "c.pem", "-K", "k.pem"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "-U, -C and -K are settings of the web view, which -W turns on"},
      {"-W without its address", argv_of{"r", "-W"}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "option -W needs an argument; -h for help"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const receiver_options o = parse_receiver_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.web, c.web);
    EXPECT_EQ(o.web_password, c.password);
    EXPECT_EQ(o.web_certificate, c.certificate);
    EXPECT_EQ(o.web_key, c.key);
  }
}
