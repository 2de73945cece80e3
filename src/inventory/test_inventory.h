// What the inventory's tests share: a report at a second of one minute, a
// batch written as the writer writes it, and the rows of an SQLite query.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inventory.h"

// A DHCPv4 report of address through agent 192.0.2.7 at second s of
// 10:00 on 2026-12-17.
inline device_report report_at(int s, std::string address, std::string fingerprint,
                               std::optional<std::string> hostname = std::nullopt,
                               std::optional<std::string> vendor = std::nullopt) {
  device_report r;
  char time[32];
  std::snprintf(time, sizeof time, "2026-12-17T10:00:%02d.000Z", s);
  r.time = time;
  r.agent = "192.0.2.7";
  r.family = 4;
  r.address = std::move(address);
  r.fingerprint = std::move(fingerprint);
  r.hostname = std::move(hostname);
  r.vendor_class = std::move(vendor);
  return r;
}

// One batch of reports, a device an update (in the order of their keys),
// through apply_batch with written, step and held (its touches held) as
// given; the events it wrote.
inline std::vector<device_event> write_batch(inventory_store& store,
                                             const std::vector<device_report>& reports,
                                             written_rows* written = nullptr,
                                             identification_step* step = nullptr,
                                             held_touches* held = nullptr) {
  std::map<std::string, device_update> pending;
  for (const device_report& r : reports) coalesce(pending[device_key(r)], device_report(r));
  std::vector<const device_update*> updates;
  for (const auto& [k, u] : pending) updates.push_back(&u);
  std::vector<device_event> events;
  uint64_t new_devices = 0;
  EXPECT_EQ(apply_batch(store, updates, events, new_devices, written, step, nullptr, held),
            store_result::ok)
      << store.error();
  return events;
}

// The rows of a query on the SQLite file at path, each as its columns
// joined by '|' (NULL as "-").
inline std::vector<std::string> rows_of(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i) row += '|';
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      row += t ? t : "-";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}
