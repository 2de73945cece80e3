// The IEEE registry: the longest registered prefix over a small registry the
// test writes (quoted fields with commas, doubled quotes and line breaks;
// MA-L, MA-M, MA-S and IAB blocks inside each other), the addresses that
// have no maker, each kind of damaged file, and Debian's own files.
#include "ieee-registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "test_dir.h"

namespace {

// Writes small CSV lists into temporary folders, loads them with ieee_registry::load and checks
// the lookups, the equality and the lines said that come out. The data starts in fixture(), a map
// from file name to text; a case swaps or drops one entry of a fresh copy, write_files puts the
// map on disk, and load reads it back through the real parser. Each case has its own folder, so no
// file of one case reaches the next. The last test reads the installed package instead and is
// skipped where that is absent.
const char* const header = "Registry,Assignment,Organization Name,Organization Address\r\n";

// The registry of the tests: the 24-bit blocks 70B3D5 and 0050C2 are the
// registration authority's, MA-M, MA-S and IAB blocks lie inside them.
std::map<std::string, std::string> fixture() {
  // Ten records in all, none with a prefix listed twice. 70B3D5F2F lies in 70B3D5F, which lies in
  // 70B3D5, so one address can match at three lengths. Every record needs four fields, so Private
  // keeps its trailing comma for an empty address, and every text must end in a line break or load
  // refuses the file as cut short.
  return {
      {"oui.csv", std::string(header) +
                      "MA-L,70B3D5,IEEE Registration Authority,\"445 Hoes Lane\r\nPiscataway NJ US 08554 \"\r\n"
                      "MA-L,001B21,Intel Corporate,\"Lot 8, Jalan Hi-Tech 2/3\nKulim Kedah MY 09000 \"\r\n"
                      "MA-L,F4BD9E,\"Cisco Systems, Inc\",80 West Tasman Drive San Jose CA US 94568 \r\n"
                      "MA-L,0050C2,IEEE Registration Authority,445 Hoes Lane Piscataway NJ US 08554 \r\n"
                      "MA-L,a4c361,\"Apple, Inc.\",1 Infinite Loop Cupertino CA US 95014 \r\n"},
      {"mam.csv", std::string(header) +
                      "MA-M,70B3D51,\"Maker \"\"Quoted\"\" Ltd\",\"Unit 5\r\n\r\nSomewhere GB \"\r\n"
                      "MA-M,70B3D5F,Private,\r\n"},
      {"oui36.csv", std::string(header) +
                        "MA-S,70B3D5F2F,TELEPLATFORMS,\"Polbina st., 3/1\nMoscow  RU 109388 \"\r\n"
                        "MA-S,70B3D51AB,Inner Block Inc,\"two\nline\naddress\"\r\n"},
      {"iab.csv", std::string(header) + "IAB,0050C27D5,DEUTA-WERKE GmbH,Paffrather Strasse 140 DE 51465 \r\n"},
  };
}

// An empty map still creates the folder, which gives a case with no lists in it. Each stream
// closes at the end of its turn of the loop, so the text is on disk before the caller loads it.
void write_files(const std::string& dir, const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, text] : files) {
    // Binary, so that the mix of \r\n and bare \n inside quoted fields reaches the parser exactly
    // as written.
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << text;
  }
}

