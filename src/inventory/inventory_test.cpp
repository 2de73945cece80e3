// The device inventory: the device key, the change rules, coalescing, the
// SQLite store and its schema upgrade, and the reading of JSON lines.
#include "inventory.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-bounds.h"
#include "inventory-import.h"
#include "inventory-sqlite.h"
#include "inventory-worker.h"
#include "test_dir.h"
#include "test_inventory.h"

namespace {

// A DHCPv4 report from 02:00:00:00:00:01 at second s of one minute.
device_report v4(int s, std::string fingerprint, std::optional<std::string> hostname = std::nullopt,
                 std::optional<std::string> vendor = std::nullopt) {
  // The agent and the rest of the place come from report_at; the tests below expect agent
  // 192.0.2.7. 02 as the first octet has the locally administered bit set, so mac_local is set to
  // match the address.
  device_report r = report_at(s, "02:00:00:00:00:01", std::move(fingerprint), std::move(hostname),
                              std::move(vendor));
  r.mac_local = true;
  return r;
}

// The DHCPv6 side of the same host: it starts from v4, so it keeps the address 02:00:00:00:00:01
// and with it the device key. Reports from v4 and v6 therefore merge into one device. A test that
// wants a device keyed by its DUID has to clear the address itself.
device_report v6(int s, std::string fingerprint, std::optional<std::string> vendor = std::nullopt) {
  device_report r = v4(s, std::move(fingerprint), std::nullopt, std::move(vendor));
  r.family = 6;
  // Client id and DUID are the same string here. A test that changes one has to change the other
  // too, or the report no longer looks like one from a single DHCPv6 client.
  r.duid = "000300010200000000001";
  r.client_id = r.duid;
  return r;
}

// One report is filled in step by step: first neither field, then the DUID alone, then both. The
// last step shows that the address wins over a DUID already present, which is what joins the
// DHCPv4 and DHCPv6 reports of a host under one key.
TEST(DeviceKey, TheAddressElseTheDuidElseNone) {
  device_report r;
  EXPECT_EQ(device_key(r), "");  // neither: counted, not stored
  r.duid = "00030001aabbccddeeff";
  EXPECT_EQ(device_key(r), "00030001aabbccddeeff");
  r.address = "AA:BB:CC:DD:EE:FF";
  EXPECT_EQ(device_key(r), "AA:BB:CC:DD:EE:FF");  // a dual-stack host is one device
}

// The part of an event that differs between the cases of the table below. Device and agent are the
// same for all of them and are checked against constants in the loop.
struct want_event {
  event_kind kind;
  uint8_t family;
  std::optional<std::string> old_value, new_value;
};

// The reports of each batch go through coalesce and apply_update in turn,
// as the writer does, against one row.
std::vector<device_event> run_batches(const std::vector<std::vector<device_report>>& batches,
                                      device_row& row) {
  std::vector<device_event> events;
  // False for the first batch alone: apply_update then treats the row as a device not seen before
  // and gives the new-device event. The caller must pass an empty row, since nothing here clears
  // it.
  bool known = false;
  for (const auto& batch : batches) {
    device_update u;
    // The batches are const and coalesce takes over the report it is given, so it gets a copy.
    for (const device_report& r : batch) coalesce(u, device_report(r));
    // Events are appended, so the vector ends up with those of all batches in the order they were
    // applied. The row carries the state from one batch to the next, and it is what a later
    // batch's values are compared with.
    apply_update(row, known, u, events);
    known = true;
  }
  return events;
}

// Each case is a stream cut into batches and the full list of events it must give, so an event too
// many fails as well as one missing. Cases differ in where the batch borders fall: a change has to
// be found both between two reports of one update and between an update and the row.
TEST(ChangeRules, EventsFromAStreamOfReports) {
  const auto fp = event_kind::fingerprint_changed;
  const auto host = event_kind::hostname_changed;
  const auto vendor = event_kind::vendor_class_changed;
  const auto fresh = event_kind::new_device;
  const struct {
    const char* name;
    // The outer list is the batches, the inner one the reports of a batch. In the dual-stack case
    // the third batch holds 23, 24 and then 1, 3: compared across families that would be two
    // changes, but each is compared with its own family's last value, so the sole change is 23, 24
    // to 23 in the fourth.
    std::vector<std::vector<device_report>> batches;
    // For a new device, old_value is null and new_value is the first fingerprint. Its host name
    // and vendor class give no events of their own, even when the first report has them.
    std::vector<want_event> events;
  } cases[] = {
      {"a first report is a new device and nothing else",
       {{v4(1, "1, 3", "pc", "MSFT 5.0")}},
       {{fresh, 4, std::nullopt, "1, 3"}}},
      {"the same fingerprint again changes nothing",
       {{v4(1, "1, 3"), v4(2, "1, 3")}, {v4(3, "1, 3")}},
       {{fresh, 4, std::nullopt, "1, 3"}}},
      {"a new fingerprint, in the same batch and in the next",
       {{v4(1, "1, 3"), v4(2, "1, 3, 6")}, {v4(3, "1, 3, 6, 15")}},
       {{fresh, 4, std::nullopt, "1, 3"},
        {fp, 4, "1, 3", "1, 3, 6"},
        {fp, 4, "1, 3, 6", "1, 3, 6, 15"}}},
      {"a change and back within one batch is two changes",
       {{v4(1, "1"), v4(2, "1, 3"), v4(3, "1, 3"), v4(4, "1")}},
       {{fresh, 4, std::nullopt, "1"}, {fp, 4, "1", "1, 3"}, {fp, 4, "1, 3", "1"}}},
      {"a dual-stack host's first DHCPv6 report changes nothing, its next one may",
       {{v4(1, "1, 3")}, {v6(2, "23, 24")}, {v6(3, "23, 24"), v4(4, "1, 3")}, {v6(5, "23")}},
       {{fresh, 4, std::nullopt, "1, 3"}, {fp, 6, "23, 24", "23"}}},
      {"a report without a request list changes no fingerprint",
       {{v4(1, "1, 3")}, {v4(2, "")}, {v4(3, "1, 3")}},
       {{fresh, 4, std::nullopt, "1, 3"}}},
      {"host names: the first changes nothing, a missing one neither, another does",
       {{v4(1, "1", std::nullopt)}, {v4(2, "1", "a")}, {v4(3, "1", std::nullopt)},
        {v4(4, "1", "a"), v4(5, "1", "b")}},
       {{fresh, 4, std::nullopt, "1"}, {host, 4, "a", "b"}}},
      {"vendor classes alike",
       {{v4(1, "1", std::nullopt, "udhcp 1.35.0")}, {v4(2, "1", std::nullopt, "udhcp 1.36.1")}},
       {{fresh, 4, std::nullopt, "1"}, {vendor, 4, "udhcp 1.35.0", "udhcp 1.36.1"}}},
      {"a dual-stack host's vendor classes are apart: each changes against its own family's",
       {{v4(1, "1", std::nullopt, "dhcpcd-9")}, {v6(2, "23", "dhcpcd6-9")},
        {v4(3, "1", std::nullopt, "dhcpcd-9"), v6(4, "23", "dhcpcd6-9")},
        {v6(5, "23", "dhcpcd6-10")}},
       {{fresh, 4, std::nullopt, "1"}, {vendor, 6, "dhcpcd6-9", "dhcpcd6-10"}}},
      {"one report with all three changed gives all three",
       {{v4(1, "1", "a", "x")}, {v4(2, "1, 3", "b", "y")}},
       {{fresh, 4, std::nullopt, "1"}, {fp, 4, "1", "1, 3"}, {host, 4, "a", "b"},
        {vendor, 4, "x", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, as run_batches starts with the device unknown.
    device_row row;
    const auto events = run_batches(c.batches, row);
    // An assertion that ends the test, because the loop below indexes both lists by the same i and
    // would run past the end of the shorter one.
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].kind, c.events[i].kind);
      EXPECT_EQ(events[i].family, c.events[i].family);
      EXPECT_EQ(events[i].old_value, c.events[i].old_value);
      EXPECT_EQ(events[i].new_value, c.events[i].new_value);
      EXPECT_EQ(events[i].device, "02:00:00:00:00:01");
      EXPECT_EQ(events[i].agent, "192.0.2.7");
    }
  }
}

TEST(ChangeRules, TheRowHoldsTheLatestOfEachAndMergesTimesAndCounts) {
  device_row row;
  // The latest report, at second 5, differs in fingerprint, host name and whole place, but has no
  // vendor class. So the row must take over the first three and keep vendor class x from second 2.
  device_report tagged = v4(5, "1, 3", "b");
  tagged.vlan = "100,7";
  tagged.relay_address = "192.0.2.1";
  tagged.agent = "192.0.2.8";
  // Three reports in two updates: seconds 2 and 3 together, then second 5 alone. That makes
  // first_seen 02, last_seen 05 and a count of 3. The second update has no DHCPv6 report, so
  // fingerprint6 and the DUID must survive it.
  run_batches({{v4(2, "1", "a", "x"), v6(3, "23")}, {tagged}}, row);
  EXPECT_EQ(row.device, "02:00:00:00:00:01");
  EXPECT_EQ(row.address, "02:00:00:00:00:01");
  EXPECT_EQ(row.duid, "000300010200000000001");
  EXPECT_EQ(row.fingerprint4, "1, 3");
  EXPECT_EQ(row.fingerprint6, "23");
  EXPECT_EQ(row.hostname, "b");
  EXPECT_EQ(row.vendor_class, "x");  // the latest that was not null
  EXPECT_EQ(row.reports, 3u);
  EXPECT_EQ(row.first_seen, "2026-12-17T10:00:02.000Z");
  EXPECT_EQ(row.last_seen, "2026-12-17T10:00:05.000Z");
  EXPECT_EQ(row.agent, "192.0.2.8");
  EXPECT_EQ(row.vlan, "100,7");
  EXPECT_EQ(row.relay_address, "192.0.2.1");

  // A second writer's older reports widen the times and add to the count.
  device_update older;
  // One report at second 1, before anything the row has. Its fingerprint equals the row's, so
  // there is no event to expect. first_seen goes from 02 to 01, last_seen stays at 05, and the
  // count goes from 3 to 4.
  coalesce(older, v4(1, "1, 3"));
  std::vector<device_event> events;
  // The row is passed as known, since it already stands for a device. As unknown it would give a
  // second new-device event.
  apply_update(row, true, older, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(row.first_seen, "2026-12-17T10:00:01.000Z");
  EXPECT_EQ(row.last_seen, "2026-12-17T10:00:05.000Z");
  EXPECT_EQ(row.reports, 4u);
}

TEST(ChangeRules, ANewDeviceIsSaidWithItsFirstReportsPlace) {
  device_report first = v4(1, "1, 3");
  first.vlan = "100";
  device_report second = v4(2, "1, 3");
  second.vlan = "200";
  second.agent = "192.0.2.8";
  device_row row;
  const auto events = run_batches({{first, second}}, row);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].agent, "192.0.2.7");
  EXPECT_EQ(events[0].vlan, "100");
  // The text of the log line is fixed here word for word: a value that is there stands in quotes
  // for the fingerprint, and a null host name or vendor class is written as none.
  EXPECT_EQ(event_line(events[0]),
            "new device 02:00:00:00:00:01 (DHCPv4): fingerprint \"1, 3\", host name none,"
            " vendor class none, agent 192.0.2.7, VLAN 100");
  EXPECT_EQ(row.vlan, "200");  // where it was last seen
  EXPECT_EQ(row.agent, "192.0.2.8");
}

