// The writer's identification step against an SQLite store: when a device
// is named, the event of a changed class, the counts by class, and the pass
// that names every device again after a reload without an event, and the
// writer's reload that loaded what it had already.
#include "inventory-identify.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-sqlite.h"
#include "inventory-worker.h"
#include "test_dir.h"
#include "test_inventory.h"

namespace {

std::shared_ptr<const identifier> rules(const std::string& text) {
  auto id = std::make_shared<identifier>();
  std::vector<std::string> said;
  id->rules = parse_rules({{"test.rules", text}}, said);
  return id;
}

const char* const first_rules =
    "fingerprint4 = \"1, 3, 6\" -> printer\n"
    "fingerprint4 = \"1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252\" -> Windows\n"
    "vendor_class ~ \"android-dhcp-*\" -> Android detail \"Android $1\"\n"
    "hostname ~ \"*-phone\" -> \"IP phone\"\n";

// Writes one batch of reports with the step, and takes its moves into counts.
std::vector<device_event> write(inventory_store& store, identification_step& step,
                                class_counts& counts, const std::vector<device_report>& reports) {
  std::vector<device_event> events = write_batch(store, reports, nullptr, &step);
  for (const class_move& m : step.moves) counts.take(m);
  return events;
}

std::vector<std::string> kinds_of(const std::vector<device_event>& events) {
  std::vector<std::string> out;
  for (const device_event& e : events)
    out.push_back(std::string(event_kind_names[static_cast<size_t>(e.kind)]) + " " + e.device +
                  (e.old_value ? " " + *e.old_value : "") + (e.new_value ? " -> " + *e.new_value : ""));
  return out;
}

const char* const printer = "02:00:00:00:00:01";
const char* const laptop = "02:00:00:00:00:02";
const char* const phone = "02:00:00:00:00:03";

// A new SQLite inventory in a folder of the test's own, a step with
// first_rules and the counts by class.
class IdentificationStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store->open(), "");
    step.id = rules(first_rules);
  }
  temp_dir dir{"/tmp/velm-identify-step-"};
  const std::string path = dir.path + "/inventory.db";
  std::unique_ptr<inventory_store> store = make_sqlite_store(path);
  identification_step step;
  class_counts counts;
};

TEST_F(IdentificationStep, NamesNewAndChangedDevicesAndSaysAChangedClassOnce) {

  // Three new devices: each named, none a class change.
  EXPECT_EQ(kinds_of(write(*store, step, counts,
                           {report_at(1, printer, "1, 3, 6"),
                            report_at(1, laptop, "1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252"),
                            report_at(1, phone, "1, 3", "desk-phone")})),
            (std::vector<std::string>{"new device " + std::string(printer) + " -> 1, 3, 6",
                                      "new device " + std::string(laptop) +
                                          " -> 1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252",
                                      "new device " + std::string(phone) + " -> 1, 3"}));
  EXPECT_EQ(rows_of(path, "SELECT device, maker, class, class_detail, class_evidence FROM devices ORDER BY device"),
            (std::vector<std::string>{
                std::string(printer) + "|locally administered|printer||test.rules:1: fingerprint4 = \"1, 3, 6\"; maker locally administered",
                std::string(laptop) + "|locally administered|Windows||test.rules:2: fingerprint4 = \"1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252\"; maker locally administered",
                std::string(phone) + "|locally administered|IP phone||test.rules:4: hostname ~ \"*-phone\" on \"desk-phone\"; maker locally administered"}));

  // Each case: the reports of one write and the events it gives.
  const struct {
    const char* what;
    std::vector<device_report> reports;
    std::vector<std::string> events;
    std::string printer_class;
  } cases[] = {
      {"the same reports again: nothing named, no event", {report_at(2, printer, "1, 3, 6")}, {}, "printer"},
      {"a printer's address sending Windows' fingerprint: one class change",
       {report_at(3, printer, "1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252")},
       {"fingerprint changed " + std::string(printer) +
            " 1, 3, 6 -> 1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252",
        "class changed " + std::string(printer) + " printer -> Windows"},
       "Windows"},
      {"a change the rules do not see (a host name no rule reads): no class change",
       {report_at(4, printer, "", "ws-1")},
       {},  // a host name's first value is no event either
       "Windows"},
      {"a vendor class alone beside the fingerprint's exact rule: that rule still wins",
       {report_at(5, printer, "", std::nullopt, "android-dhcp-14")},
       {},
       "Windows"},
      {"a fingerprint no rule names, with that vendor class: a class change with a detail",
       {report_at(6, printer, "1, 3", std::nullopt, "android-dhcp-14")},
       {"fingerprint changed " + std::string(printer) +
            " 1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252 -> 1, 3",
        "class changed " + std::string(printer) + " Windows -> Android"},
       "Android"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kinds_of(write(*store, step, counts, c.reports)), c.events);
    EXPECT_EQ(rows_of(path, "SELECT class FROM devices WHERE device = '" + std::string(printer) + "'"),
              std::vector<std::string>{c.printer_class});
  }
  EXPECT_EQ(rows_of(path, "SELECT class_detail FROM devices WHERE device = '" + std::string(printer) + "'"),
            std::vector<std::string>{"Android 14"});
  EXPECT_EQ(rows_of(path, "SELECT kind, old, new FROM events WHERE kind = 'class changed' ORDER BY id"),
            (std::vector<std::string>{"class changed|printer|Windows", "class changed|Windows|Android"}));
  EXPECT_EQ(counts.shown(step.id->rules),
            (std::vector<std::pair<std::string, uint64_t>>{
                {"Android", 1}, {"IP phone", 1}, {"Windows", 1}, {"printer", 0}, {"unknown", 0}}));
}