TEST(IeeeRegistry, TheLongestRegisteredPrefixNamesTheMaker) {
  temp_dir dir("/tmp/velm-registry-");
  write_files(dir.path, fixture());
  std::vector<std::string> said;
  ieee_registry r = ieee_registry::load({dir.path}, said);
  ASSERT_TRUE(r.loaded());
  EXPECT_EQ(said, std::vector<std::string>{});
  // 5 + 2 + 2 + 1 records; the four headers are not counted.
  EXPECT_EQ(r.entries(), 10u);

  // The lookup tries the top 36 bits, then 28, then 24. 70:B3:D5:F2:F0:01 gives 70B3D5F2F, which
  // is in the MA-S list; with E0 it gives 70B3D5F2E, which is not, so 70B3D5F answers with 28
  // bits. The pair 5F:FF and 60:00 straddles the end of the IAB block 0050C27D5. F6 is F4 with the
  // local bit set, and that bit is tested before any table. A separator is refused at the very
  // start or after an odd number of digits.
  struct {
    const char* address;
    maker_kind kind;
    const char* name;
    int bits;
  } cases[] = {
      {"70:B3:D5:F2:F0:01", maker_kind::known, "TELEPLATFORMS", 36},         // MA-S in MA-M in MA-L
      {"70:B3:D5:F2:E0:01", maker_kind::known, "Private", 28},               // MA-M, no MA-S
      {"70:B3:D5:1A:B0:00", maker_kind::known, "Inner Block Inc", 36},
      {"70:B3:D5:1A:C0:00", maker_kind::known, "Maker \"Quoted\" Ltd", 28},  // doubled quotes
      {"70:B3:D5:20:00:00", maker_kind::known, "IEEE Registration Authority", 24},
      {"00:50:C2:7D:5F:FF", maker_kind::known, "DEUTA-WERKE GmbH", 36},      // IAB
      {"00:50:C2:7D:60:00", maker_kind::known, "IEEE Registration Authority", 24},
      {"00:1B:21:0A:00:01", maker_kind::known, "Intel Corporate", 24},
      {"00-1b-21-0a-00-01", maker_kind::known, "Intel Corporate", 24},
      {"001B210A0001", maker_kind::known, "Intel Corporate", 24},
      {"F4:BD:9E:00:00:01", maker_kind::known, "Cisco Systems, Inc", 24},
      {"A4:C3:61:12:34:56", maker_kind::known, "Apple, Inc.", 24},           // lowercase assignment
      {"00:11:22:33:44:55", maker_kind::unlisted, "", 0},
      {"02:1B:21:0A:00:01", maker_kind::local, "", 0},                        // random, on Intel's prefix
      {"F6:BD:9E:00:00:01", maker_kind::local, "", 0},
      {"01:00:5E:00:00:01", maker_kind::group, "", 0},
      {"00:1B:21:0A:00", maker_kind::invalid, "", 0},
      {"00:1B:21:0A:00:01:02", maker_kind::invalid, "", 0},
      {"00:1B:21:0A:00:0G", maker_kind::invalid, "", 0},
      {"0:01B:21:0A:00:01", maker_kind::invalid, "", 0},
      {":001B210A0001", maker_kind::invalid, "", 0},
      {"", maker_kind::invalid, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The name is a view into r's own storage, so r must outlive m.
    maker_result m = r.lookup(c.address);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.bits, c.bits);
  }
  EXPECT_EQ(maker_text(r.lookup("02:00:00:00:00:01")), "locally administered");
  EXPECT_EQ(maker_text(r.lookup("00:1B:21:00:00:01")), "Intel Corporate");
  EXPECT_TRUE(address_is_local("02:1B:21:0A:00:01"));
  EXPECT_FALSE(address_is_local("00:1B:21:0A:00:01"));
  EXPECT_FALSE(address_is_local("no address"));
}

// The folder is chosen for each file separately: here oui.csv comes from the first folder and the
// other three lists from the second.
TEST(IeeeRegistry, EachFileComesFromTheFirstFolderThatHasIt) {
  temp_dir updated("/tmp/velm-registry-var-"), shipped("/tmp/velm-registry-usr-");
  write_files(shipped.path, fixture());
  // update-ieee-data's copy has a newer oui.csv alone.
  write_files(updated.path, {{"oui.csv", std::string(header) + "MA-L,001B21,Intel Renamed,\r\n"}});
  std::vector<std::string> said;
  ieee_registry r = ieee_registry::load({updated.path, shipped.path}, said);
  ASSERT_TRUE(r.loaded());
  EXPECT_EQ(r.lookup("00:1B:21:00:00:01").name, "Intel Renamed");
  EXPECT_EQ(r.lookup("70:B3:D5:F2:F0:01").name, "TELEPLATFORMS");
  // Two copies of a list are never merged, so the shipped oui.csv is not read at all. The answer
  // is unlisted rather than unknown because a registry is loaded.
  EXPECT_EQ(r.lookup("F4:BD:9E:00:00:01").kind, maker_kind::unlisted);   // not in the newer oui.csv
}

