// The cost a new device adds to the writer's thread in a flood: the flood
// detector's observe (one fingerprint, or a random one each), and
// probation's report for a device held and for one that comes back.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "flood.h"
#include "probation.h"

namespace {

std::vector<std::string> fingerprints(size_t n, bool random) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> length(1, 40), code(1, 254);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    if (!random) {
      out.emplace_back("1, 3, 6, 15, 119, 252");
      continue;
    }
    std::string f;
    for (int k = length(rng); k > 0; --k) f += std::to_string(code(rng)) + (k > 1 ? ", " : "");
    out.push_back(std::move(f));
  }
  return out;
}

// 50,000 new devices a second through one agent and VLAN (state.range(0)
// VLANs in turn).
void observe(benchmark::State& state, bool random) {
  const auto fps = fingerprints(4096, random);
  flood_detector d;
  std::vector<std::string> vlans;
  for (int64_t v = 0; v < state.range(0); ++v) vlans.push_back(std::to_string(v + 1));
  uint64_t n = 0;
  for (auto _ : state) {
    const millis t = static_cast<millis>(n / 50);
    d.observe(t, "192.0.2.7", vlans[n % vlans.size()], true, fps[n % fps.size()]);
    if (n % 50'000 == 0) {
      d.tick(t);
      benchmark::DoNotOptimize(d.take_lines());
      benchmark::DoNotOptimize(d.take_records());
    }
    ++n;
  }
  state.counters["memory_bytes"] = static_cast<double>(d.memory_bytes());
}
void BM_ObserveOneFingerprint(benchmark::State& state) { observe(state, false); }
void BM_ObserveRandomFingerprints(benchmark::State& state) { observe(state, true); }
BENCHMARK(BM_ObserveOneFingerprint)->Arg(1)->Arg(256);
BENCHMARK(BM_ObserveRandomFingerprints)->Arg(1)->Arg(256);

// A flood's devices held in a full probation (each new, the first come
// pushed out).
void BM_ProbationHold(benchmark::State& state) {
  probation_set p;
  char key[18];
  uint64_t n = 0;
  for (auto _ : state) {
    std::snprintf(key, sizeof key, "02:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(n >> 32 & 0xff),
                  static_cast<unsigned>(n >> 24 & 0xff), static_cast<unsigned>(n >> 16 & 0xff),
                  static_cast<unsigned>(n >> 8 & 0xff), static_cast<unsigned>(n & 0xff));
    benchmark::DoNotOptimize(p.report(key, static_cast<millis>(n / 50), true));
    ++n;
  }
  state.counters["held"] = static_cast<double>(p.size());
}
BENCHMARK(BM_ProbationHold);

}  // namespace

BENCHMARK_MAIN();