// One update has to stay bounded however often a device changes between two writes. What may be
// lost is the middle: the first observation is needed for the new-device event and the latest for
// the row, so both ends must stay.
TEST(Coalesce, AFlappingDeviceKeepsItsFirstAndLatestWithinBounds) {
  device_update u;
  for (int i = 0; i < 200; ++i) {
    // All 200 reports have a fingerprint and an agent of their own, so each list gets 200
    // different entries. The size checks below therefore hold only while each of the three bounds
    // is at most 200.
    device_report r = v4(0, "1, " + std::to_string(i));
    r.agent = "192.0.2." + std::to_string(i);
    coalesce(u, std::move(r));
  }
  EXPECT_EQ(u.observations.size(), max_observations);
  EXPECT_EQ(u.observations.front().fingerprint, "1, 0");
  EXPECT_EQ(u.observations.back().fingerprint, "1, 199");
  EXPECT_EQ(u.fingerprints.size(), max_fingerprints);
  EXPECT_EQ(u.places.size(), max_places);
  // The count is kept apart from the observations: all 200 reports are counted although fewer are
  // kept, and dropped says that some were left out.
  EXPECT_EQ(u.seen.reports, 200u);
  EXPECT_GT(u.dropped, 0u);
  EXPECT_EQ(u.fingerprint4, "1, 199");
}

// ---- The SQLite store ----

sqlite3* open_db(const std::string& path) {
  // The caller owns the handle and must close it with sqlite3_close. A failed open is reported as
  // a test failure, but the handle is returned all the same.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return db;
}

// An SQLite file in a folder of the test's own, and its store (to open).
struct store_file {
  // The order of these members matters: path is built from dir and store from path. They are
  // destroyed in reverse, so the store is gone before the folder it lives in.
  temp_dir dir{"/tmp/velm-inventory-test-"};
  const std::string path = dir.path + "/inventory.db";
  // Made but not opened. A test calls open() and checks for the empty string, which means success,
  // before it writes.
  const std::unique_ptr<inventory_store> store = make_sqlite_store(path);
};