// What a reload compares: two loads are equal only when every block and
// its owner are.
TEST(IeeeRegistry, TwoLoadsAreEqualOnlyWithTheSameBlocksAndOwners) {
  temp_dir base_dir("/tmp/velm-registry-base-");
  write_files(base_dir.path, fixture());
  std::vector<std::string> said;
  const ieee_registry base = ieee_registry::load({base_dir.path}, said);
  ASSERT_TRUE(base.loaded());
  // Replaces one file's text in a fresh fixture, so each case differs from the base in that file
  // alone.
  auto with = [](const char* file, std::string text) {
    auto f = fixture();
    f[file] = std::move(text);
    return f;
  };
  // A copy, since the map it comes from is gone at the end of this statement.
  const std::string oui = fixture()["oui.csv"];
  // Equality compares the stored prefixes, name offsets, lengths and the names themselves. The
  // build orders names by text and blocks by prefix, so the order of the records in a file leaves
  // no trace, and the address column is never stored. That is why a moved block or a new address
  // stays equal, while 0050C27D6 in place of 0050C27D5 does not.
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    bool equal;
  } cases[] = {
      {"the same files", fixture(), true},
      {"a block moved to the end of its list, its owner's address changed",
       with("oui.csv", std::string(header) + oui.substr(oui.find("MA-L,001B21")) +
                           "MA-L,70B3D5,IEEE Registration Authority,moved\r\n"),
       true},
      {"an owner's address changed", with("iab.csv", std::string(header) + "IAB,0050C27D5,DEUTA-WERKE GmbH,elsewhere\r\n"),
       true},
      {"a block's prefix changed", with("iab.csv", std::string(header) + "IAB,0050C27D6,DEUTA-WERKE GmbH,DE\r\n"),
       false},
      {"one owner renamed", with("mam.csv", std::string(header) +
                                                "MA-M,70B3D51,\"Maker \"\"Quoted\"\" Ltd\",x\r\n"
                                                "MA-M,70B3D5F,Private Renamed,\r\n"),
       false},
      {"one block more", with("oui36.csv", fixture()["oui36.csv"] + "MA-S,70B3D5F30,New Block,\r\n"), false},
      {"a list missing: nothing loaded", [] { auto f = fixture(); f.erase("iab.csv"); return f; }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir("/tmp/velm-registry-other-");
    write_files(dir.path, c.files);
    said.clear();
    const ieee_registry other = ieee_registry::load({dir.path}, said);
    EXPECT_EQ(other == base, c.equal);
    EXPECT_EQ(base == other, c.equal);
  }
  // Two registries that loaded nothing hold the same empty tables, so they count as equal.
  EXPECT_TRUE(ieee_registry() == ieee_registry());
}