TEST_F(IdentificationStep, AReloadNamesEveryDeviceAgainInChunksWithoutEvents) {
  std::vector<device_report> reports;
  for (int i = 0; i < 7; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02X", i);
    reports.push_back(report_at(1, mac, i % 2 ? "1, 3, 6" : "1, 3"));
  }
  write(*store, step, counts, reports);
  EXPECT_EQ(rows_of(path, "SELECT class, count(*) FROM devices GROUP BY class ORDER BY class"),
            (std::vector<std::string>{"printer|3", "unknown|4"}));
  const auto events_before = rows_of(path, "SELECT count(*) FROM events");

  // The new rules: "1, 3" is a printer now, "1, 3, 6" a phone.
  const auto next = rules("fingerprint4 = \"1, 3\" -> printer\nfingerprint4 = \"1, 3, 6\" -> \"IP phone\"\n");
  reidentify_pass pass;
  int chunks = 0;
  while (!pass.done) {
    ASSERT_EQ(reidentify_chunk(*store, *next, pass, 3), store_result::ok);
    ASSERT_LT(++chunks, 10);
  }
  EXPECT_EQ(chunks, 3);  // 3 + 3 + 1
  EXPECT_EQ(pass.devices, 7u);
  EXPECT_EQ(pass.changed, 7u);
  EXPECT_EQ(pass.classes, (std::map<std::string, uint64_t>{{"IP phone", 3}, {"printer", 4}}));
  EXPECT_EQ(rows_of(path, "SELECT class, count(*) FROM devices GROUP BY class ORDER BY class"),
            (std::vector<std::string>{"IP phone|3", "printer|4"}));
  EXPECT_EQ(rows_of(path, "SELECT count(*) FROM events"), events_before);

  // Again with the same rules: nothing changes, nothing is written.
  reidentify_pass again;
  while (!again.done) ASSERT_EQ(reidentify_chunk(*store, *next, again, 3), store_result::ok);
  EXPECT_EQ(again.devices, 7u);
  EXPECT_EQ(again.changed, 0u);
  EXPECT_EQ(again.rewritten, 0u);

  // Rules loaded, the pass not yet at a device whose reports change: the
  // class the rules changed is no event, only what the device changed.
  step.id = rules("fingerprint4 = \"1, 3\" -> kiosk\nfingerprint4 = \"1, 3, 6\" -> kiosk\n"
                  "hostname = \"ws-9\" and fingerprint4 = \"1, 3\" -> Windows\n");
  EXPECT_EQ(kinds_of(write(*store, step, counts, {report_at(2, "02:00:00:00:01:01", "1, 3")})),
            (std::vector<std::string>{"fingerprint changed 02:00:00:00:01:01 1, 3, 6 -> 1, 3"}));
  EXPECT_EQ(kinds_of(write(*store, step, counts, {report_at(2, "02:00:00:00:01:02", "1, 3", "ws-9")})),
            (std::vector<std::string>{"class changed 02:00:00:00:01:02 printer -> Windows"}));
  EXPECT_EQ(rows_of(path, "SELECT device, class FROM devices WHERE device IN"
                          " ('02:00:00:00:01:01', '02:00:00:00:01:02') ORDER BY device"),
            (std::vector<std::string>{"02:00:00:00:01:01|kiosk", "02:00:00:00:01:02|Windows"}));

  // A device's own reports after the reload are told against the new class.
  step.id = next;
  EXPECT_EQ(kinds_of(write(*store, step, counts, {report_at(2, "02:00:00:00:01:00", "1, 3, 6")})),
            (std::vector<std::string>{"fingerprint changed 02:00:00:00:01:00 1, 3 -> 1, 3, 6",
                                      "class changed 02:00:00:00:01:00 printer -> IP phone"}));
}

