// Cost of naming devices: loading Debian's IEEE registry (time, the tables'
// bytes and the growth of the resident set), one maker lookup, one
// identification with the shipped rules, and a hostile host name against
// globs made to backtrack. Run from the source folder, or with VELM_RULES
// naming the shipped rules file:
//   build/release/velm_identify_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "identify.h"

namespace {

const std::vector<std::string> registry_dirs = {"/usr/share/ieee-data"};

// The resident set of this process, in KiB (VmRSS of /proc/self/status).
long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

const char* rules_path() {
  const char* p = std::getenv("VELM_RULES");
  return p ? p : "dist/identification.rules";
}

// The growth of the resident set is that of the process's first load,
// with the registry held: later loads reuse what malloc kept of the first.
// This benchmark is the first to run for that.
void BM_RegistryLoad(benchmark::State& state) {
  static long grown = -1;
  std::vector<std::string> said;
  size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    long before = rss_kib();
    ieee_registry r = ieee_registry::load(registry_dirs, said);
    entries = r.entries();
    bytes = r.bytes();
    if (grown < 0) grown = rss_kib() - before;
    benchmark::DoNotOptimize(r);
  }
  if (entries == 0) state.SkipWithError(said.empty() ? "no registry" : said.front().c_str());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["table_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["first_rss_growth_KiB"] = static_cast<double>(grown);
}
BENCHMARK(BM_RegistryLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RegistryLookup(benchmark::State& state) {
  std::vector<std::string> said;
  ieee_registry r = ieee_registry::load(registry_dirs, said);
  if (!r.loaded()) state.SkipWithError("no registry");
  const char* addresses[] = {"70:B3:D5:F2:F0:01", "00:1B:21:0A:00:01", "F4:BD:9E:00:00:01",
                             "00:11:22:33:44:55"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r.lookup(addresses[i++ & 3]));
}
BENCHMARK(BM_RegistryLookup);

// The shipped rules against devices like those of a site: each matches a
// different rule, the last none.
void BM_IdentifyShippedRules(benchmark::State& state) {
  std::vector<std::string> said;
  rule_set rules = load_rules({rules_path()}, said);
  ieee_registry r = ieee_registry::load(registry_dirs, said);
  if (rules.rules.empty()) state.SkipWithError("no rules: set VELM_RULES");
  const device_facts devices[] = {
      {.fingerprint4 = "1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252", .vendor_class4 = "MSFT 5.0",
       .hostname = "DESKTOP-4F2A", .address = "00:1B:21:0A:00:01"},
      {.fingerprint4 = "1, 3, 6, 15, 26, 28, 51, 58, 59, 43, 114, 108", .vendor_class4 = "android-dhcp-13",
       .hostname = "Pixel-7", .address = "5A:11:22:33:44:55"},
      {.fingerprint4 = "1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42", .fingerprint6 = "23, 24, 39, 31",
       .hostname = "build-7", .address = "F4:BD:9E:00:00:01"},
      {.fingerprint4 = "1, 3, 6, 12, 15, 28, 42", .vendor_class4 = "udhcp 1.35.0", .address = "70:B3:D5:F2:F0:01"},
      {.fingerprint4 = "1, 3, 6, 44", .hostname = "unknown-box", .address = "00:11:22:33:44:55"},
  };
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(identify(rules, r, devices[i++ % 5]));
  state.counters["rules"] = static_cast<double>(rules.rules.size());
}
BENCHMARK(BM_IdentifyShippedRules);

// A host name of 255 bytes of one letter (the most option 12 holds) against
// 200 globs that a backtracking matcher takes time exponential in their
// '*'s for; here each reads the name once per piece at most.
void BM_IdentifyHostileHostName(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "hostname ~ \"*a*a*a*a*a*a*a*a*" + std::string(static_cast<size_t>(i % 50 + 1), 'a') + "b" +
            std::to_string(i) + "*a\" -> Linux\n";
  std::vector<std::string> said;
  rule_set rules = parse_rules({{"hostile", text}}, said);
  ieee_registry none;
  std::string host(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(identify(rules, none, {.hostname = host}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 200);
}
BENCHMARK(BM_IdentifyHostileHostName)->Arg(64)->Arg(255)->Arg(1530);

}  // namespace

BENCHMARK_MAIN();
