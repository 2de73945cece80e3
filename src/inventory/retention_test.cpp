// Retention: the planner's batches, their sizes and cadence and the daily
// line against a model of a store; then the SQLite batches on an inventory
// of the test's own, made by the SQLite store.
#include "retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-sqlite.h"
#include "test_dir.h"

namespace {

constexpr millis day = 86'400'000;
// 2026-12-17T00:00:00.000Z
constexpr millis start = 1'797'465'600'000;

TEST(TimeText, TheInventorysOwnForm) {
  const std::pair<millis, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {start, "2026-12-17T00:00:00.000Z"},
      {start + 13 * 3'600'000 + 11 * 60'000 + 27'042, "2026-12-17T13:11:27.042Z"},
      {start - 365 * day, "2025-12-17T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(time_text(t), text) << t;
}

TEST(AgeText, TheLargestWholeUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "for ever"}, {180 * 86'400, "180d"}, {36 * 3'600, "36h"}, {90, "90s"}, {120, "2m"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(age_text(age), text) << age;
}

int64_t age_in(const retention_settings& s, prune_target what) {
  switch (what) {
    case prune_target::events:
      return s.events_age;
    case prune_target::seen_once:
      return s.seen_once_age;
    case prune_target::devices:
      return s.devices_age;
  }
  return -1;
}

// A store as the planner sees it: rows of each target older than its
// cutoff, removed in batches that take a time proportional to their rows.
struct model_store {
  std::array<uint64_t, prune_targets> expired{};
  double ms_a_row = 0.05;
  std::vector<prune_batch> batches;
  std::vector<millis> at;

  prune_outcome run(const prune_batch& b, millis& took) {
    batches.push_back(b);
    uint64_t& left = expired[static_cast<size_t>(b.what)];
    prune_outcome o;
    o.examined = o.removed = std::min<uint64_t>(left, b.limit);
    left -= o.removed;
    o.last_time = "2026";
    o.last_device = std::to_string(left);
    took = static_cast<millis>(static_cast<double>(o.removed) * ms_a_row);
    return o;
  }
};

// Drives the planner from start until until, as the writer would: asks at
// each time the planner names.
void drive(retention_planner& p, model_store& store, millis until,
           std::vector<std::string>* lines = nullptr) {
  millis t = start;
  while (t < until) {
    if (auto b = p.due(t)) {
      millis took = 0;
      const prune_outcome o = store.run(*b, took);
      store.at.push_back(t);
      t += took;
      p.done(*b, o, took, t);
    }
    if (lines)
      for (std::string& l : p.take_lines()) lines->push_back(std::move(l));
    t = std::max(t + 1, std::min(p.next_at(), until));
  }
}

TEST(RetentionPlanner, BatchesInTheOrderOfAPassWithinTheirBoundsAndPauses) {
  struct Case {
    const char* name;
    retention_settings settings;
    std::array<uint64_t, prune_targets> expired;
    double ms_a_row;
    size_t batches;                 // in the first ten minutes
    uint32_t least, most;           // the limits of those batches
    std::vector<prune_target> order;  // the targets, each once, in turn
  };
  const retention_settings all{};
  const retention_settings no_events{0, 365 * 86'400, 7 * 86'400};
  const retention_settings none{0, 0, 0};
  const Case cases[] = {
      // One short batch each: nothing to remove.
      {"nothing expired", all, {0, 0, 0}, 0.05, 3, 1'000, 1'000,
       {prune_target::events, prune_target::seen_once, prune_target::devices}},
      // Quick batches double up to 10,000 rows: events in 1000, 2000,
      // 4000, 8000 and 10000, and one that finds none; the seen-once
      // devices in one; the others in 100 of 10,000 and one that finds none.
      {"a backlog on a quick store", all, {25'000, 3'000, 1'000'000}, 0.005, 6 + 1 + 101, 1'000,
       10'000, {prune_target::events, prune_target::seen_once, prune_target::devices}},
      // A batch of 1000 rows takes a second: halved to 500, 250, then 125
      // rows (125 ms) stay: 1000, 500, 250, 125, 125 and one that finds none.
      {"a slow store", all, {2'000, 0, 0}, 1.0, 6 + 1 + 1, 125, 1'000,
       {prune_target::events, prune_target::seen_once, prune_target::devices}},
      {"events kept for ever", no_events, {5'000, 10, 10}, 0.05, 2, 1'000, 1'000,
       {prune_target::seen_once, prune_target::devices}},
      {"everything kept for ever", none, {5'000, 10, 10}, 0.05, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retention_planner p(c.settings, start);
    model_store store;
    store.expired = c.expired;
    store.ms_a_row = c.ms_a_row;
    drive(p, store, start + 10 * 60'000 - 1);
    EXPECT_EQ(store.batches.size(), c.batches);
    std::vector<prune_target> order;
    for (size_t i = 0; i < store.batches.size(); ++i) {
      const prune_batch& b = store.batches[i];
      if (order.empty() || order.back() != b.what) order.push_back(b.what);
      EXPECT_GE(b.limit, c.least) << i;
      EXPECT_LE(b.limit, c.most) << i;
      // The cutoff is the pass's start less the target's age.
      EXPECT_EQ(b.cutoff, start - age_in(c.settings, b.what) * 1000) << i;
      EXPECT_EQ(b.cutoff_text, time_text(b.cutoff)) << i;
      // A batch that found its limit goes on from where it stopped.
      const bool goes_on = i > 0 && store.batches[i - 1].what == b.what;
      EXPECT_EQ(b.after_device.empty(), !goes_on) << i;
      // The pause after a batch: at least 100 ms.
      if (i > 0) {
        EXPECT_GE(store.at[i] - store.at[i - 1], 100) << i;
      }
    }
    EXPECT_EQ(order, c.order);
    const std::array<uint64_t, prune_targets> left = store.expired;
    for (size_t k = 0; k < prune_targets; ++k) {
      const auto what = static_cast<prune_target>(k);
      const bool kept = age_in(c.settings, what) == 0;
      EXPECT_EQ(left[k], kept ? c.expired[k] : 0u) << k;
      EXPECT_EQ(p.removed_total(what), c.expired[k] - left[k]) << k;
    }
    // The next pass comes ten minutes after this one began.
    if (!c.order.empty()) {
      EXPECT_EQ(p.next_at(), start + 10 * 60'000);
    }
  }
}

TEST(RetentionPlanner, PausesFourTimesABatchsLength) {
  retention_planner p({}, start);
  model_store store;
  store.expired = {5'000, 0, 0};
  store.ms_a_row = 0.08;  // 1000 rows: 80 ms
  drive(p, store, start + 60'000);
  ASSERT_GE(store.at.size(), 3u);
  // 1000 rows took 80 ms: next after 320 ms more.
  EXPECT_EQ(store.at[1] - store.at[0], 80 + 320);
}

TEST(RetentionPlanner, SaysOnceADayWhatItRemoved) {
  retention_planner p({}, start);
  model_store store;
  store.expired = {1'234, 7'890, 56};
  std::vector<std::string> lines;
  drive(p, store, start + day + 1, &lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "inventory retention in the last day: removed 1234 events older than 180d, 7890 "
            "devices seen once and not since 7d, 56 devices not seen for 365d (with their "
            "fingerprints and places)");
  // The next day, nothing more to remove, and a line all the same.
  drive(p, store, start + 2 * day + 1, &lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 53), "inventory retention in the last day: removed 0 events");
  retention_planner kept({0, 0, 30 * 86'400}, start);
  std::vector<std::string> kept_lines;
  drive(kept, store, start + day + 1, &kept_lines);
  ASSERT_EQ(kept_lines.size(), 1u);
  EXPECT_EQ(kept_lines[0],
            "inventory retention in the last day: removed 0 devices seen once and not since 30d "
            "(with their fingerprints and places); kept for ever: events, devices not seen");
  retention_planner forever({0, 0, 0}, start);
  std::vector<std::string> forever_lines;
  drive(forever, store, start + day + 1, &forever_lines);
  EXPECT_EQ(forever_lines,
            std::vector<std::string>{"inventory retention in the last day: nothing removed; kept "
                                     "for ever: events, devices seen once, devices not seen"});
}

// The SQLite batches on an inventory made by the SQLite store.
class SqliteRetention : public ::testing::Test {
 protected:
  temp_dir dir{"/tmp/velm-retention-"};
  std::string path = dir.path + "/inventory.db";
  sqlite3* db = nullptr;

  void TearDown() override {
    if (db) sqlite3_close(db);
  }

  int64_t count(const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
    int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }
};

struct device_at {
  std::string device;
  millis first, last;
};

TEST_F(SqliteRetention, BatchesRemoveWhatIsOldWithItsFingerprintsAndPlaces) {
  // Kept: seen recently; seen once but only 3 days ago; a device of many
  // reports quiet for 30 days (older than the seen-once age, but not seen
  // once). Removed: not seen for 400 days; seen once 10 days ago (its
  // reports within 4 minutes). Kept: reports 6 minutes apart, 10 days ago.
  std::vector<device_at> devices;
  std::vector<std::string> kept;
  const auto add = [&](const std::string& name, millis first, millis last, bool keep, int n) {
    for (int i = 0; i < n; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "%s-%04d", name.c_str(), i);
      // Interleaved in time, so that a scan meets both kinds.
      devices.push_back({key, first + i * 1000, last + i * 1000});
      if (keep) kept.push_back(key);
    }
  };
  add("recent", start - day, start - 60'000, true, 20);
  add("once-young", start - 3 * day, start - 3 * day, true, 20);
  add("quiet", start - 100 * day, start - 30 * day, true, 150);
  add("quiet-once", start - 10 * day, start - 10 * day + 4 * 60'000, false, 150);
  add("six-minutes", start - 10 * day, start - 10 * day + 6 * 60'000, true, 10);
  add("gone", start - 500 * day, start - 400 * day, false, 130);

  {
    auto store = make_sqlite_store(path);
    ASSERT_EQ(store->open(), "");
    ASSERT_EQ(store->begin(), store_result::ok);
    write_set w;
    for (const device_at& d : devices) {
      device_row row;
      row.device = d.device;
      row.address = d.device;
      row.first_seen = time_text(d.first);
      row.last_seen = time_text(d.last);
      row.reports = 2;
      row.fingerprint4 = "1, 3, 6";
      row.agent = "192.0.2.7";
      const size_t i = w.devices.size();
      w.devices.push_back(row);
      w.known.push_back(false);
      w.fingerprints.push_back({i, {4, "1, 3, 6"}, {row.first_seen, row.last_seen, 2}});
      w.places.push_back({i, {"192.0.2.7", "100", std::nullopt}, {row.first_seen, row.last_seen, 2}});
      for (millis t : {d.first, d.last}) {
        device_event e;
        e.time = time_text(t);
        e.kind = event_kind::new_device;
        e.device = d.device;
        e.family = 4;
        e.agent = "192.0.2.7";
        w.events.push_back(e);
      }
    }
    ASSERT_EQ(store->write(w), store_result::ok) << store->error();
    ASSERT_EQ(store->commit(), store_result::ok) << store->error();
  }
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 200);

  const int64_t young_events = count(
      ("SELECT count(*) FROM events WHERE time >= '" + time_text(start - 180 * day) + "'").c_str());
  ASSERT_GT(young_events, 0);
  ASSERT_LT(young_events, count("SELECT count(*) FROM events"));

  // Small batches, so that each target takes several and the seen-once
  // scan goes on from where it stopped.
  retention_cadence cadence;
  cadence.first_limit = cadence.least_limit = cadence.most_limit = 32;
  retention_planner p({}, start, cadence);
  millis t = start;
  size_t batches = 0;
  while (t < start + 5 * 60'000) {
    if (auto b = p.due(t)) {
      prune_outcome o;
      ASSERT_EQ(run_sqlite_batch(db, *b, o), "");
      EXPECT_LE(o.removed, b->limit);
      EXPECT_LE(o.examined, b->limit);
      EXPECT_LE(o.removed, o.examined);
      p.done(*b, o, 1, t);
      ++batches;
    }
    t = std::max(t + 1, p.next_at());
  }
  EXPECT_GT(batches, 10u);

  std::vector<std::string> left;
  {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT device FROM devices ORDER BY device", -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
      left.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  // Fingerprints and places went with their devices, and only with them.
  EXPECT_EQ(count("SELECT count(*) FROM fingerprints"), static_cast<int64_t>(kept.size()));
  EXPECT_EQ(count("SELECT count(*) FROM places"), static_cast<int64_t>(kept.size()));
  EXPECT_EQ(count("SELECT count(*) FROM fingerprints WHERE device NOT IN (SELECT device FROM devices)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM places WHERE device NOT IN (SELECT device FROM devices)"), 0);
  // Events go by their own age, whatever became of their device.
  EXPECT_EQ(count("SELECT count(*) FROM events"), young_events);
  EXPECT_EQ(p.removed_total(prune_target::events),
            static_cast<uint64_t>(2 * devices.size() - static_cast<size_t>(young_events)));
  EXPECT_EQ(p.removed_total(prune_target::seen_once), 150u);
  EXPECT_EQ(p.removed_total(prune_target::devices), 130u);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
}

TEST_F(SqliteRetention, ABatchThatFailsLeavesEverything) {
  // A file without the inventory's tables: the batch fails and is undone.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE devices (device TEXT PRIMARY KEY, last_seen TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (prune_target what : {prune_target::events, prune_target::seen_once, prune_target::devices}) {
    SCOPED_TRACE(static_cast<int>(what));
    prune_batch b;
    b.what = what;
    b.cutoff_text = time_text(start);
    b.limit = 10;
    prune_outcome o;
    o.removed = 99;
    EXPECT_NE(run_sqlite_batch(db, b, o), "");
    EXPECT_EQ(o.removed, 0u);
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << "left in a transaction";
  }
}

}  // namespace