TEST_F(IdentificationStep, ADeviceWithoutAnAddressHasNoMakerAndAnUpgradedRowIsNamedWithoutAnEvent) {
  identification_step none;  // no identifier: nothing named
  device_report r = report_at(1, "", "23, 24");
  r.family = 6;
  r.duid = "00027ed90000000000000bee";
  write(*store, none, counts, {r, report_at(1, printer, "1, 3, 6")});
  EXPECT_EQ(rows_of(path, "SELECT device, maker, class FROM devices ORDER BY device"),
            (std::vector<std::string>{"00027ed90000000000000bee|-|-", std::string(printer) + "|-|-"}));
  // Named at its next report, as a row of a file from before the columns
  // was: no class change, since it had none.
  r.time = "2026-12-17T10:00:02.000Z";
  EXPECT_TRUE(kinds_of(write(*store, step, counts, {r, report_at(2, printer, "1, 3, 6")})).empty());
  EXPECT_EQ(rows_of(path, "SELECT device, maker, class FROM devices ORDER BY device"),
            (std::vector<std::string>{"00027ed90000000000000bee|-|unknown",
                                      std::string(printer) + "|locally administered|printer"}));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The lines of log that end a reload: the pass's, or the one saying there
// was none.
std::vector<std::string> reload_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);)
    if (line.find("identified again") != std::string::npos) out.push_back(line);
  return out;
}

