// The bounds as the writer runs them: a batch's new devices through the
// flood detector, probation and the device limit, on an SQLite file.
#include "inventory-bounds.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "inventory-sqlite.h"
#include "test_dir.h"

namespace {

TEST(MillisOfTime, TheInventorysFormAndNothingElse) {
  struct {
    const char* text;
    std::optional<millis> want;
  } const cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-12-15T13:11:27.042Z", 1'797'340'287'042},
      {"2026-12-15T13:11:27.042", std::nullopt},
      {"2026-12-15 13:11:27.042Z", std::nullopt},
      {"2026-12-15T13:11:2x.042Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(millis_of_time(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(time_text(*c.want), c.text);
    }
  }
}

TEST(FloodEvent, TheEventsColumnsAsTheyAre) {
  flood_record r;
  r.time = r.began = 1'797'340'287'042;
  r.agent = "192.0.2.7";
  r.vlan = "100";
  r.devices = r.local = r.peak = 601;
  r.fingerprint = "1, 3, 6";
  device_event e = flood_event(r);
  EXPECT_EQ(e.kind, event_kind::flood);
  EXPECT_EQ(e.time, "2026-12-15T13:11:27.042Z");
  EXPECT_EQ(e.device, "");
  EXPECT_FALSE(e.address);
  EXPECT_FALSE(e.duid);
  EXPECT_EQ(e.family, 0);
  EXPECT_EQ(e.old_value, "VLAN 100: 601 new devices in a minute, 601 locally administered");
  EXPECT_EQ(e.new_value, "1, 3, 6");
  EXPECT_EQ(e.agent, "192.0.2.7");

  r.what = flood_record::phase::ended;
  r.time = r.began + 208'000;
  r.vlan = "";
  r.devices = r.local = 150'000;
  r.peak = 60'000;
  r.fingerprint.reset();
  e = flood_event(r);
  EXPECT_EQ(e.kind, event_kind::flood_ended);
  EXPECT_EQ(e.old_value,
            "VLAN none: 150000 new devices in 3m28s, 150000 locally administered, at most 60000 in a minute");
  EXPECT_FALSE(e.new_value);
}

device_update update_of(const std::string& device, millis t) {
  device_report r;
  r.time = time_text(t);
  r.address = device;
  r.mac_local = true;
  r.agent = "192.0.2.7";
  r.vlan = "100";
  r.family = 4;
  r.fingerprint = "1, 3, 6";
  device_update u;
  coalesce(u, std::move(r));
  return u;
}

class GatedBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    store = make_sqlite_store(dir.path + "/inventory.db");
    ASSERT_EQ(store->open(), "");
  }
  // Writes one update a device, all at time t; the events written.
  std::vector<device_event> write(inventory_bounds& b, const std::vector<std::string>& devices,
                                  millis t, uint64_t& new_devices) {
    std::vector<device_update> updates;
    for (const std::string& d : devices) updates.push_back(update_of(d, t));
    std::vector<const device_update*> pointers;
    for (const device_update& u : updates) pointers.push_back(&u);
    std::vector<device_event> events;
    EXPECT_EQ(apply_batch(*store, pointers, events, new_devices, nullptr, nullptr, &b), store_result::ok)
        << store->error();
    b.committed();
    return events;
  }
  std::vector<std::string> stored() {
    std::unordered_map<std::string, device_row> rows;
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) keys.push_back("02:00:00:00:00:0" + std::to_string(i));
    EXPECT_EQ(store->begin(), store_result::ok);
    EXPECT_EQ(store->load_devices(keys, rows), store_result::ok);
    store->rollback();
    std::vector<std::string> out;
    for (const auto& [k, row] : rows) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  // One number that sql gives, read from the file by a connection of its own.
  int64_t count(const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    EXPECT_EQ(sqlite3_open_v2((dir.path + "/inventory.db").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }
  temp_dir dir{"/tmp/velm-bounds-test-"};
  std::unique_ptr<inventory_store> store;
};

TEST_F(GatedBatch, AFloodsDevicesWaitAndOneThatComesBackIsStoredWithItsFirstTime) {
  const millis t0 = 1'797'340'287'000;
  bounds_settings s;
  s.flood_threshold = 3;
  inventory_bounds b(s, t0);
  const std::vector<std::string> six = {"02:00:00:00:00:00", "02:00:00:00:00:01",
                                        "02:00:00:00:00:02", "02:00:00:00:00:03",
                                        "02:00:00:00:00:04", "02:00:00:00:00:05"};
  uint64_t new_devices = 0;
  std::vector<device_event> events = write(b, six, t0, new_devices);
  // The first three are under the threshold; the fourth starts the flood.
  EXPECT_EQ(new_devices, 3u);
  EXPECT_EQ(stored(), std::vector<std::string>(six.begin(), six.begin() + 3));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().kind, event_kind::flood);
  EXPECT_EQ(events.back().old_value, "VLAN 100: 4 new devices in a minute, 4 locally administered");
  const std::vector<std::string> lines = b.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("flood of new devices through agent 192.0.2.7, VLAN 100: 4 new", 0), 0u)
      << lines[0];

  // Again within 10 s: still waiting; after them: stored, as from its first.
  events = write(b, {"02:00:00:00:00:04"}, t0 + 5'000, new_devices);
  EXPECT_EQ(new_devices, 0u);
  EXPECT_TRUE(events.empty());
  events = write(b, {"02:00:00:00:00:04"}, t0 + 11'000, new_devices);
  EXPECT_EQ(new_devices, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event_kind::new_device);
  std::unordered_map<std::string, device_row> rows;
  const std::vector<std::string> key = {"02:00:00:00:00:04"};
  ASSERT_EQ(store->begin(), store_result::ok);
  ASSERT_EQ(store->load_devices(key, rows), store_result::ok);
  store->rollback();
  ASSERT_EQ(rows.count(key[0]), 1u);
  EXPECT_EQ(rows[key[0]].first_seen, time_text(t0));
  EXPECT_EQ(rows[key[0]].last_seen, time_text(t0 + 11'000));
  EXPECT_EQ(rows[key[0]].reports, 3u);
}

TEST_F(GatedBatch, PastTheLimitNewDevicesAreRefusedAndKnownOnesWritten) {
  const millis t0 = 1'797'340'287'000;
  bounds_settings s;
  s.device_limit = 2;
  inventory_bounds b(s, t0);
  uint64_t new_devices = 0;
  write(b, {"02:00:00:00:00:00", "02:00:00:00:00:01", "02:00:00:00:00:02"}, t0, new_devices);
  EXPECT_EQ(new_devices, 2u);
  EXPECT_EQ(b.figures.refused, 1u);
  write(b, {"02:00:00:00:00:00", "02:00:00:00:00:03"}, t0 + 1000, new_devices);
  EXPECT_EQ(new_devices, 0u);
  EXPECT_EQ(b.figures.refused, 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"02:00:00:00:00:00", "02:00:00:00:00:01"}));
  const std::vector<std::string> lines = b.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("inventory full: 2 devices, its limit of 2;", 0), 0u) << lines[0];
}