// Writes batches of reports through apply_batch, as the writer does.
void write_batches(inventory_store& store, const std::vector<std::vector<device_report>>& batches,
                   written_rows* written = nullptr) {
  // One write for each batch, so the borders of the batches are the borders of the writes. With
  // written null, no rows are kept from one write to the next and the state comes from the file.
  for (const auto& batch : batches) write_batch(store, batch, written);
}

// Every row of the four tables, in a stable order.
std::vector<std::string> all_rows(const std::string& path) {
  // SELECT * takes in the event ids as well, so two files compare equal only if their events were
  // also added in the same order. Without the ORDER BY clauses, equal tables could differ in the
  // order SQLite returns their rows.
  std::vector<std::string> rows;
  for (const char* sql : {"SELECT * FROM devices ORDER BY device",
                          "SELECT * FROM fingerprints ORDER BY device, family, fingerprint",
                          "SELECT * FROM places ORDER BY device, agent, vlan, relay_address",
                          "SELECT * FROM events ORDER BY id"}) {
    for (std::string& row : rows_of(path, sql)) rows.push_back(std::move(row));
  }
  return rows;
}

TEST(SqliteStore, WhatItWroteItselfGivesTheSameTablesAsWhatItReadsBack) {
  // The same batches written with the rows kept in memory (a device that
  // only reported again written as its times and count) and without.
  device_report other = v4(2, "1, 3");
  // The other address makes this a second device. The same report at second 2 is sent again in the
  // third batch, after later ones of the first device, so its count grows while its times stand
  // still.
  other.address = "AA:BB:CC:00:00:02";
  device_report moved = v4(9, "1, 3, 6", "desktop");
  moved.vlan = "100";
  moved.agent = "192.0.2.8";
  const std::vector<std::vector<device_report>> batches = {
      {v4(1, "1, 3", "laptop"), other},
      {v4(3, "1, 3", "laptop"), v4(4, "1, 3")},   // only reported again
      {v4(5, "1, 3", "laptop"), other},           // again, and other again
      {v4(6, "1, 3, 6", "laptop")},               // a fingerprint changes
      {v4(7, "1, 3, 6", "desktop")},              // a host name changes
      {v4(8, "1, 3, 6")},                         // again, without a host name
      {moved},                                    // another place
      {v4(10, "1, 3, 6")},
  };
  temp_dir dir("/tmp/velm-inventory-test-");
  const std::string kept = dir.path + "/kept.db", read = dir.path + "/read.db";
  written_rows written(max_written_rows);
  // Two runs over the same batches: the first with the kept rows, the second with a null pointer.
  // Whatever differs between the two files can then only come from the keeping of rows.
  for (const auto& [path, rows] : {std::pair{kept, &written}, {read, nullptr}}) {
    auto store = make_sqlite_store(path);
    ASSERT_EQ(store->open(), "");
    // Rows kept in memory stand for the file only as long as nobody else writes to it, so the
    // store has to say that it is the sole writer.
    ASSERT_TRUE(store->sole_writer());
    write_batches(*store, batches, rows);
  }
  // Both devices were held before a later write of theirs.
  EXPECT_EQ(written.size(), 2u);
  const auto rows = all_rows(kept);
  EXPECT_EQ(rows, all_rows(read));
  EXPECT_EQ(rows_of(kept, "SELECT reports, last_seen, hostname, fingerprint4, agent, vlan FROM"
                          " devices WHERE device = '02:00:00:00:00:01'"),
            std::vector<std::string>{"9|2026-12-17T10:00:10.000Z|desktop|1, 3, 6|192.0.2.7|"});
  // Two new devices, the fingerprint change at second 6 and the host name change at second 7. The
  // move at second 9 is no event.
  EXPECT_EQ(rows_of(kept, "SELECT count(*) FROM events"), std::vector<std::string>{"4"});

  // A bound of one keeps the latest device alone, and still writes alike.
  written_rows one(1);
  const std::string small = dir.path + "/small.db";
  auto store = make_sqlite_store(small);
  ASSERT_EQ(store->open(), "");
  write_batches(*store, batches, &one);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(all_rows(small), rows);
}

// The events of a stream are the same however its reports fall into
// writes (a live receiver writes once a second, an import in large
// batches): an event's DUID is the one known at its report, not one a later
// report of the same write gave.
TEST(SqliteStore, EventsDoNotDependOnHowTheReportsAreBatched) {
  const auto v6_with = [](int s, std::string fingerprint, std::string duid) {
    device_report r = v6(s, std::move(fingerprint));
    // The string is copied for the DUID first and moved into the client id after; the other way
    // round the DUID would be empty.
    r.duid = duid;
    r.client_id = std::move(duid);
    return r;
  };
  const struct {
    const char* what;
    std::vector<device_report> stream;
  } cases[] = {
      {"the DUID comes after the device's first report",
       {v4(1, "1, 3"), v6(2, "23, 24"), v4(3, "1, 3, 6")}},
      {"the DUID comes first", {v6(1, "23, 24"), v4(2, "1, 3"), v4(3, "1, 3, 6")}},
      {"the DUID changes between two changes",
       {v6(1, "23, 24"), v6_with(2, "23, 24, 39", "00030001aabbccddeeff"), v4(3, "1, 3"),
        v4(4, "1, 3, 6", "laptop")}},
  };
  // Each stream is written twice: as one batch, and as one batch for each report. In the first
  // case the new-device event at second 1 has no DUID yet. Taken from the merged update, it would
  // carry the one from second 2 in the whole file and none in the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_file whole, apart;
    ASSERT_EQ(whole.store->open(), "");
    ASSERT_EQ(apart.store->open(), "");
    write_batches(*whole.store, {c.stream});
    std::vector<std::vector<device_report>> one_each;
    for (const device_report& r : c.stream) one_each.push_back({r});
    write_batches(*apart.store, one_each);
    const char* events = "SELECT * FROM events ORDER BY id";
    // The whole events table is compared, with its ids, so the number, the order and every column
    // must agree.
    EXPECT_EQ(rows_of(whole.path, events), rows_of(apart.path, events));
  }
}

