// The inventory writer's cost a device write, in the SQLite store: a batch
// of new devices, and a batch of devices that only reported again, read
// back from the file or taken from the rows the writer kept, or held in
// memory until a flush (and the flush alone). Not a test:
// build/release/velm_inventory_bench (perf record runs it as well).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "inventory-sqlite.h"
#include "inventory.h"
#include "test_dir.h"

namespace {

constexpr int batch = 10'000;

// Device d's report at second s, as the mixed storm sends them.
device_report report(int d, int s) {
  device_report r;
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-17T10:%02d:%02d.000Z", s / 60 % 60, s % 60);
  r.time = text;
  r.agent = "127.0.0.1";
  std::snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", d >> 16 & 255, d >> 8 & 255, d & 255);
  r.address = text;
  r.fingerprint = "1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252";
  r.hostname = "host-" + std::to_string(d);
  r.vendor_class = "MSFT 5.0";
  r.client_id = "01" + r.address;
  r.vlan = "100";
  return r;
}

// The updates of one batch: each device reported twice at second s.
std::unordered_map<std::string, device_update> updates_at(int first, int s) {
  std::unordered_map<std::string, device_update> pending;
  for (int d = first; d < first + batch; ++d)
    for (int again = 0; again < 2; ++again) {
      device_report r = report(d, s);
      coalesce(pending[device_key(r)], std::move(r));
    }
  return pending;
}

void write(inventory_store& store, const std::unordered_map<std::string, device_update>& pending,
           written_rows* kept, held_touches* held = nullptr) {
  std::vector<const device_update*> updates;
  for (const auto& [k, u] : pending) updates.push_back(&u);
  std::vector<device_event> events;
  uint64_t added = 0;
  if (apply_batch(store, updates, events, added, kept, nullptr, nullptr, held) != store_result::ok)
    std::abort();
}

void new_devices(benchmark::State& state) {
  temp_dir dir("/tmp/velm-inventory-bench-");
  auto store = make_sqlite_store(dir.path + "/inventory.db");
  if (!store->open().empty()) std::abort();
  int first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pending = updates_at(first, 1);
    first += batch;
    state.ResumeTiming();
    write(*store, pending, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// Devices that only reported again; kept: taken from the rows the writer
// wrote, else read back from the file.
void reported_again(benchmark::State& state, bool kept) {
  temp_dir dir("/tmp/velm-inventory-bench-");
  auto store = make_sqlite_store(dir.path + "/inventory.db");
  if (!store->open().empty()) std::abort();
  written_rows rows(max_written_rows);
  write(*store, updates_at(0, 1), nullptr);
  write(*store, updates_at(0, 2), &rows);  // now known, and kept
  int s = 3;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pending = updates_at(0, s++);
    state.ResumeTiming();
    write(*store, pending, kept ? &rows : nullptr);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// Devices that only reported again, held in memory: each iteration a write
// of the batch (every device touched again), and a flush every writes_a_flush
// iterations (the writer writes once a second and flushes every 5 s), both
// timed: the cost a device write, the flush's share included.
void held_touch(benchmark::State& state) {
  const int writes_a_flush = static_cast<int>(state.range(0));
  temp_dir dir("/tmp/velm-inventory-bench-");
  auto store = make_sqlite_store(dir.path + "/inventory.db");
  if (!store->open().empty()) std::abort();
  written_rows rows(max_written_rows);
  held_touches held;
  write(*store, updates_at(0, 1), nullptr);
  write(*store, updates_at(0, 2), &rows);
  int s = 3;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pending = updates_at(0, s++);
    state.ResumeTiming();
    write(*store, pending, &rows, &held);
    if ((s - 3) % writes_a_flush == 0 &&
        flush_touches(*store, held, &rows) != store_result::ok)
      std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The flush alone: the cost a device of writing held touches (each device
// touched once since the last flush).
void flush_held(benchmark::State& state) {
  temp_dir dir("/tmp/velm-inventory-bench-");
  auto store = make_sqlite_store(dir.path + "/inventory.db");
  if (!store->open().empty()) std::abort();
  written_rows rows(max_written_rows);
  held_touches held;
  write(*store, updates_at(0, 1), nullptr);
  write(*store, updates_at(0, 2), &rows);
  int s = 3;
  for (auto _ : state) {
    state.PauseTiming();
    write(*store, updates_at(0, s++), &rows, &held);
    if (held.size() != batch) std::abort();
    state.ResumeTiming();
    if (flush_touches(*store, held, &rows) != store_result::ok) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(new_devices)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(reported_again, read_back, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(reported_again, kept, true)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(held_touch)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(flush_held)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
