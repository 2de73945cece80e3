/*
 * Checks the report datagram against simpler references: a CRC loop that goes byte by byte, and a
 * builder that puts header, frame and checksum together in plain steps. The checksum tests hold
 * crc32p and the table-driven report_checksum to the loop. The datagram tests hold write_report to
 * the builder and pass its output, along with hand-made bytes, to check_report. The last two tests
 * cover parse_address and read_first_line, the latter through temporary files.
 */
#include "report.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.h"
#include "test_frames.h"

namespace {

using test_frames::bytes;
using test_frames::cat;
using test_frames::dhcp_ipv4;
using test_frames::ethernet;

// A report as the agent builds it: header, frame, and crc32p over both with
// the checksum field zero.
bytes report_of(const bytes& frame, const char* password) {
  // The length goes in before the checksum is computed because the checksum covers the header too.
  // Bytes 4 to 7 stay zero until the last step, just as check_report zeroes them before it
  // computes its own value.
  bytes d = {1, 5, 0, 0, 0, 0, 0, 0};
  setUShort(d.data(), 2, static_cast<int32_t>(frame.size()));
  d = cat(d, frame);
  setULong(d.data(), 4, static_cast<int64_t>(crc32p(d.data(), password, static_cast<uint32_t>(d.size()))));
  return d;
}

// Each option is a code, a length and a body: 53 holds the message type 1 (discover), 55 requests
// the four codes 1, 3, 6 and 15, and 255 ends the list.
const bytes discover_options = {53, 1, 1, 55, 4, 1, 3, 6, 15, 255};

// The keyed checksum the plain way: one table step a byte, each byte XORed
// with the next password character.
uint32_t byte_loop_crc32p(const bytes& data, const std::string& password) {
  // The register starts with all bits set and is returned without a final inversion, so empty
  // input gives 0xFFFFFFFF.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = data[i];
    // The password repeats from its start: with "velm", byte 5 is XORed with character 5 % 4 = 1,
    // the 'e'. An empty password has to skip this step, since a remainder by zero is undefined.
    if (!password.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(password[i % password.size()]));
    crc = crctable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// Bytes that look like nothing in particular, the same on every run.
bytes noise(size_t n, uint32_t seed) {
  bytes d(n);
  for (auto& b : d) {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The top byte is
    // used because the low bits of such a generator repeat after a few steps.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return d;
}

}  // namespace

TEST(FastKeyedChecksum, EqualsTheByteLoopForEveryLengthUpToTheSendBuffer) {
  std::string long_password;
  // The offset stays within 0 to 93, which gives the characters '!' to '~'. None is a zero byte,
  // so c_str() passes on the whole password.
  for (int i = 0; i < 1500; ++i) long_password += static_cast<char>('!' + (i * 37) % 94);
  const std::string passwords[] = {"", "k", "s3cret!", long_password};
  const bytes data = noise(sendbuffer_size, 7);
  for (const std::string& password : passwords) {
    SCOPED_TRACE("password of " + std::to_string(password.size()) + " characters");
    report_key key;
    // The key keeps this pointer and not a copy of the text, so the password has to outlive the
    // key; here the array outside the loop owns it.
    report_key_init(key, password.c_str());
    // Both ends count: length 0 reads the first entry of key.stream, and the full buffer size
    // reads the last, which exists because the table has sendbuffer_size + 1 entries.
    for (size_t len = 0; len <= data.size(); ++len) {
      const bytes d(data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
      const uint32_t want = byte_loop_crc32p(d, password);
      ASSERT_EQ(crc32p(d.data(), password.c_str(), static_cast<uint32_t>(len)), want) << len;
      ASSERT_EQ(report_checksum(key, d), want) << len;
    }
  }
}

TEST(FastKeyedChecksum, PasswordsTakenInTurnNeverMeetAnotherPasswordsKey) {
  // crc32p keeps the key of the last password it was given; a password of
  // its own length, one that only differs at its end, and a text changed in
  // place must each be keyed afresh.
  const bytes d = noise(700, 3);
  // A writable array, so that its text can change while the pointer to it in passwords stays the
  // same.
  char changing[] = "velm-1";
  const char* const passwords[] = {"velm-1", "velm-2", "velm-1", "", "velm", changing};
  for (int round = 0; round < 2; ++round) {
    for (const char* p : passwords) {
      SCOPED_TRACE(p);
      EXPECT_EQ(crc32p(d.data(), p, static_cast<uint32_t>(d.size())), byte_loop_crc32p(d, p));
    }
    // The second round sees "velm-9" at the address that held "velm-1" in the first, so a key
    // remembered by address alone would not be enough to tell them apart.
    changing[5] = '9';
  }
}

TEST(FastKeyedChecksum, LongerDatagramsThanTheKeyTableStillEqualTheByteLoop) {
  // The receiver checks datagrams of any size; past the agent's table the
  // key stream is computed on demand.
  report_key key;
  report_key_init(key, "velm");
  // These lengths lie past the end of key.stream, so report_checksum takes its other branch and
  // asks crc_key_register for the one register it needs, using the password pointer kept in the
  // key.
  for (size_t len : {size_t{1025}, size_t{4096}, size_t{65535}}) {
    SCOPED_TRACE(len);
    const bytes d = noise(len, static_cast<uint32_t>(len));
    EXPECT_EQ(report_checksum(key, d), byte_loop_crc32p(d, "velm"));
    EXPECT_EQ(crc32p(d.data(), "velm", static_cast<uint32_t>(len)), byte_loop_crc32p(d, "velm"));
  }
}

TEST(WriteReport, BuildsTheDatagramTheReceiverAccepts) {
  report_key key;
  report_key_init(key, "s3cret");
  std::array<uint8_t, sendbuffer_size> buf;
  struct Case {
    const char* name;
    bytes frame;
    // How many frame bytes fit behind the header; less than the frame's size only in the last
    // case.
    size_t carried;
  };
  const bytes discover = ethernet(dhcp_ipv4(discover_options));
  const Case cases[] = {
      {"discover", discover, discover.size()},
      {"empty frame", {}, 0},
      {"snapshot length", noise(980, 1), 980},
      {"longer than a send buffer holds", noise(1500, 2), sendbuffer_size - report_header_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buf.fill(0xEE);  // leftovers of an earlier report must not matter
    const size_t n = write_report(buf, c.frame, key);
    ASSERT_EQ(n, c.carried + report_header_size);
    const bytes d(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    // The reference is built from the frame already cut to size, so the length field and the
    // checksum must describe the bytes carried, not the 1500 that were offered.
    const bytes want = report_of(bytes(c.frame.begin(), c.frame.begin() + static_cast<ptrdiff_t>(c.carried)), "s3cret");
    EXPECT_EQ(d, want);
    EXPECT_EQ(check_report(d, "s3cret"), report_status::ok);
  }
}

TEST(CheckReport, AcceptsOnlyAWellFormedHeaderAndTheRightKeyedChecksum) {
  // Checksums computed apart from this code (zlib's CRC-32 of the keyed
  // bytes, without its final inversion): they pin the field's place, its
  // byte order and that it is zero while the checksum is computed.
  const bytes known = {1, 5, 0, 9, 0x91, 0x5B, 0x0C, 0x52, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The same header and frame as above, where bytes 2 and 3 hold the length 9, high byte first.
  // Only the checksum differs, because an empty password leaves the bytes unkeyed.
  const bytes known_unkeyed = {1, 5, 0, 9, 0x48, 0x44, 0xCA, 0xDF, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const bytes frame = ethernet(dhcp_ipv4(discover_options));
  const bytes good = report_of(frame, "s3cret");
  // Takes the datagram by value, so each case changes its own copy and good stays intact for the
  // next.
  auto with = [](bytes d, size_t at, uint8_t value) {
    d[at] = value;
    return d;
  };
  struct Case {
    const char* name;
    bytes datagram;
    const char* password;
    report_status want;
  };
  // check_report tests the header, then the length, then the checksum, and the first failure
  // decides the status. A changed length byte also spoils the checksum, yet the expected answer is
  // bad_length.
  const Case cases[] = {
      {"known datagram", known, "velm", report_status::ok},
      {"known datagram, empty password", known_unkeyed, "", report_status::ok},
      {"known datagram, other password", known, "velM", report_status::bad_checksum},
      {"a DHCP frame", good, "s3cret", report_status::ok},
      {"header only", report_of({}, "s3cret"), "s3cret", report_status::ok},
      {"empty", {}, "s3cret", report_status::bad_header},
      {"shorter than a header", bytes(good.begin(), good.begin() + 7), "s3cret", report_status::bad_header},
      {"first byte not 1", with(good, 0, 2), "s3cret", report_status::bad_header},
      {"second byte not 5", with(good, 1, 4), "s3cret", report_status::bad_header},
      {"length one short", with(good, 3, static_cast<uint8_t>(good[3] - 1)), "s3cret", report_status::bad_length},
      {"length one long", with(good, 3, static_cast<uint8_t>(good[3] + 1)), "s3cret", report_status::bad_length},
      {"length high byte", with(good, 2, static_cast<uint8_t>(good[2] + 1)), "s3cret", report_status::bad_length},
      {"frame byte changed", with(good, 8 + 40, static_cast<uint8_t>(good[8 + 40] ^ 1)), "s3cret", report_status::bad_checksum},
      {"checksum byte changed", with(good, 7, static_cast<uint8_t>(good[7] ^ 0x80)), "s3cret", report_status::bad_checksum},
      {"other password", good, "s3creT", report_status::bad_checksum},
      {"empty password", good, "", report_status::bad_checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four statuses have different texts, so comparing texts tells them apart and lets a
    // failure print words instead of numbers.
    EXPECT_STREQ(status_text(check_report(c.datagram, c.password)), status_text(c.want));
  }
}

TEST(ParseAddress, TakesADottedQuadAndAPortFrom1To65535) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:20001", "127.0.0.1", 20001},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"10.9.8.7:65535", "10.9.8.7", 65535},
      {"127.0.0.2", "127.0.0.2", 4242},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:99999999999", nullptr, 0},
      {":20001", nullptr, 0},
      {"localhost:20001", nullptr, 0},
      {"1.2.3:20001", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_address(c.text, 4242);
    // The same text with a zero byte inside is never taken, whatever stands
    // before it.
    EXPECT_FALSE(parse_address(std::string(c.text) + std::string(1, '\0') + "junk", 4242));
    if (c.host == nullptr) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    EXPECT_STREQ(host, c.host);
    // The port is stored in network byte order, so it is converted before it is compared with the
    // plain number in the table.
    EXPECT_EQ(ntohs(a->sin_port), c.port);
    EXPECT_EQ(a->sin_family, AF_INET);
  }
}

TEST(ReadFirstLine, GivesTheFirstLineWithoutItsEndAndRefusesNone) {
  struct Case {
    const char* name;
    std::string content;       // nullptr-like: no file at all when missing
    bool missing;
    std::optional<std::string> want;
    const char* why = nullptr;  // the reason given, where the case names it
  };
  // The exact wording is part of what is tested, so a change to these messages in read_first_line
  // has to be made here as well.
  const char* const too_long = "its first line is longer than 1024 bytes";
  const char* const zero = "its first line holds a zero byte";
  // The limit of 1024 bytes leaves out the line end, so 1024 characters pass even with CR LF
  // behind them. A CR belongs to the line end only when an LF follows; otherwise it is content and
  // counts, as in the case of 1023 characters and a CR. Strings with a zero byte are given their
  // length, since they would otherwise stop at that byte.
  const Case cases[] = {
      {"LF", "s3cret\nsecond line\n", false, "s3cret"},
      {"CR LF", "s3cret\r\nsecond\r\n", false, "s3cret"},
      {"no line end", "s3cret", false, "s3cret"},
      {"a CR with no LF behind it is kept", "pw\r", false, "pw\r"},
      {"a lone CR inside is kept", "p\rw\n", false, "p\rw"},
      {"a CR alone is a password", "\r", false, "\r"},
      {"longest line ending in a CR, no LF", std::string(1023, 'k') + "\r", false,
       std::string(1023, 'k') + "\r"},
      {"spaces kept", " pass word\t\n", false, " pass word\t"},
      {"empty file", "", false, std::nullopt},
      {"empty first line", "\nsecond\n", false, std::nullopt, "its first line is empty"},
      {"empty first line, CR LF", "\r\nsecond\n", false, std::nullopt},
      {"missing", "", true, std::nullopt},
      {"longest line", std::string(1024, 'k') + "\n", false, std::string(1024, 'k')},
      {"longest line, CR LF", std::string(1024, 'k') + "\r\n", false, std::string(1024, 'k')},
      {"longest line, no line end", std::string(1024, 'k'), false, std::string(1024, 'k')},
      {"one byte too long", std::string(1025, 'k') + "\n", false, std::nullopt, too_long},
      {"one byte too long before a CR", std::string(1025, 'k') + "\r\n", false, std::nullopt, too_long},
      {"a line of a megabyte", std::string(1 << 20, 'k'), false, std::nullopt, too_long},
      {"zero byte inside", std::string("abc\0def\n", 8), false, std::nullopt, zero},
      {"zero byte alone", std::string("\0\n", 2), false, std::nullopt, zero},
      {"zero byte on the second line only", std::string("abc\nd\0f\n", 8), false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkstemp overwrites the six X characters with the name it picked, so the array must be
    // writable and fresh for every case.
    char path[] = "/tmp/velm-line-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    close(fd);
    // Removing the file just created leaves a path at which nothing exists. The later unlink then
    // fails, which does no harm as its result is not used.
    if (c.missing) unlink(path);
    std::string why;
    const auto line = read_first_line(path, why);
    unlink(path);
    EXPECT_EQ(line, c.want);
    // A reason must be given exactly when no line is returned, also in the cases that do not name
    // its wording.
    EXPECT_EQ(why.empty(), c.want.has_value()) << why;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why);
    }
  }
}