TEST_F(GatedBatch, AtTheStopAFloodThatGoesOnEndsWithItsTotalsInTheEventsTable) {
  const millis t0 = 1'797'340'287'000;
  bounds_settings s;
  s.flood_threshold = 3;
  inventory_bounds b(s, t0);
  uint64_t new_devices = 0;
  write(b, {"02:00:00:00:00:00", "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03",
            "02:00:00:00:00:04", "02:00:00:00:00:05"},
        t0, new_devices);
  b.take_lines();
  b.tick(t0 + 20'000);
  EXPECT_FALSE(b.has_events());
  // The stop, 20 s into the flood: its end is an event of the last write,
  // which carries no device.
  b.finish(t0 + 20'000);
  ASSERT_TRUE(b.has_events());
  const std::vector<device_event> events = write(b, {}, t0 + 20'000, new_devices);
  EXPECT_FALSE(b.has_events());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event_kind::flood_ended);
  EXPECT_EQ(events[0].time, time_text(t0 + 20'000));
  EXPECT_EQ(events[0].agent, "192.0.2.7");
  EXPECT_EQ(events[0].old_value,
            "VLAN 100: 6 new devices in 20s, 6 locally administered, at most 6 in a minute");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE kind = 'flood ended' AND time = '" +
                  time_text(t0 + 20'000) + "' AND agent = '192.0.2.7'"),
            1);
  const std::vector<std::string> lines = b.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("flood of new devices through agent 192.0.2.7, VLAN 100 ended with the "
                           "receiver's stop: 6 new devices in 20s, 6 of them locally administered",
                           0),
            0u)
      << lines[0];
  // Nothing more at a second stop.
  b.finish(t0 + 30'000);
  EXPECT_FALSE(b.has_events());
  EXPECT_TRUE(b.take_lines().empty());
}

TEST_F(GatedBatch, RetentionSaysOnceADayWhatItRemoved) {
  // The writer's clock is the time given to prune: days go by in steps of
  // 10 s, with no wait. Events are kept 30 days, devices seen once 7,
  // other devices 60.
  constexpr millis day = 86'400'000;
  const millis t0 = 1'797'340'287'000;
  bounds_settings s;
  s.retention = {30 * 86'400, 60 * 86'400, 7 * 86'400};
  inventory_bounds b(s, t0);
  b.watch_floods(false);
  uint64_t new_devices = 0;
  // Gone with the first day's passes: three devices last seen 100 days
  // ago (first seen 200 days ago) and two seen once 10 days ago. Kept: one
  // seen once 3 days ago.
  const std::vector<std::string> old = {"02:00:00:00:00:00", "02:00:00:00:00:01",
                                        "02:00:00:00:00:02"};
  write(b, old, t0 - 200 * day, new_devices);
  write(b, old, t0 - 100 * day, new_devices);
  write(b, {"02:00:00:00:00:03", "02:00:00:00:00:04"}, t0 - 10 * day, new_devices);
  write(b, {"02:00:00:00:00:05"}, t0 - 3 * day, new_devices);
  const int64_t old_events =
      count("SELECT count(*) FROM events WHERE time < '" + time_text(t0 - 30 * day) + "'");
  ASSERT_GE(old_events, 3);

  struct said {
    millis time;
    std::string line;
  };
  std::vector<said> lines;
  const auto run_until = [&](millis from, millis until) {
    for (millis t = from; t < until; t += 10'000) {
      b.prune(*store, t);
      for (std::string& l : b.take_lines()) lines.push_back({t, std::move(l)});
    }
  };
  run_until(t0, t0 + day + 60'000);
  // In the second day, two devices seen once 9 days before it came in (an
  // import of old reports, say): gone with that day's passes.
  write(b, {"02:00:00:00:00:06", "02:00:00:00:00:07"}, t0 - 8 * day, new_devices);
  run_until(t0 + day + 60'000, t0 + 3 * day + 60'000);
  // The writer did not run for six days: one line when it runs again.
  run_until(t0 + 9 * day, t0 + 9 * day + 60'000);

  const std::string tail = " (with their fingerprints and places)";
  const std::vector<said> want = {
      {t0 + day, "inventory retention in the last day: removed " + std::to_string(old_events) +
                     " events older than 30d, 2 devices seen once and not since 7d, 3 devices not "
                     "seen for 60d" + tail},
      {t0 + 2 * day, "inventory retention in the last day: removed 0 events older than 30d, 2 "
                     "devices seen once and not since 7d, 0 devices not seen for 60d" + tail},
      {t0 + 3 * day, "inventory retention in the last day: removed 0 events older than 30d, 0 "
                     "devices seen once and not since 7d, 0 devices not seen for 60d" + tail},
      // The line comes before that turn's batch: the device seen once 12
      // days before is in the next day's line.
      {t0 + 9 * day, "inventory retention in the last day: removed 0 events older than 30d, 0 "
                     "devices seen once and not since 7d, 0 devices not seen for 60d" + tail},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].line, want[i].line);
    // Said at the first turn of the writer at or after the day's end.
    EXPECT_GE(lines[i].time, want[i].time);
    EXPECT_LT(lines[i].time, want[i].time + 10'000);
  }
  EXPECT_EQ(b.figures.removed[static_cast<size_t>(prune_target::events)],
            static_cast<uint64_t>(old_events));
  EXPECT_EQ(b.figures.removed[static_cast<size_t>(prune_target::seen_once)], 5u);
  EXPECT_EQ(b.figures.removed[static_cast<size_t>(prune_target::devices)], 3u);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE time < '" + time_text(t0 - 30 * day) + "'"),
            0);
}

}  // namespace