// Held touches: a device that only reported again is held in memory and
// written at a flush; the tables after the last flush are those of writing
// every batch at once.
TEST(HeldTouches, ReachTheFileAtTheFlushAsEveryWriteWould) {
  device_report other = v4(1, "1, 3");
  other.address = "AA:BB:CC:00:00:02";
  // The second device at second s. The time is rebuilt from s with two digits, so s has to stay
  // below 60. The host name is null unless given, which leaves the stored one as it is.
  const auto other_at = [&other](int s, std::optional<std::string> hostname = std::nullopt) {
    device_report r = other;
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-17T10:00:%02d.000Z", s);
    r.time = time;
    r.hostname = std::move(hostname);
    return r;
  };
  // Another agent and VLAN give the same device a second place. The first such report needs a new
  // place row and cannot be held; the next one can.
  const auto moved = [](int s) {
    device_report r = v4(s, "1, 3");
    r.agent = "192.0.2.8";
    r.vlan = "100";
    return r;
  };
  // Without an address the device key falls back to the DUID, so this is a device apart from the
  // one v6 gives by itself.
  const auto duid_only = [](int s) {
    device_report r = v6(s, "23, 24");
    r.address.clear();
    return r;
  };
  struct step {
    std::vector<device_report> batch;
    // Devices, not reports: two batches that touch the same device still make one held entry. In
    // the case of two devices the count goes 0, 2, 1, 2: the first host name, printer, changes the
    // row and so sends the other device to the file, though it gives no event.
    size_t held;         // devices held after it
    bool flush = false;  // a flush after it
  };
  const struct {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"reported again only, flushed at the end",
       {{{v4(1, "1, 3", "laptop")}, 0}, {{v4(2, "1, 3", "laptop")}, 1}, {{v4(3, "1, 3")}, 1}}},
      {"a change after held touches writes both",
       {{{v4(1, "1, 3")}, 0}, {{v4(2, "1, 3")}, 1}, {{v4(3, "1, 3")}, 1}, {{v4(4, "1, 3, 6")}, 0}}},
      {"flushed between, then changed",
       {{{v4(1, "1, 3")}, 0},
        {{v4(2, "1, 3")}, 1, true},
        {{v4(3, "1, 3")}, 1, true},
        {{v4(4, "1, 3", "desktop")}, 0},
        {{v4(5, "1, 3", "desktop")}, 1}}},
      // The writer's kept row (from the change) follows the flushes.
      {"changed, flushed twice, changed",
       {{{v4(1, "1, 3")}, 0},
        {{v4(2, "1, 3", "laptop")}, 0},
        {{v4(3, "1, 3")}, 1, true},
        {{v4(4, "1, 3")}, 1, true},
        {{v4(5, "1, 3", "desktop")}, 0}}},
      {"a new place is no touch; again there is",
       {{{v4(1, "1, 3")}, 0}, {{v4(2, "1, 3")}, 1}, {{moved(3)}, 0}, {{moved(4)}, 1}}},
      {"two devices: one held, one changed and held again",
       {{{v4(1, "1, 3"), other_at(1)}, 0},
        {{v4(2, "1, 3"), other_at(2)}, 2},
        {{v4(3, "1, 3"), other_at(3, "printer")}, 1},
        {{v4(4, "1, 3"), other_at(5)}, 2, true},
        {{other_at(6)}, 1}}},
      {"a device keyed by its DUID", {{{duid_only(1)}, 0}, {{duid_only(2)}, 1}, {{duid_only(3)}, 1}}},
      {"an older report moves first_seen: no touch",
       {{{v4(5, "1, 3")}, 0}, {{v4(2, "1, 3")}, 0}, {{v4(6, "1, 3")}, 1}}},
      {"a fingerprint that changed and came back within a batch: its events, no touch",
       {{{v4(1, "1, 3")}, 0}, {{v4(2, "1, 3, 6"), v4(3, "1, 3")}, 0}, {{v4(4, "1, 3")}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_file with_held, plain;
    ASSERT_EQ(with_held.store->open(), "");
    ASSERT_EQ(plain.store->open(), "");
    // Both live across all steps of a case. The kept rows and the held touches have to stay in
    // step: when a held device changes, the change is written together with what was held, and the
    // count of held devices drops.
    written_rows written(max_written_rows);
    held_touches held;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const step& st = c.steps[i];
      // The events come back at once even when the rows are held, so they can be compared with
      // those of the plain store after each step, without a flush.
      const auto held_events = write_batch(*with_held.store, st.batch, &written, nullptr, &held);
      const auto plain_events = write_batch(*plain.store, st.batch);
      EXPECT_EQ(held.size(), st.held);
      EXPECT_EQ(held_events.size(), plain_events.size());
      // What is held is not in the file yet.
      if (st.held != 0) {
        // Shows that holding really happens. Without this check, a store that wrote every touch at
        // once would pass all comparisons of the tables.
        EXPECT_NE(all_rows(with_held.path), all_rows(plain.path));
      }
      if (st.flush) {
        // The kept rows are passed along so that they take in the flushed touches. Left behind,
        // they would be older than the file, and the next change would be built on an old count
        // and time.
        ASSERT_EQ(flush_touches(*with_held.store, held, &written), store_result::ok);
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(all_rows(with_held.path), all_rows(plain.path));
      }
    }
    // Some cases end with nothing held, so this also requires that a flush with nothing to write
    // returns ok.
    ASSERT_EQ(flush_touches(*with_held.store, held, &written), store_result::ok);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(all_rows(with_held.path), all_rows(plain.path));
  }
}

// A flush written in chunks: a chunk the store refuses stays held, and the
// chunks before it are not written twice.
TEST(HeldTouches, AFlushThatFailsKeepsWhatItCouldNotWrite) {
  store_file file;
  ASSERT_EQ(file.store->open(), "");
  std::vector<device_report> first, again;
  for (int d = 1; d <= 3; ++d) {
    device_report r = v4(1, "1, 3");
    r.address = "AA:BB:CC:00:00:0" + std::to_string(d);
    first.push_back(r);
    // The copy in first already has second 1, so this changes the later report alone: three
    // devices, each first at second 1 and then at second 9.
    r.time = "2026-12-17T10:00:09.000Z";
    again.push_back(r);
  }
  write_batch(*file.store, first);
  held_touches held;
  write_batch(*file.store, again, nullptr, nullptr, &held);
  ASSERT_EQ(held.size(), 3u);
  // Another connection holds the file's write lock: nothing is written, all stay held.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock right away, without waiting for a first write.
    // Until the ROLLBACK, a write through the store's own connection is refused.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The 2 is the size of a chunk, so three touches would go in chunks of two and one. The first
    // chunk is already refused, and all three must still be held for the next try.
    EXPECT_NE(flush_touches(*file.store, held, nullptr, 2), store_result::ok);
    EXPECT_EQ(held.size(), 3u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  // One report for each device, from the first write. Nothing of the refused flush has reached the
  // file.
  EXPECT_EQ(rows_of(file.path, "SELECT sum(reports) FROM devices"), std::vector<std::string>{"3"});
  ASSERT_EQ(flush_touches(*file.store, held, nullptr, 2), store_result::ok);
  EXPECT_TRUE(held.empty());
  // Six reports are the three of the first write and one touch for each device; a touch written
  // twice would give more. The smallest last_seen being second 9 shows that no device was left
  // out, in either chunk. The two checks below ask the same of places and fingerprints.
  EXPECT_EQ(rows_of(file.path, "SELECT count(*), sum(reports), min(last_seen) FROM devices"),
            std::vector<std::string>{"3|6|2026-12-17T10:00:09.000Z"});
  EXPECT_EQ(rows_of(file.path, "SELECT count(*), sum(reports), min(last_seen) FROM places"),
            std::vector<std::string>{"3|6|2026-12-17T10:00:09.000Z"});
  EXPECT_EQ(rows_of(file.path, "SELECT count(*), sum(reports), min(last_seen) FROM fingerprints"),
            std::vector<std::string>{"3|6|2026-12-17T10:00:09.000Z"});
}

// A held touch's fingerprint or place row gone since (another program, an
// older retention): the flush adds it again with the touch's span; the
// rows still there get the touch added. A device gone with its rows stays
// gone: the flush adds no fingerprint or place without their device.
TEST(HeldTouches, AFlushAddsAFingerprintOrPlaceRowGoneSince) {
  // The device row is the same whether its fingerprint or place row is gone or not: its one
  // written report and the two held ones, last seen at second 7.
  const std::vector<std::string> device_there{"2026-12-17T10:00:07.000Z|3"};
  const struct {
    const char* what;
    std::vector<const char*> remove;  // SQL run on the file between the hold and the flush
    std::vector<std::string> fingerprints, places, devices;
  } cases[] = {
      {"both rows there", {},
       {"1, 3|2026-12-17T10:00:01.000Z|2026-12-17T10:00:07.000Z|3"},
       {"192.0.2.7|2026-12-17T10:00:01.000Z|2026-12-17T10:00:07.000Z|3"}, device_there},
      {"the fingerprint gone", {"DELETE FROM fingerprints"},
       {"1, 3|2026-12-17T10:00:05.000Z|2026-12-17T10:00:07.000Z|2"},
       {"192.0.2.7|2026-12-17T10:00:01.000Z|2026-12-17T10:00:07.000Z|3"}, device_there},
      {"the place gone", {"DELETE FROM places"},
       {"1, 3|2026-12-17T10:00:01.000Z|2026-12-17T10:00:07.000Z|3"},
       {"192.0.2.7|2026-12-17T10:00:05.000Z|2026-12-17T10:00:07.000Z|2"}, device_there},
      {"the device gone with its rows",
       {"DELETE FROM devices", "DELETE FROM fingerprints", "DELETE FROM places"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_file file;
    ASSERT_EQ(file.store->open(), "");
    write_batch(*file.store, {v4(1, "1, 3")});
    held_touches held;
    // Two reports in one batch become one held touch with a span of its own, seconds 5 to 7, and a
    // count of 2. A row that is still there goes from 1 to 3 reports and keeps second 1 as
    // first_seen; a row added again has just the span and the count of 2.
    write_batch(*file.store, {v4(5, "1, 3"), v4(7, "1, 3")}, nullptr, nullptr, &held);
    ASSERT_EQ(held.size(), 1u);
    // Run through a connection other than the store's, so the store is not told that the rows are
    // gone and has to find out at the flush.
    for (const char* sql : c.remove) rows_of(file.path, sql);
    // A device that is gone is no failure: the flush returns ok and writes nothing for it.
    // Otherwise its touch would stay held for good.
    ASSERT_EQ(flush_touches(*file.store, held), store_result::ok);
    EXPECT_EQ(
        rows_of(file.path, "SELECT fingerprint, first_seen, last_seen, reports FROM fingerprints"),
        c.fingerprints);
    EXPECT_EQ(rows_of(file.path, "SELECT agent, first_seen, last_seen, reports FROM places"),
              c.places);
    EXPECT_EQ(rows_of(file.path, "SELECT last_seen, reports FROM devices"), c.devices);
  }
}

// Retention between two flushes: the writer flushes before a batch, so a
// device whose held touch is newer than the cutoff stays; a flush that
// fails leaves the batch for later.
TEST(HeldTouches, RetentionNeverRemovesADeviceWhoseHeldTouchIsNewer) {
  const struct {
    const char* what;
    int before;  // 1: flush first; 0: a flush that fails; -1: none (the row as the file has it)
    std::vector<std::string> devices;
    size_t held;
  } cases[] = {
      {"flushed first: kept, with the touch",
       1, {"02:00:00:00:00:01|2027-12-01T10:00:00.000Z|2"}, 0},
      {"the flush failed: the batch waits", 0, {"02:00:00:00:00:01|2026-12-17T10:00:01.000Z|1"}, 1},
      {"without the flush the file's row is past the cutoff", -1, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_file file;
    ASSERT_EQ(file.store->open(), "");
    write_batch(*file.store, {v4(1, "1, 3")});
    device_report late = v4(1, "1, 3");
    // Held in memory alone: the file still says 2026-12-17 for this device, and retention works
    // from the file.
    late.time = "2027-12-01T10:00:00.000Z";
    held_touches held;
    write_batch(*file.store, {late}, nullptr, nullptr, &held);
    ASSERT_EQ(held.size(), 1u);
    // Devices not seen for a year go; a year after the file's row, a month
    // after the touch.
    bounds_settings s;
    // The middle value is the age for devices in seconds, 365 times 86,400 or 31,536,000. Counted
    // back from 2028-01-01 the cutoff is 2027-01-01: the file's 2026-12-17 is before it and the
    // touch of 2027-12-01 after it.
    s.retention = {0, 365 * 86'400, 0};
    const millis start = *millis_of_time("2028-01-01T00:00:00.000Z");
    inventory_bounds bounds(s, start);
    // Left empty for the case of -1, which prune takes as nothing to do before a batch.
    std::function<bool()> before;
    if (c.before >= 0)
      before = [&] {
        // For 0 the left side is false, so the flush is not even tried and the callback simply
        // reports a failure. The touch then stays held and the old row stays in the file.
        return c.before == 1 && flush_touches(*file.store, held) == store_result::ok;
      };
    // The time is an argument, so ten seconds of pruning pass without waiting. Several rounds also
    // show that a batch put off is not carried out at a later call while the callback still fails.
    for (int i = 0; i < 10; ++i) bounds.prune(*file.store, start + i * 1000, before);
    // In the last case the device is deleted while its touch is still held. That is the loss the
    // callback prevents.
    EXPECT_EQ(held.size(), c.held);
    EXPECT_EQ(rows_of(file.path, "SELECT device, last_seen, reports FROM devices"), c.devices);
  }
}

// A store that counts the device rows read back from the one it stands for.
class counting_store final : public inventory_store {
 public:
  // Keeps a reference and does not own the store, which has to outlive this object.
  explicit counting_store(inventory_store& s) : s_(s) {}
  // Adds up over all calls; a test sets it back to 0 before the batch it wants to measure.
  size_t read = 0;
  std::string open() override { return s_.open(); }
  store_result begin() override { return s_.begin(); }
  store_result commit() override { return s_.commit(); }
  void rollback() override { s_.rollback(); }
  store_result load_devices(std::span<const std::string> devices,
                            std::unordered_map<std::string, device_row>& rows) override {
    // The map may already have rows in it from the caller, so what counts is how much it grew. A
    // device asked for but not in the file adds nothing, which is why a new device counts as 0.
    const size_t before = rows.size();
    const store_result r = s_.load_devices(devices, rows);
    read += rows.size() - before;
    return r;
  }
  store_result write(const write_set& w) override { return s_.write(w); }
  store_result devices_after(const std::string& after, size_t limit,
                             std::vector<device_row>& rows) override {
    return s_.devices_after(after, limit, rows);
  }
  store_result count_devices(uint64_t& count) override { return s_.count_devices(count); }
  store_result newest_time_of_agent(const std::string& agent, std::string& time) override {
    return s_.newest_time_of_agent(agent, time);
  }
  std::string error() const override { return s_.error(); }
  bool sole_writer() const override { return s_.sole_writer(); }

 private:
  inventory_store& s_;
};

// A device the writer read back and held is kept as the file has it: its
// next reports are not read again, through flushes and a change, and the
// file ends as writing every batch at once leaves it.
TEST(HeldTouches, AHeldDeviceIsReadBackOnce) {
  temp_dir dir("/tmp/velm-inventory-test-");
  const std::string held_path = dir.path + "/held.db", plain_path = dir.path + "/plain.db";
  auto file = make_sqlite_store(held_path);
  auto plain = make_sqlite_store(plain_path);
  ASSERT_EQ(file->open(), "");
  ASSERT_EQ(plain->open(), "");
  counting_store store(*file);
  // The kept rows are what saves the reading. Step 0 finds no row, step 1 reads the one that step
  // 0 wrote, and from then on the row comes from here.
  written_rows written(max_written_rows);
  held_touches held;
  const struct {
    device_report report;
    size_t read;  // devices read back for it
    bool flush;
  } steps[] = {
      {v4(1, "1, 3"), 0, false},            // new: nothing to read
      {v4(2, "1, 3"), 1, false},            // the file's row, held
      {v4(3, "1, 3"), 0, true},             // kept
      {v4(4, "1, 3"), 0, false},            // kept, with the flush's touch
      {v4(5, "1, 3", "desktop"), 0, true},  // a change, written with what was held
      {v4(6, "1, 3", "desktop"), 0, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    device_update u;
    coalesce(u, device_report(steps[i].report));
    // One batch of one device. The same update is then given to both stores, so any difference
    // between them comes from the holding and not from the input.
    const device_update* updates[] = {&u};
    std::vector<device_event> events, plain_events;
    uint64_t added = 0;
    store.read = 0;
    ASSERT_EQ(apply_batch(store, updates, events, added, &written, nullptr, nullptr, &held),
              store_result::ok);
    ASSERT_EQ(apply_batch(*plain, updates, plain_events, added), store_result::ok);
    EXPECT_EQ(store.read, steps[i].read);
    EXPECT_EQ(events.size(), plain_events.size());
    if (steps[i].flush) {
      // Flushed through the counting store with the kept rows. Were these not updated, or dropped,
      // step 3 would have to read the device again or would go on from an old count.
      ASSERT_EQ(flush_touches(store, held, &written), store_result::ok);
      EXPECT_EQ(all_rows(held_path), all_rows(plain_path));
    }
  }
  EXPECT_EQ(rows_of(held_path, "SELECT hostname, reports FROM devices"),
            std::vector<std::string>{"desktop|6"});
}

TEST(SqliteStore, WritesTheTablesAndMergesWhatItHolds) {
  temp_dir dir("/tmp/velm-inventory-test-");
  const std::string path = dir.path + "/inventory.db";
  {
    // This store is closed at the end of the block. The one opened after it has nothing in memory
    // and must find the counts, times and last values in the file.
    auto store = make_sqlite_store(path);
    ASSERT_EQ(store->open(), "");
    device_report other = v4(1, "1, 3, 6");
    other.address = "AA:BB:CC:00:00:02";
    other.mac_local = false;
    device_report duid_only = v6(2, "23, 24");
    duid_only.address.clear();
    // The doubled backslash makes this the six characters of the JSON escape, not a zero byte. The
    // name is stored in that escaped form and expected back unchanged below.
    device_report relayed = v4(4, "1, 3", "host\\u0000name");
    relayed.relay_address = "192.0.2.1";
    write_batches(*store, {{v4(1, "1, 3"), other, duid_only}, {relayed, v4(5, "1, 3")}});
  }
  // Opened again, the store adds to what the file holds.
  auto store = make_sqlite_store(path);
  ASSERT_EQ(store->open(), "");
  // Second 6 with another fingerprint: the one change in this test, found against a row that the
  // earlier store wrote.
  write_batches(*store, {{v4(6, "1, 3, 6")}});
  uint64_t count = 0;
  ASSERT_EQ(store->count_devices(count), store_result::ok);
  EXPECT_EQ(count, 3u);
  std::string newest;
  ASSERT_EQ(store->newest_time_of_agent("192.0.2.7", newest), store_result::ok);
  EXPECT_EQ(newest, "2026-12-17T10:00:06.000Z");
  // An agent the file does not know is no error: the result is ok, and the time is set to empty,
  // overwriting what the call before left in it.
  ASSERT_EQ(store->newest_time_of_agent("192.0.2.8", newest), store_result::ok);
  EXPECT_EQ(newest, "");

  // rows_of joins the columns with a bar and shows a null as a dash. The four reports of the
  // middle device are seconds 1, 4, 5 and 6; its host name is from second 4, as the later reports
  // had none.
  EXPECT_EQ(rows_of(path, "SELECT device, address, duid, reports, fingerprint4, fingerprint6,"
                          " hostname, mac_local FROM devices ORDER BY device"),
            (std::vector<std::string>{
                "000300010200000000001|-|000300010200000000001|1|-|23, 24|-|1",
                "02:00:00:00:00:01|02:00:00:00:00:01|-|4|1, 3, 6|-|host\\u0000name|1",
                "AA:BB:CC:00:00:02|AA:BB:CC:00:00:02|-|1|1, 3, 6|-|-|0"}));
  EXPECT_EQ(rows_of(path, "SELECT family, fingerprint, first_seen, last_seen, reports FROM"
                          " fingerprints WHERE device = '02:00:00:00:00:01' ORDER BY first_seen"),
            (std::vector<std::string>{
                "4|1, 3|2026-12-17T10:00:01.000Z|2026-12-17T10:00:05.000Z|3",
                "4|1, 3, 6|2026-12-17T10:00:06.000Z|2026-12-17T10:00:06.000Z|1"}));
  // Not relayed and relayed are two places; the unrelayed one merged over
  // three batches although its relay address is null.
  EXPECT_EQ(rows_of(path, "SELECT agent, vlan, relay_address, reports FROM places"
                          " WHERE device = '02:00:00:00:00:01' ORDER BY reports"),
            (std::vector<std::string>{"192.0.2.7||192.0.2.1|1", "192.0.2.7||-|3"}));
  // The three new devices of the first batch come out in the order of their keys, not in the order
  // of the reports, where the one with just a DUID was last.
  EXPECT_EQ(rows_of(path, "SELECT kind, device, family, old, new FROM events ORDER BY id"),
            (std::vector<std::string>{
                "new device|000300010200000000001|6|-|23, 24",
                "new device|02:00:00:00:00:01|4|-|1, 3",
                "new device|AA:BB:CC:00:00:02|4|-|1, 3, 6",
                "fingerprint changed|02:00:00:00:00:01|4|1, 3|1, 3, 6"}));
  // The journal mode is stored in the database file, so another connection sees what the store has
  // set.
  EXPECT_EQ(rows_of(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(SqliteStore, UpgradesAnOlderSchemaAndRefusesANewerOne) {
  temp_dir dir("/tmp/velm-inventory-test-");
  // Starts at 0, a file without the tables, and goes through each version below the current one,
  // so a new schema version is covered here without a change to the test.
  for (int from = 0; from < sqlite_schema_version; ++from) {
    SCOPED_TRACE(from);
    const std::string path = dir.path + "/v" + std::to_string(from) + ".db";
    ASSERT_EQ(sqlite_create_schema(path, from), "");
    if (from >= 1) {
      // What an older receiver wrote stays.
      sqlite3* db = open_db(path);
      // Written with plain SQL, as the store would upgrade the file on opening it. The columns
      // named are ones that every version from 1 on must have.
      ASSERT_EQ(sqlite3_exec(db,
                             "INSERT INTO devices (device, address, first_seen, last_seen, reports,"
                             " mac_local, agent, vlan) VALUES ('02:00:00:00:00:09',"
                             " '02:00:00:00:00:09', 't1', 't1', 7, 1, 'a', '')",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    auto store = make_sqlite_store(path);
    ASSERT_EQ(store->open(), "");
    EXPECT_EQ(rows_of(path, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(sqlite_schema_version)});
    // The index is looked up by name in the schema itself: a version number alone would not show
    // that the upgrade steps were run.
    EXPECT_EQ(rows_of(path, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND"
                            " name = 'events_time'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(rows_of(path, "SELECT count(*) FROM devices"),
              std::vector<std::string>{from >= 1 ? "1" : "0"});
    write_batches(*store, {{v4(1, "1, 3")}});
  }

  // A newer file is refused and left as it is, byte for byte.
  const std::string newer = dir.path + "/newer.db";
  ASSERT_EQ(sqlite_create_schema(newer, sqlite_schema_version), "");
  sqlite3* db = open_db(newer);
  // user_version is a number in the file's header that SQLite itself does not use. The tables are
  // those of the current schema, so the number is the only ground for refusing the file.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const auto bytes = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string before = bytes(newer);
  auto store = make_sqlite_store(newer);
  const std::string why = store->open();
  EXPECT_NE(why.find("schema version 99, newer than this receiver's"), std::string::npos) << why;
  // The connection is closed before the bytes are compared, as closing an SQLite database can
  // still write to it. The check for a -wal file then shows that the refusal comes before any
  // switch to write-ahead logging.
  store.reset();
  EXPECT_EQ(bytes(newer), before);
  EXPECT_FALSE(std::filesystem::exists(newer + "-wal"));
}

// ---- JSON lines ----

TEST(ImportLine, ReadsTheReceiversOwnLines) {
  // Raw strings, so the backslashes of the host name reach the parser as the line has them. The
  // client id is there too, but with family 4 it must not become the DUID.
  const std::string v4_line =
      R"({"sender":"192.0.2.7:40000","length":300,"status":"ok","link":"ethernet",)"
      R"("source_address":"02:42:AC:11:00:09","relay_address":"0.0.0.0",)"
      R"("fingerprint":"1, 3, 6","request_list":[1,3,6],"time":"2026-12-17T10:00:01.000Z",)"
      R"("message_type":3,"vendor_class":"MSFT 5.0","hostname":"h\u0000st\u00ff \"q\"",)"
      R"("options":[53,55],"client_id":"01aabb","fqdn":null,"requested_address":null,)"
      R"("relay_agent":null,"vlan":[100,7],"mac_local":true,"family":4,"duid_type":null,)"
      R"("enterprise":null})";
  std::string why;
  const auto r = device_report_of_line(v4_line, why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->time, "2026-12-17T10:00:01.000Z");
  EXPECT_EQ(r->agent, "192.0.2.7");
  EXPECT_EQ(r->address, "02:42:AC:11:00:09");
  EXPECT_EQ(r->fingerprint, "1, 3, 6");
  // As the line escapes it, the form the live path stores too.
  EXPECT_EQ(r->hostname, R"(h\u0000st\u00ff \"q\")");
  EXPECT_EQ(r->vendor_class, "MSFT 5.0");
  EXPECT_EQ(r->client_id, "01aabb");
  EXPECT_EQ(r->duid, "");
  EXPECT_EQ(r->vlan, "100,7");
  EXPECT_FALSE(r->relay_address);
  EXPECT_TRUE(r->mac_local);

  const std::string v6_line =
      R"({"sender":"127.0.0.1:53925","length":172,"status":"ok","link":"ethernet",)"
      R"("source_address":"00:00:00:00:00:00","relay_address":"fd00::1","fingerprint":"23, 24",)"
      R"("request_list":[23,24],"time":"2026-12-16T20:09:22.890Z","message_type":5,)"
      R"("vendor_class":null,"hostname":null,"options":[1,2,6,8,3],)"
      R"("client_id":"0001000132b5a0000276656c6d06","fqdn":null,"requested_address":null,)"
      R"("relay_agent":{"interface_id":null,"remote_id":null},"vlan":[],"mac_local":false,)"
      R"("family":6,"duid_type":1,"enterprise":32473})";
  const auto r6 = device_report_of_line(v6_line, why);
  ASSERT_TRUE(r6) << why;
  EXPECT_EQ(r6->family, 6);
  // The all-zero address stands for no address known. Taken as it is, it would give all such
  // DHCPv6 clients the same device key; left empty, the key falls to the DUID, which for family 6
  // is the client id.
  EXPECT_EQ(r6->address, "");
  EXPECT_EQ(r6->duid, "0001000132b5a0000276656c6d06");
  EXPECT_EQ(device_key(*r6), "0001000132b5a0000276656c6d06");
  EXPECT_EQ(r6->relay_address, "fd00::1");
  EXPECT_EQ(r6->enterprise, 32473u);
}

// A line of the receiver's JSON Lines of a DHCPv4 request of device n,
// from agent at second s of one minute.
std::string json_line(const std::string& agent, int n, int s) {
  char line[768];
  // The device number is written in hexadecimal as the last octet and the second with two digits,
  // so n has to stay below 256 and s below 60. There is no line break at the end; the caller adds
  // it.
  std::snprintf(line, sizeof line,
                R"({"sender":"%s:40000","length":300,"status":"ok","link":"ethernet",)"
                R"("source_address":"02:00:00:00:00:%02X","relay_address":"0.0.0.0",)"
                R"("fingerprint":"1, 3, 6","request_list":[1,3,6],)"
                R"("time":"2026-12-17T10:00:%02d.000Z","message_type":3,"vendor_class":null,)"
                R"("hostname":null,"options":[53,55],"client_id":null,"fqdn":null,)"
                R"("requested_address":null,"relay_agent":null,"vlan":[],"mac_local":true,)"
                R"("family":4,"duid_type":null,"enterprise":null})",
                agent.c_str(), n, s);
  return line;
}

TEST(Import, SkipsWhatTheInventoryHoldsOfEachAgentAndNoOtherSitesLines) {
  // Site A's receiver wrote the shared inventory up to second 40; site B's
  // files (older, of another agent) come in after it. A's own lines up to
  // second 40 are in the inventory already.
  temp_dir dir("/tmp/velm-inventory-test-");
  const std::string path = dir.path + "/shared.db";
  const std::string site_a = "192.0.2.7", site_b = "198.51.100.9";
  {
    auto store = make_sqlite_store(path);
    ASSERT_EQ(store->open(), "");
    device_report late = v4(40, "1, 3, 6");
    late.agent = site_a;
    write_batches(*store, {{late}});
  }
  const std::string b_file = dir.path + "/site-b.jsonl", a_file = dir.path + "/site-a.jsonl";
  {
    // Both streams are closed at the end of this block, which puts their lines on disk before the
    // import reads them.
    std::ofstream b(b_file);
    // Device 1 is seen by both sites; 2 and 3 by B alone.
    for (const auto& [n, s] : {std::pair{1, 10}, {2, 11}, {3, 12}, {1, 13}})
      b << json_line(site_b, n, s) << "\n";
    std::ofstream a(a_file);
    for (const auto& [n, s] : {std::pair{1, 30}, {1, 40}, {4, 41}}) a << json_line(site_a, n, s) << "\n";
  }
  // The cases build on each other: all of them import into the one file, so their order is part of
  // the test. The counts are taken, skipped and bad, in that order.
  const struct {
    const char* what;
    std::vector<std::string> files;
    import_counts want;
  } cases[] = {
      {"site B after site A's newer rows: every line", {b_file}, {4, 0, 0}},
      {"site B again: none", {b_file}, {0, 4, 0}},
      {"site A's file: what is newer than its inventory", {a_file}, {1, 2, 0}},
      {"both again: none", {a_file, b_file}, {0, 7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* log = std::tmpfile();
    // A new writer for each case, so what the inventory already has of an agent must come from the
    // file and not from the memory of the import before.
    inventory_writer writer(make_sqlite_store(path), log, "test");
    ASSERT_EQ(writer.open(), "");
    import_counts got;
    EXPECT_EQ(import_files(writer, c.files, got, log, "test"), "");
    EXPECT_EQ(got.taken, c.want.taken);
    // Lines are skipped up to the newest time of their own agent. Site B's seconds 10 to 13 are
    // all older than site A's 40 and still taken. Of A's seconds 30, 40 and 41 the first two are
    // skipped, an equal time included. Both files again give 3 and 4, so 7.
    EXPECT_EQ(got.skipped, c.want.skipped);
    EXPECT_EQ(got.bad, c.want.bad);
    std::fclose(log);
  }
  // Device 1 has three reports: A's second 40 and B's seconds 10 and 13. B's came in later but are
  // older, so they move first_seen back to 10 and leave last_seen and the agent as A set them.
  EXPECT_EQ(rows_of(path, "SELECT device, first_seen, last_seen, reports, agent FROM devices"
                          " ORDER BY device"),
            (std::vector<std::string>{
                "02:00:00:00:00:01|2026-12-17T10:00:10.000Z|2026-12-17T10:00:40.000Z|3|192.0.2.7",
                "02:00:00:00:00:02|2026-12-17T10:00:11.000Z|2026-12-17T10:00:11.000Z|1|198.51.100.9",
                "02:00:00:00:00:03|2026-12-17T10:00:12.000Z|2026-12-17T10:00:12.000Z|1|198.51.100.9",
                "02:00:00:00:00:04|2026-12-17T10:00:41.000Z|2026-12-17T10:00:41.000Z|1|192.0.2.7"}));
  // Devices 1 and 4 were seen through site A, devices 1, 2 and 3 through site B. Device 1 has a
  // place at both, which makes five rows for four devices.
  EXPECT_EQ(rows_of(path, "SELECT agent, count(*), sum(reports), max(last_seen) FROM places"
                          " GROUP BY agent ORDER BY agent"),
            (std::vector<std::string>{"192.0.2.7|2|2|2026-12-17T10:00:41.000Z",
                                      "198.51.100.9|3|4|2026-12-17T10:00:13.000Z"}));
}

// A line that gives no report can be one of two things, and the reason string tells them apart: it
// stays empty for a report the receiver itself rejected, and is filled for a line that cannot be
// used.
TEST(ImportLine, SkipsRejectedReportsAndCallsOtherLinesBad) {
  const struct {
    const char* line;
    bool bad;
  } cases[] = {
      {R"({"sender":"127.0.0.1:1","length":3,"status":"bad header","link":null,)"
       R"("source_address":null,"relay_address":null,"fingerprint":null,"request_list":null,)"
       R"("time":"2026-12-17T10:00:01.000Z"})",
       false},
      {"not json", true},
      {"[1, 2]", true},
      {R"({"sender":"127.0.0.1:1","status":"ok","link":"ethernet","source_address":"02:00:00:00:00:01")",
       true},  // cut short, as a line a hard stop left
      {R"({"sender":"127.0.0.1:1","status":"ok","link":"ethernet","source_address":7})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Empty again for each line, since an empty string is itself an answer here and a reason left
    // from the line before would be misread.
    std::string why;
    EXPECT_FALSE(device_report_of_line(c.line, why));
    EXPECT_EQ(!why.empty(), c.bad) << why;
  }
}

}  // namespace