// A SIGHUP's reload (reload_identifier) against a running writer: files
// rewritten with what they held, or with a comment after the last rule,
// load what names the devices already, so no pass runs and one line says
// so; a change that moves a rule's line, a maker's name or a class is a
// pass over every device, as before.
TEST(IdentificationReload, NamesDevicesAgainOnlyWhenWhatItLoadedDiffers) {
  temp_dir dir("/tmp/velm-identify-reload-");
  const std::string db = dir.path + "/inventory.db";
  const std::string log = dir.path + "/log";
  identifier_places places;
  places.rules = {dir.path + "/test.rules"};
  places.registry = {dir.path + "/ieee"};
  std::filesystem::create_directories(dir.path + "/ieee");
  const std::string header = "Registry,Assignment,Organization Name,Organization Address\r\n";
  const auto write_registry = [&](const std::string& intel) {
    write_file(dir.path + "/ieee/oui.csv", header + "MA-L,001B21," + intel + ",Kulim MY\r\n");
    write_file(dir.path + "/ieee/mam.csv", header + "MA-M,70B3D51,Maker Ltd,Somewhere GB\r\n");
    write_file(dir.path + "/ieee/oui36.csv", header + "MA-S,70B3D5F2F,TELEPLATFORMS,Moscow RU\r\n");
    write_file(dir.path + "/ieee/iab.csv", header + "IAB,0050C27D5,DEUTA-WERKE GmbH,DE\r\n");
  };
  const std::string rules_text =
      "fingerprint4 = \"1, 3, 6\" -> printer\n"
      "hostname ~ \"ws-*\" -> Windows\n";
  write_file(places.rules[0], rules_text);
  write_registry("Intel Corporate");
  const char* const printer_mac = "00:1B:21:0A:00:01";
  const char* const windows_mac = "00:1B:21:0A:00:02";

  // Two devices, named at their import with the same files.
  {
    std::FILE* f = std::fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    inventory_writer importer(make_sqlite_store(db), f, "test");
    ASSERT_EQ(importer.open(), "");
    std::vector<std::string> said;
    importer.set_identifier(load_identifier(said, places.rules, places.registry));
    EXPECT_TRUE(importer.import(report_at(1, printer_mac, "1, 3, 6")));
    EXPECT_TRUE(importer.import(report_at(1, windows_mac, "1, 3", "ws-7")));
    EXPECT_TRUE(importer.import_finish());
    std::fclose(f);
  }
  const std::string evidence = "SELECT class, class_evidence FROM devices ORDER BY device";
  ASSERT_EQ(rows_of(db, evidence),
            (std::vector<std::string>{
                "printer|" + places.rules[0] + ":1: fingerprint4 = \"1, 3, 6\"; maker Intel Corporate",
                "Windows|" + places.rules[0] + ":2: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Corporate"}));

  std::FILE* f = std::fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  inventory_writer writer(make_sqlite_store(db), f, "test");
  ASSERT_EQ(writer.start(), "");
  {
    std::vector<std::string> said;
    writer.set_identifier(load_identifier(said, places.rules, places.registry));
  }
  const std::string unchanged =
      "test: identification: rules and registry unchanged; devices not identified again";
  const std::string rules_file = places.rules[0];
  const struct {
    const char* what;
    std::string rules;      // the rules file's text at the reload
    const char* intel;      // 001B21's owner in oui.csv
    std::string line;       // the reload's last line
    std::vector<std::string> rows;  // class and evidence of the two devices after it
  } cases[] = {
      {"the same files written again", rules_text, "Intel Corporate", unchanged,
       {"printer|" + rules_file + ":1: fingerprint4 = \"1, 3, 6\"; maker Intel Corporate",
        "Windows|" + rules_file + ":2: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Corporate"}},
      {"a comment and a blank line after the last rule", rules_text + "\n# later\n",
       "Intel Corporate", unchanged,
       {"printer|" + rules_file + ":1: fingerprint4 = \"1, 3, 6\"; maker Intel Corporate",
        "Windows|" + rules_file + ":2: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Corporate"}},
      {"a comment above the rules: each rule's line moves", "# site rules\n" + rules_text,
       "Intel Corporate", "test: identification: 2 devices identified again, 0 changed class",
       {"printer|" + rules_file + ":2: fingerprint4 = \"1, 3, 6\"; maker Intel Corporate",
        "Windows|" + rules_file + ":3: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Corporate"}},
      {"the registry names the maker otherwise", "# site rules\n" + rules_text, "Intel Renamed",
       "test: identification: 2 devices identified again, 0 changed class",
       {"printer|" + rules_file + ":2: fingerprint4 = \"1, 3, 6\"; maker Intel Renamed",
        "Windows|" + rules_file + ":3: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Renamed"}},
      {"the same again after the changes", "# site rules\n" + rules_text, "Intel Renamed", unchanged,
       {"printer|" + rules_file + ":2: fingerprint4 = \"1, 3, 6\"; maker Intel Renamed",
        "Windows|" + rules_file + ":3: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Renamed"}},
      {"a rule names another class", "# site rules\nfingerprint4 = \"1, 3, 6\" -> \"IP phone\"\n"
       "hostname ~ \"ws-*\" -> Windows\n", "Intel Renamed",
       "test: identification: 2 devices identified again, 1 changed class",
       {"IP phone|" + rules_file + ":2: fingerprint4 = \"1, 3, 6\"; maker Intel Renamed",
        "Windows|" + rules_file + ":3: hostname ~ \"ws-*\" on \"ws-7\"; maker Intel Renamed"}},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(rules_file, c.rules);
    write_registry(c.intel);
    writer.reload_identifier(places);
    // The writer's thread loads and compares on its own time: its line is
    // waited for (a minute at most, on a loaded machine), then checked.
    for (int i = 0; i < 600 && reload_lines(log).size() == lines; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> got = reload_lines(log);
    ASSERT_EQ(got.size(), lines + 1);
    EXPECT_EQ(got.back(), c.line);
    lines = got.size();
    EXPECT_EQ(rows_of(db, evidence), c.rows);
  }
  EXPECT_EQ(writer.stop(), 0u);
  std::fclose(f);
  // No event for any of it: the rules changed, not the devices.
  EXPECT_EQ(rows_of(db, "SELECT kind, count(*) FROM events GROUP BY kind"),
            (std::vector<std::string>{"new device|2"}));
}

}  // namespace