TEST(IeeeRegistry, AMissingOrDamagedFileLeavesEveryMakerUnknownSaidOnce) {
  auto with = [](const char* file, std::string text) {
    auto f = fixture();
    f[file] = std::move(text);
    return f;
  };
  auto without = [](const char* file) {
    auto f = fixture();
    f.erase(file);
    return f;
  };
  // Cut before Piscataway, this text ends in the line break inside the open quote. The check of
  // the last character would pass it; only the parser's end-of-file check finds the open quote.
  std::string oui = fixture()["oui.csv"];
  // Records are numbered with the header as 1, so the first faulty data record is record 2. The
  // mam.csv cut after Unit still parses as four good fields, and only the missing line break gives
  // it away. The huge field of 100000 bytes passes the 16384-byte limit on the parser's buffer, so
  // the parse itself fails and the line says not CSV.
  struct {
    const char* name;
    std::map<std::string, std::string> files;
    // The lists are read in the order oui, mam, oui36, iab and the load stops at the first fault,
    // so with no lists at all the line names oui.csv.
    const char* file;      // named in the line
    const char* fault;     // a piece of the line
  } cases[] = {
      {"no MA-S list", without("oui36.csv"), "oui36.csv", "no oui36.csv in"},
      {"no lists at all", {}, "oui.csv", "ieee-data"},
      {"cut inside a quoted field", with("oui.csv", oui.substr(0, oui.find("Piscataway"))), "oui.csv",
       "cut short (inside a quoted field)"},
      {"cut inside a record", with("mam.csv", std::string(header) + "MA-M,70B3D51,Maker Ltd,Unit"),
       "mam.csv", "cut short (its last record has no line break)"},
      {"cut inside an assignment", with("oui.csv", std::string(header) + "MA-L,70B3"), "oui.csv",
       "record 2 has 2 fields"},
      {"empty", with("iab.csv", ""), "iab.csv", "cut short (no records)"},
      {"the header alone", with("iab.csv", header), "iab.csv", "cut short (no records)"},
      {"no header", with("oui.csv", "MA-L,001B21,Intel Corporate,x\r\n"), "oui.csv", "not the header"},
      {"three fields", with("oui36.csv", std::string(header) + "MA-S,70B3D5F2F,TELEPLATFORMS\r\n"),
       "oui36.csv", "record 2 has 3 fields"},
      {"five fields", with("oui36.csv", std::string(header) + "MA-S,70B3D5F2F,T,a,b\r\n"), "oui36.csv",
       "record 2 has 5 fields"},
      {"a 28-bit assignment in MA-L", with("oui.csv", std::string(header) + "MA-L,70B3D51,X,\r\n"),
       "oui.csv", "not 6 hex digits"},
      {"not hex", with("mam.csv", std::string(header) + "MA-M,70B3D5G,X,\r\n"), "mam.csv",
       "not 7 hex digits"},
      {"another registry's record", with("mam.csv", std::string(header) + "MA-L,70B3D51,X,\r\n"),
       "mam.csv", "not MA-M"},
      {"a stray quote", with("iab.csv", std::string(header) + "IAB,0050C27D5,DEUTA \"W\" GmbH,x\r\n"),
       "iab.csv", "not CSV"},
      {"a huge field", with("oui.csv", std::string(header) + "MA-L,001B21,\"" + std::string(100000, 'x') +
                                           "\",x\r\n"),
       "oui.csv", "not CSV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("/tmp/velm-registry-");
    write_files(dir.path, c.files);
    std::vector<std::string> said;
    ieee_registry r = ieee_registry::load({dir.path}, said);
    EXPECT_FALSE(r.loaded());
    // Holds for a bad iab.csv too, though three lists were read by then: the tables are built only
    // after all four pass.
    EXPECT_EQ(r.entries(), 0u);
    // Must stop the test on failure, because the checks below index said[0].
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(c.file), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(c.fault), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("makers unknown"), std::string::npos) << said[0];
    // This address has a maker in the intact fixture; unknown, not unlisted, tells that no
    // registry was there to ask.
    EXPECT_EQ(r.lookup("70:B3:D5:F2:F0:01").kind, maker_kind::unknown);
    EXPECT_EQ(r.lookup("02:1B:21:0A:00:01").kind, maker_kind::local);   // needs no registry
  }
}

// Debian's ieee-data as installed: every record parses, and a block of each
// length is where the package's files put it.
TEST(IeeeRegistry, DebiansFilesLoadWhole) {
  if (!std::filesystem::exists("/usr/share/ieee-data/oui.csv")) GTEST_SKIP() << "no ieee-data";
  std::vector<std::string> said;
  ieee_registry r = ieee_registry::load({"/usr/share/ieee-data"}, said);
  // The message is picked with care for an empty said, so a failure here never indexes past its
  // end.
  ASSERT_TRUE(r.loaded()) << (said.empty() ? "" : said[0]);
  EXPECT_EQ(said, std::vector<std::string>{});
  // A floor rather than an exact count, as the lists differ between releases of the package.
  EXPECT_GT(r.entries(), 40000u);
  maker_result a = r.lookup("70:B3:D5:F2:F0:00");
  EXPECT_EQ(a.bits, 36);
  EXPECT_EQ(a.name, "TELEPLATFORMS");
  EXPECT_EQ(r.lookup("F4:BD:9E:00:00:00").name, "Cisco Systems, Inc");
  // Only the kind is checked: a longer block inside 70B3D5 may answer here, or the 24-bit block
  // itself, and both are known.
  EXPECT_EQ(r.lookup("70:B3:D5:00:00:00").kind, maker_kind::known);
}

}  // namespace
