/*
 * Feeds whole command lines to parse_receiver_options and checks both the options it hands back
 * and the exact wording of its refusals. Each test is a table: a row becomes an argv, is parsed
 * into a record of its own, and has its refusal compared first, its values only where no refusal
 * is expected. The tables cover the output files, the limits on the inventory and the web view,
 * the last two with options that are refused unless another one comes with them.
 */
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
    // The leading "r" stands in the program name's place, which getopt skips, so reading begins at
    // the second element.
    argv_of args;
    std::optional<std::string> output, metrics;
    // Empty for a command line that must be accepted, else the complete message: rewording one in
    // the parser fails its row here.
    std::string refusal;
  };
  // Both spellings getopt allows are tried, "-o x" and "-ox". With -oa and then -ob the second
  // overwrites the first, which leaves "b".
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
  // Not const, as the parser takes a char** and may write to the arguments.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // getopt keeps its position in globals, so one row can follow another in the same process only
    // because each call starts again from the beginning.
    const receiver_options o = parse_receiver_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    // This asks for the expected refusal, not the one received: a row that should pass but is
    // refused still has its values compared, and shows those failures too.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.metrics, c.metrics);
  }
}

TEST(ParseReceiverOptions, TakesWhatKeepsTheInventoryBounded) {
  struct Case {
    const char* name;
    argv_of args;
    std::optional<int32_t> threshold, limit;
    // In the order -E, -Q, -O. All three have one type, so swapped values in a row would still
    // compile. Unset means the option was not given, while 0 means "never".
    std::optional<int64_t> events, devices, once;
    std::string refusal;
  };
  // Seconds in a day. 64 bits are needed: the longest age, 36500 * 86400 = 3153600000, is past
  // what an int32_t holds.
  const int64_t d = 86'400;
  // Rows sit on both sides of a limit where they can: 36500d passes and 36501d does not, and -O
  // may equal -Q (168h is 7d) but not exceed it. "never" is stored as 0 yet counts as the longest
  // age, so -O never with -Q 7d is refused, while -Q never with -O 3600s passes.
  Case cases[] = {
      {"none: the defaults", argv_of{"r", "-D", "i.db"}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, ""},
      {"each", argv_of{"r", "-D", "i.db", "-F", "1000", "-L", "200000", "-E", "90d", "-Q", "36h",
                       "-O", "30m"},
       1000, 200000, 90 * d, 36 * 3600, 30 * 60, ""},
      {"never, and seconds", argv_of{"r", "-Di.db", "-Enever", "-Qnever", "-O", "3600s"},
       std::nullopt, std::nullopt, 0, 0, 3600, ""},
      {"the longest age", argv_of{"r", "-D", "i.db", "-E", "36500d"}, std::nullopt, std::nullopt,
       36'500 * d, std::nullopt, std::nullopt, ""},
      {"seen once as long as the others", argv_of{"r", "-D", "i.db", "-Q", "7d", "-O", "168h"},
       std::nullopt, std::nullopt, std::nullopt, 7 * d, 7 * d, ""},
      {"a threshold of 0", argv_of{"r", "-D", "i.db", "-F", "0"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt,
       "invalid flood threshold '0': expected new devices a minute from 1 to 2147483647"},
      {"a limit past the range", argv_of{"r", "-D", "i.db", "-L", "2147483648"}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "invalid device limit '2147483648': expected devices from 1 to 2147483647"},
      {"an age without its unit", argv_of{"r", "-D", "i.db", "-Q", "30"}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "invalid age '30' for -Q: expected a number and its unit (s, m, h or d), from 1m to "
       "36500d, or never"},
      {"an age under a minute", argv_of{"r", "-D", "i.db", "-E", "59s"}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "invalid age '59s' for -E: expected a number and its unit (s, m, h or d), from 1m to "
       "36500d, or never"},
      {"an age past 100 years", argv_of{"r", "-D", "i.db", "-O", "36501d"}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "invalid age '36501d' for -O: expected a number and its unit (s, m, h or d), from 1m to "
       "36500d, or never"},
      {"an age of weeks", argv_of{"r", "-D", "i.db", "-E", "2w"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt,
       "invalid age '2w' for -E: expected a number and its unit (s, m, h or d), from 1m to "
       "36500d, or never"},
      {"a negative age", argv_of{"r", "-D", "i.db", "-E", "-5d"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt,
       "invalid age '-5d' for -E: expected a number and its unit (s, m, h or d), from 1m to "
       "36500d, or never"},
      {"without the inventory", argv_of{"r", "-j", "-F", "100"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "-E, -F, -L, -O and -Q need the inventory (-D)"},
      {"seen once longer than the others", argv_of{"r", "-D", "i.db", "-Q", "7d", "-O", "8d"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "-O's age is longer than -Q's: a device seen once would be kept longer than one seen "
       "often"},
      {"seen once kept for ever, the others not", argv_of{"r", "-D", "i.db", "-Q", "7d", "-O",
                                                          "never"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "-O's age is longer than -Q's: a device seen once would be kept longer than one seen "
       "often"},
      {"-Q without its age", argv_of{"r", "-D", "i.db", "-Q"}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "option -Q needs an argument; -h for help"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const receiver_options o = parse_receiver_options(c.args.argc(), c.args.ptrs.data());
    EXPECT_EQ(o.refusal, c.refusal);
    // The nullopts in a refused row are only fillers. With -Q 7d -O 8d, for one, nothing is said
    // about what the record holds.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(o.flood_threshold, c.threshold);
    EXPECT_EQ(o.device_limit, c.limit);
    // Comparing optionals keeps unset and 0 apart, so an age of "never" cannot pass for one left
    // to its default.
    EXPECT_EQ(o.events_age, c.events);
    EXPECT_EQ(o.devices_age, c.devices);
    EXPECT_EQ(o.seen_once_age, c.once);
  }
}

TEST(ParseReceiverOptions, TakesTheWebViewsSettingsOnlyWithW) {
  struct Case {
    const char* name;
    argv_of args;
    // Four strings of one type, in the order -W, -U, -C, -K. The row that sets them all gives each
    // a different value, so a mix-up shows.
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
