/*
 * Holds the json_keys table against the code and text that must follow it. The first test compares
 * it with the table in docs/receiver.md, the second with the line that append_json_line writes and
 * the value places it reports. The third builds a device report from a live report and from its
 * JSON line and expects the same result, and the fourth feeds single values to device_report_take.
 * The first two loop over json_keys and so cover a new key by themselves; the last two name the
 * device report's fields by hand and need a new line for a new field.
 */
#include "json-keys.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-import.h"
#include "inventory.h"
#include "report-view.h"
#include "test_frames.h"

namespace {

using test_frames::bytes;
using test_frames::cat;
using test_frames::dhcp_ipv4;
using test_frames::dhcpv6;
using test_frames::ethernet;
using test_frames::ethernet_ipv6;
using test_frames::opt6;
using test_frames::relay_forw;

// A row of the key table in docs/receiver.md: the key and its two columns.
struct doc_row {
  std::string key;
  std::string v4;
  // Holds the DHCPv4 text where the docs say "the same", so a check needn't look at the other
  // column.
  std::string v6;
};

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  // A cell that is empty or all spaces has no first character to find and gives an empty string.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of the table that follows the line "| Key | DHCPv4 ...".
std::vector<doc_row> documented_keys() {
  // VELM_SOURCE_DIR must be a string literal, as it is joined to the path at compile time. If the
  // file can't be opened, no rows result and the test's size check fails.
  std::ifstream in(VELM_SOURCE_DIR "/docs/receiver.md");
  std::vector<doc_row> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    // rfind with position 0 tries the start of the line alone, so this is a prefix test.
    if (line.rfind("| Key | DHCPv4", 0) == 0) {
      in_table = true;
      std::getline(in, line);  // the separator
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    std::string cell;
    // Without its first bar, "| `a` | x | y |" splits into three cells; the closing bar adds no
    // fourth, as nothing follows it. A bar inside a cell's text would split that cell.
    std::istringstream split(line.substr(1));
    while (std::getline(split, cell, '|')) cells.push_back(trim(cell));
    if (cells.size() < 3) break;
    std::string key = cells[0];
    // The backquotes around a key go, so that it compares equal to the name in json_keys.
    if (key.size() > 2 && key.front() == '`' && key.back() == '`') key = key.substr(1, key.size() - 2);
    // "the same" (or "the same, of ...") as the DHCPv4 column.
    rows.push_back({key, cells[1], cells[2].rfind("the same", 0) == 0 ? cells[1] : cells[2]});
  }
  return rows;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// What the docs' column says of a value of this encoding, where it has one.
bool documented_as(const std::string& cell, key_encoding e) {
  // There is no default, so a compiler that checks enum switches can point out an encoding added
  // without a case; at run time it would end in the false below.
  switch (e) {
    case key_encoding::text:
    case key_encoding::plain:
      return starts_with(cell, "string");
    case key_encoding::hex:
      return starts_with(cell, "string") && cell.find("hex") != std::string::npos;
    case key_encoding::number:
      // A column may give the value itself where the family fixes it, as 4 or 6.
      return starts_with(cell, "number") || cell == "4" || cell == "6";
    case key_encoding::numbers:
      return starts_with(cell, "array of numbers");
    case key_encoding::boolean:
      return starts_with(cell, "true");
    case key_encoding::object:
      return starts_with(cell, "object");
  }
  return false;
}

}  // namespace

TEST(JsonKeys, TheDocsListEveryKeyInTheLinesOrderWithItsFamilyAndKind) {
  const std::vector<doc_row> rows = documented_keys();
  // The loop indexes rows up to json_key_count, so a different size must end the test here.
  ASSERT_EQ(rows.size(), json_key_count) << "the table in docs/receiver.md";
  for (size_t i = 0; i < json_key_count; ++i) {
    const json_key& k = json_keys[i];
    SCOPED_TRACE(std::string(k.name));
    EXPECT_EQ(rows[i].key, k.name);
    // The families every and both count for both columns. hostname is v4, so its DHCPv6 cell must
    // start with "null" and its DHCPv4 cell must not; for duid_type it is the other way round.
    const bool in_v4 = k.family != key_family::v6;
    const bool in_v6 = k.family != key_family::v4;
    // A family without a value documents null; the other documents the kind.
    EXPECT_EQ(starts_with(rows[i].v4, "null"), !in_v4) << rows[i].v4;
    EXPECT_EQ(starts_with(rows[i].v6, "null"), !in_v6) << rows[i].v6;
    if (in_v4) {
      EXPECT_TRUE(documented_as(rows[i].v4, k.encoding)) << rows[i].v4;
    }
    if (in_v6) {
      EXPECT_TRUE(documented_as(rows[i].v6, k.encoding)) << rows[i].v6;
    }
  }
}

// The JSON line of every report that makes one, whatever the keys: the
// keys of the table, in its order, and each value where the line says.
TEST(JsonKeys, TheLineHasTheTablesKeysAndTheirValuesWhereItSays) {
  const timespec at{1797340287, 42'000'000};
  const bytes v6_frame = ethernet_ipv6(
      relay_forw(dhcpv6(1, cat(opt6(1, {0, 3, 0, 1, 2, 0, 0x5E, 0x10, 0xA0, 1}), opt6(6, {0, 23, 0, 24}))),
                 1, opt6(18, {'e', 't', 'h', '0'})));
  // A message of each family, a good report without one and a rejected one: the both, v4 and v6
  // keys thus also meet reports in which they are null.
  const struct {
    const char* name;
    report_view r;
  } cases[] = {
      {"DHCPv4", {"192.0.2.7:40000", 300, report_status::ok,
                  summarize_frame(ethernet(dhcp_ipv4({53, 1, 1, 12, 2, 'p', '"', 55, 2, 1, 3, 255}))), at}},
      {"DHCPv6", {"192.0.2.7:40000", 300, report_status::ok, summarize_frame(v6_frame), at}},
      {"no DHCP message", {"192.0.2.7:40000", 8, report_status::ok, std::nullopt, at}},
      {"rejected", {"192.0.2.7:40000", 8, report_status::bad_checksum, std::nullopt, at}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text ahead of the line shows that the spans count from the line's start and not from the
    // start of out, which would put each of them 13 too high.
    std::string out = "lines before\n";
    const size_t start = out.size();
    line_spans spans;
    append_json_line(out, c.r, &spans);
    const std::string_view line = std::string_view(out).substr(start);
    EXPECT_EQ(line, json_line(c.r));
    for (size_t i = 0; i < json_key_count; ++i) {
      SCOPED_TRACE(std::string(json_keys[i].name));
      // In a line that opens with {"sender": this is 9 characters long and the value's offset is
      // 10.
      const std::string key = "\"" + std::string(json_keys[i].name) + "\":";
      // The subtraction below is unsigned: a smaller offset would wrap round and make substr
      // throw.
      ASSERT_GE(spans[i].at, key.size());
      EXPECT_EQ(line.substr(spans[i].at - key.size(), key.size()), key);
      // Each value ends where the next key's comma, or the line's brace, is.
      const size_t end = spans[i].at + spans[i].size;
      EXPECT_EQ(line[end], i + 1 < json_key_count ? ',' : '}');
      // The last value, and no other, has just one character after it, so the line ends at its
      // brace without a line feed.
      EXPECT_EQ(end + 1 == line.size(), i + 1 == json_key_count);
    }
  }
}

// The inventory's two ways in, from the same line: the receiver's own
// places of the values, and the import's reading of the line. The fuzz
// harness does the same for any frame; these are the cases it must meet.
TEST(JsonKeys, TheLiveAndTheImportedDeviceReportAgree) {
  const timespec at{1797340287, 42'000'000};
  // The length is given because the string holds a zero byte, at which a constructor without it
  // would stop after "h". The nine bytes also include one that is not ASCII and two quotes, which
  // the JSON line has to escape and the import has to read back.
  const std::string raw_name("h\x00st\xFF \"q\"", 9);
  // A DHCPv4 option is its code, the length of its data and then the data; the length must match
  // the bytes appended next.
  bytes host = {12, static_cast<uint8_t>(raw_name.size())};
  host.insert(host.end(), raw_name.begin(), raw_name.end());
  const struct {
    const char* name;
    bytes frame;
  } cases[] = {
      {"bare", ethernet(dhcp_ipv4({53, 1, 1, 255}))},
      {"any bytes in the host name", ethernet(dhcp_ipv4(cat(host, {60, 3, 'a', '\\', 'c', 61, 2, 1, 2, 255})))},
      {"tagged", ethernet(dhcp_ipv4({55, 1, 1, 255}), {0x81, 0x00, 0x00, 0x64, 0x81, 0x00, 0x00, 0x07})},
      {"DHCPv6 relayed", ethernet_ipv6(relay_forw(
                             dhcpv6(1, cat(opt6(1, {0, 4, 9, 9, 9}),
                                           opt6(16, {0, 0, 1, 0x37, 0, 2, 'x', 'y'}))),
                             1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const report_view r{"192.0.2.7:40000", 300, report_status::ok, summarize_frame(c.frame), at};
    // Without a frame in the report there would be no DHCP data to compare, so a test frame that
    // isn't recognised ends the test here.
    ASSERT_TRUE(r.frame);
    // This way takes the values from the report itself; the other, below, has nothing but the text
    // of the line.
    const auto live = device_report_of(r);
    std::string why;
    const auto read = device_report_of_line(json_line(r), why);
    ASSERT_TRUE(live);
    ASSERT_TRUE(read) << why;
    // Agreement alone would also hold if both ways made the same mistake, so time and agent are
    // checked against fixed text as well: 42,000,000 ns become .042, and the sender loses its
    // port.
    EXPECT_EQ(live->time, "2026-12-15T13:11:27.042Z");
    EXPECT_EQ(live->agent, "192.0.2.7");
    EXPECT_EQ(live->time, read->time);
    EXPECT_EQ(live->agent, read->agent);
    EXPECT_EQ(live->family, read->family);
    EXPECT_EQ(live->address, read->address);
    EXPECT_EQ(live->duid, read->duid);
    EXPECT_EQ(live->fingerprint, read->fingerprint);
    EXPECT_EQ(live->hostname, read->hostname);
    EXPECT_EQ(live->fqdn, read->fqdn);
    EXPECT_EQ(live->vendor_class, read->vendor_class);
    EXPECT_EQ(live->enterprise, read->enterprise);
    EXPECT_EQ(live->client_id, read->client_id);
    EXPECT_EQ(live->mac_local, read->mac_local);
    EXPECT_EQ(live->vlan, read->vlan);
    EXPECT_EQ(live->relay_address, read->relay_address);
    // The key is computed from each report separately, so it must come out the same for the live
    // and the imported one.
    EXPECT_EQ(device_key(*live), device_key(*read));
  }
}

// What the device report takes of each kind of value, and what it refuses.
TEST(JsonKeys, TheDeviceReportTakesEachValueAsTheLineWroteIt) {
  const auto key = [](std::string_view name) -> const json_key& {
    // The name must be in the table: for an unknown one json_key_index returns json_key_count,
    // which is past the array's end.
    return json_keys[json_key_index(name)];
  };
  const struct {
    const char* name;
    std::string_view key;
    std::string_view value;
    bool ok;
    // An empty string is a value and differs from "-": the all-zero source address gives "", the
    // unrelayed relay address gives "-". In rows with ok false this column isn't compared.
    std::string_view field;  // the field's text after, "-" for none
  } cases[] = {
      {"agent without the port", "sender", R"("192.0.2.7:40000")", true, "192.0.2.7"},
      {"a string keeps its escapes", "hostname", R"("a\"b\u0000")", true, R"(a\"b\u0000)"},
      {"a string's null", "hostname", "null", true, "-"},
      {"no quotes", "hostname", "abc", false, "-"},
      {"the all-zero address is none", "source_address", R"("00:00:00:00:00:00")", true, ""},
      {"an address", "source_address", R"("02:00:00:00:00:01")", true, "02:00:00:00:00:01"},
      {"no address at all", "source_address", "null", false, "-"},
      {"an unrelayed DHCPv4 report", "relay_address", R"("0.0.0.0")", true, "-"},
      {"a relay", "relay_address", R"("10.0.0.1")", true, "10.0.0.1"},
      {"no time", "time", "null", false, "-"},
      {"tags", "vlan", "[100,7]", true, "100,7"},
      {"no tags", "vlan", "[]", true, ""},
      {"tags as no array", "vlan", "7", false, "-"},
      {"an enterprise", "enterprise", "4294967295", true, "4294967295"},
      {"an enterprise past 32 bits", "enterprise", "4294967296", false, "-"},
      {"a family of 5", "family", "5", false, "-"},
      {"mac_local as a number", "mac_local", "1", false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new report for each case, so that no field set by an earlier one can pass for this one's.
    device_report d;
    EXPECT_EQ(device_report_take(d, key(c.key), c.value), c.ok);
    if (!c.ok) continue;
    std::optional<std::string> got;
    switch (key(c.key).field) {
      case device_field::agent: got = d.agent; break;
      case device_field::hostname: got = d.hostname; break;
      case device_field::address: got = d.address; break;
      case device_field::relay_address: got = d.relay_address; break;
      case device_field::vlan: got = d.vlan; break;
      case device_field::enterprise:
        // The number is compared as decimal text. 4294967295 is the largest that 32 bits hold, and
        // the row after it, one higher, must be refused.
        if (d.enterprise) got = std::to_string(*d.enterprise);
        break;
      // A case added for a field without a branch above fails here and does not pass for a missing
      // value.
      default: FAIL() << "no case for the field";
    }
    EXPECT_EQ(got.value_or("-"), c.field);
  }
}
