// The inventory writer's cost a device write, in the SQLite store: a batch
// of new devices, and a batch of devices that only reported again, read
// back from the file or taken from the rows the writer kept, or held in
// memory until a flush (and the flush alone). Not a test:
// build/release/velm_inventory_bench (perf record runs it as well). And
// the floor under them: the same rows read and updated by SQLite alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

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

// An SQLite store of its own at path, open.
std::unique_ptr<inventory_store> open_store(const std::string& path) {
  auto store = make_sqlite_store(path);
  if (!store->open().empty()) std::abort();
  return store;
}

// A store in a folder of its own whose batch of devices is known and kept:
// written new at second 1, then again at second 2 with its rows kept; next
// gives the batch again at seconds 3, 4, ...
struct known_batch {
  temp_dir dir{"/tmp/velm-inventory-bench-"};
  std::unique_ptr<inventory_store> store = open_store(dir.path + "/inventory.db");
  written_rows rows{max_written_rows};
  int second = 3;  // the next batch's
  known_batch() {
    write(*store, updates_at(0, 1), nullptr);
    write(*store, updates_at(0, 2), &rows);
  }
  std::unordered_map<std::string, device_update> next() { return updates_at(0, second++); }
};

void new_devices(benchmark::State& state) {
  temp_dir dir("/tmp/velm-inventory-bench-");
  auto store = open_store(dir.path + "/inventory.db");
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
  known_batch known;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pending = known.next();
    state.ResumeTiming();
    write(*known.store, pending, kept ? &known.rows : nullptr);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// Devices that only reported again, held in memory: each iteration a write
// of the batch (every device touched again), and a flush every writes_a_flush
// iterations (the writer writes once a second and flushes every 5 s), both
// timed: the cost a device write, the flush's share included.
void held_touch(benchmark::State& state) {
  const int writes_a_flush = static_cast<int>(state.range(0));
  known_batch known;
  held_touches held;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pending = known.next();
    state.ResumeTiming();
    write(*known.store, pending, &known.rows, &held);
    if ((known.second - 3) % writes_a_flush == 0 &&
        flush_touches(*known.store, held, &known.rows) != store_result::ok)
      std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The flush alone: the cost a device of writing held touches (each device
// touched once since the last flush).
void flush_held(benchmark::State& state) {
  known_batch known;
  held_touches held;
  for (auto _ : state) {
    state.PauseTiming();
    write(*known.store, known.next(), &known.rows, &held);
    if (held.size() != batch) std::abort();
    state.ResumeTiming();
    if (flush_touches(*known.store, held, &known.rows) != store_result::ok) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// What SQLite itself asks of a device that only reported again, without
// the writer: its row read by its key (every column stepped over), and its
// three rows (device, fingerprint, place) updated by their keys, in one
// transaction a batch, in the order of the keys. read: the read as well as
// the updates. The floor under reported_again and flush_held.
void sqlite_floor(benchmark::State& state, bool read) {
  temp_dir dir("/tmp/velm-inventory-bench-");
  const std::string path = dir.path + "/inventory.db";
  write(*open_store(path), updates_at(0, 1), nullptr);  // closed again at once
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr,
               nullptr);
  const char* sql[] = {
      "SELECT * FROM devices WHERE device = ?1",
      "UPDATE devices SET last_seen = max(last_seen, ?2), reports = reports + 1 WHERE device = ?1",
      "UPDATE fingerprints SET last_seen = max(last_seen, ?2), reports = reports + 1"
      " WHERE device = ?1 AND family = 4 AND fingerprint = ?3",
      "UPDATE places SET last_seen = max(last_seen, ?2), reports = reports + 1"
      " WHERE device = ?1 AND agent = '127.0.0.1' AND vlan = '100' AND"
      " coalesce(relay_address, '') = ''"};
  sqlite3_stmt* st[4];
  for (int i = 0; i < 4; ++i)
    if (sqlite3_prepare_v3(db, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &st[i], nullptr) != SQLITE_OK)
      std::abort();
  std::vector<device_report> reports;
  for (int d = 0; d < batch; ++d) reports.push_back(report(d, 0));
  std::sort(reports.begin(), reports.end(),
            [](const device_report& a, const device_report& b) { return a.address < b.address; });
  int s = 3;
  for (auto _ : state) {
    const device_report probe = report(0, s++);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const device_report& r : reports) {
      const std::string key = device_key(r);
      for (int i = read ? 0 : 1; i < 4; ++i) {
        sqlite3_stmt* p = st[i];
        sqlite3_bind_text(p, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (i > 0)
          sqlite3_bind_text(p, 2, probe.time.data(), static_cast<int>(probe.time.size()),
                            SQLITE_STATIC);
        if (i == 2)
          sqlite3_bind_text(p, 3, r.fingerprint.data(), static_cast<int>(r.fingerprint.size()),
                            SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(p)) == SQLITE_ROW)
          for (int c = 0; c < sqlite3_column_count(p); ++c) benchmark::DoNotOptimize(sqlite3_column_text(p, c));
        if (rc != SQLITE_DONE || (i > 0 && sqlite3_changes(db) != 1)) std::abort();
        sqlite3_reset(p);
      }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  for (sqlite3_stmt* p : st) sqlite3_finalize(p);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(new_devices)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(reported_again, read_back, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(reported_again, kept, true)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(held_touch)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(flush_held)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(sqlite_floor, updates, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(sqlite_floor, read_and_updates, true)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
