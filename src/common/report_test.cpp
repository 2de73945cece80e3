/*
 * Checks the report code in stages: the keyed CRC, the datagram built and checked with it, address
 * and password-file parsing, and the refusals that come back. The CRC tests hold the fast routes
 * against a byte-at-a-time loop, and report_of then builds datagrams from crc32p for the build and
 * check tests. On the refusal side, hand-made control messages go through parse_refusal, a timed
 * sequence goes through refusal_notice, and a real loopback socket runs a batch from sending to
 * reading its errors. The tests are mostly tables whose cases stand alone, but the notice steps
 * share one log and the socket test must keep its order.
 */
#include "report.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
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
  bytes d = {1, 5, 0, 0, 0, 0, 0, 0};
  // The length counts the frame alone, without the 8 header bytes: a 9-byte frame gives 0, 9 in
  // bytes 2 and 3.
  setUShort(d.data(), 2, static_cast<int32_t>(frame.size()));
  d = cat(d, frame);
  // This must come last, since the sum covers the length field and the frame. Bytes 4 to 7 are
  // still zero while crc32p runs, and only then receive the result.
  setULong(d.data(), 4, static_cast<int64_t>(crc32p(d.data(), password, static_cast<uint32_t>(d.size()))));
  return d;
}

const bytes discover_options = {53, 1, 1, 55, 4, 1, 3, 6, 15, 255};

// The keyed checksum the plain way: one table step a byte, each byte XORed
// with the next password character.
uint32_t byte_loop_crc32p(const bytes& data, const std::string& password) {
  // The register starts at all ones and is returned without a final inversion, so empty data gives
  // 0xFFFFFFFF.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = data[i];
    // The guard keeps an empty password out of the modulo, where its size would be a division by
    // zero. With "velm", byte 5 is XORed with password[5 % 4], the 'e'.
    if (!password.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(password[i % password.size()]));
    crc = crctable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// Bytes that look like nothing in particular, the same on every run.
bytes noise(size_t n, uint32_t seed) {
  bytes d(n);
  for (auto& b : d) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and depends on the
    // seed alone. The top byte is taken because the low bits of such a generator repeat after
    // short periods.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return d;
}

}  // namespace

// Compares both fast routes, crc32p with a password text and report_checksum with a prepared key,
// against the byte loop. Running through each length in turn covers whatever remainder a routine
// that takes several bytes at a time leaves at the end.
TEST(FastKeyedChecksum, EqualsTheByteLoopForEveryLengthUpToTheSendBuffer) {
  std::string long_password;
  // As 37 and 94 share no factor, the characters run through all 94 printable ones from '!' to '~'
  // before repeating. At 1500 characters the password is longer than the data, so its key never
  // starts over, while the 1- and 7-character ones repeat many times.
  for (int i = 0; i < 1500; ++i) long_password += static_cast<char>('!' + (i * 37) % 94);
  const std::string passwords[] = {"", "k", "s3cret!", long_password};
  const bytes data = noise(sendbuffer_size, 7);
  for (const std::string& password : passwords) {
    SCOPED_TRACE("password of " + std::to_string(password.size()) + " characters");
    report_key key;
    report_key_init(key, password.c_str());
    // The bound is inclusive, so both the empty datagram and a completely full send buffer are
    // checked.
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
  // An array rather than a literal, because its text is altered between rounds while the pointer
  // held in passwords stays the same.
  char changing[] = "velm-1";
  const char* const passwords[] = {"velm-1", "velm-2", "velm-1", "", "velm", changing};
  // Going round twice also puts the array's "velm-1" directly before the literal "velm-1": equal
  // text at two addresses, which must give equal sums.
  for (int round = 0; round < 2; ++round) {
    for (const char* p : passwords) {
      SCOPED_TRACE(p);
      EXPECT_EQ(crc32p(d.data(), p, static_cast<uint32_t>(d.size())), byte_loop_crc32p(d, p));
    }
    // Turns "velm-1" into "velm-9" for the second round, so a key remembered by address instead of
    // by text would give the wrong sum. After the second round it merely stores the same character
    // again.
    changing[5] = '9';
  }
}

TEST(FastKeyedChecksum, LongerDatagramsThanTheKeyTableStillEqualTheByteLoop) {
  // The receiver checks datagrams of any size; past the agent's table the
  // key stream is computed on demand.
  report_key key;
  report_key_init(key, "velm");
  // 1025 is the first length past the table. With a 4-character password, 1025 and 65535 bytes end
  // partway through the password and 4096 ends on a whole one, so the key's position is tested at
  // both kinds of end.
  for (size_t len : {size_t{1025}, size_t{4096}, size_t{65535}}) {
    SCOPED_TRACE(len);
    const bytes d = noise(len, static_cast<uint32_t>(len));
    EXPECT_EQ(report_checksum(key, d), byte_loop_crc32p(d, "velm"));
    EXPECT_EQ(crc32p(d.data(), "velm", static_cast<uint32_t>(len)), byte_loop_crc32p(d, "velm"));
  }
}

// Requires write_report to give byte for byte what report_of builds, and check_report to accept
// it. A frame too long for the buffer is cut, not refused.
TEST(WriteReport, BuildsTheDatagramTheReceiverAccepts) {
  report_key key;
  report_key_init(key, "s3cret");
  std::array<uint8_t, sendbuffer_size> buf;
  struct Case {
    const char* name;
    bytes frame;
    size_t carried;
  };
  const bytes discover = ethernet(dhcp_ipv4(discover_options));
  // The 1500-byte frame shows the cut: it carries sendbuffer_size less the header, and the
  // returned size is then exactly sendbuffer_size. The empty frame gives a datagram of 8 bytes.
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
    // The expected datagram is built from the carried part alone, so the length field and checksum
    // must describe the cut frame and not the one passed in.
    const bytes want = report_of(bytes(c.frame.begin(), c.frame.begin() + static_cast<ptrdiff_t>(c.carried)), "s3cret");
    EXPECT_EQ(d, want);
    EXPECT_EQ(check_report(d, "s3cret"), report_status::ok);
  }
}

// Each bad datagram departs from a good one in one respect, and the status wanted shows which
// check comes first: header bytes, then length, then checksum.
TEST(CheckReport, AcceptsOnlyAWellFormedHeaderAndTheRightKeyedChecksum) {
  // Checksums computed apart from this code (zlib's CRC-32 of the keyed
  // bytes, without its final inversion): they pin the field's place, its
  // byte order and that it is zero while the checksum is computed.
  const bytes known = {1, 5, 0, 9, 0x91, 0x5B, 0x0C, 0x52, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The same nine payload bytes with no key applied. The datagram has 17 bytes while its length
  // field says 9.
  const bytes known_unkeyed = {1, 5, 0, 9, 0x48, 0x44, 0xCA, 0xDF, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const bytes frame = ethernet(dhcp_ipv4(discover_options));
  const bytes good = report_of(frame, "s3cret");
  // Takes the datagram by value, so the good one stays intact for the cases that follow. The
  // position must lie inside the datagram.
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
  // A changed length byte spoils the checksum as well, yet bad_length is wanted, so the length
  // must be compared before the checksum. The 7-byte case must be refused on its size, before any
  // field beyond its end is read.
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
    // Comparing the texts makes a failure print words in place of enum numbers. It relies on
    // status_text giving each status a text of its own.
    EXPECT_STREQ(status_text(check_report(c.datagram, c.password)), status_text(c.want));
  }
}

// The check as it was before it read the datagram in place: a copy with the
// checksum field zeroed, then crc32p over the copy.
report_status check_by_copy(const bytes& d, const char* password) {
  // The size test has to stand first: it keeps d[0] and d[1] inside the data, and it keeps the
  // subtraction in the length check from wrapping below zero.
  if (d.size() < report_header_size || d[0] != 1 || d[1] != 5) return report_status::bad_header;
  if (getUShort(d.data(), 2) != static_cast<int32_t>(d.size() - report_header_size))
    return report_status::bad_length;
  bytes zeroed = d;
  // Only the copy is cleared, because the checksum received is still read from d afterwards.
  std::fill_n(zeroed.begin() + 4, 4, uint8_t{0});
  const uint64_t crc = crc32p(zeroed.data(), password, static_cast<uint32_t>(zeroed.size()));
  // A signed 64-bit value holds any 32-bit checksum as a positive number, so sums with the top bit
  // set compare correctly.
  if (getULong(d.data(), 4) != static_cast<int64_t>(crc)) return report_status::bad_checksum;
  return report_status::ok;
}

// Holds check_report to two answers at once, the status written in the table and that of
// check_by_copy, so the two cannot drift together unnoticed. The long datagrams take the check
// past the lengths the key table covers.
TEST(CheckReport, ReadingInPlaceGivesWhatTheCheckOfAZeroedCopyGave) {
  const auto with = [](bytes d, size_t at, uint8_t value) {
    d[at] = value;
    return d;
  };
  // The count must not exceed the datagram's size, as the iterator would pass its end.
  const auto cut = [](const bytes& d, size_t n) { return bytes(d.begin(), d.begin() + n); };
  const bytes frame = ethernet(dhcp_ipv4(discover_options));
  const bytes good = report_of(frame, "s3cret");
  // Past the agent's send buffer and past the key table's 1,024 lengths.
  const bytes long_good = report_of(noise(1500, 7), "s3cret");
  // With its header this makes 65,008 bytes: the frame length still fits the 16-bit field, and the
  // whole stays under the 65,507 bytes a UDP datagram over IPv4 can carry.
  const bytes longest = report_of(noise(65'000, 9), "pw");
  const struct {
    const char* name;
    bytes datagram;
    const char* password;
    report_status want;
  } cases[] = {
      {"good", good, "s3cret", report_status::ok},
      {"good, header only", report_of({}, "s3cret"), "s3cret", report_status::ok},
      {"good, longer than a send buffer", long_good, "s3cret", report_status::ok},
      {"good, near the largest datagram", longest, "pw", report_status::ok},
      {"good, no password", report_of(frame, ""), "", report_status::ok},
      {"wrong password", good, "s3creT", report_status::bad_checksum},
      {"wrong password, long", long_good, "s3cre", report_status::bad_checksum},
      {"checksum field off by a bit", with(good, 4, static_cast<uint8_t>(good[4] ^ 1)), "s3cret",
       report_status::bad_checksum},
      {"cut short", cut(good, good.size() - 1), "s3cret", report_status::bad_length},
      {"cut in the header", cut(good, 6), "s3cret", report_status::bad_header},
      {"length one long", with(good, 3, static_cast<uint8_t>(good[3] + 1)), "s3cret",
       report_status::bad_length},
      {"length of a longer datagram", cat(good, {0}), "s3cret", report_status::bad_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the first call, so that a check which zeroed the checksum field in the caller's
    // buffer, even for a moment without restoring it, shows up in the last comparison.
    const bytes before = c.datagram;
    EXPECT_STREQ(status_text(check_report(c.datagram, c.password)), status_text(c.want));
    EXPECT_STREQ(status_text(check_report(c.datagram, c.password)),
                 status_text(check_by_copy(c.datagram, c.password)));
    EXPECT_EQ(c.datagram, before);  // read, not written
  }
  // Every frame length up to the send buffer, good and with a flipped bit.
  for (size_t n = 0; n + report_header_size <= sendbuffer_size; n += 7) {
    SCOPED_TRACE(n);
    // Seeding by the length gives each size different content. At n = 0 the frame is empty and the
    // report is the header alone.
    const bytes d = report_of(noise(n, static_cast<uint32_t>(n)), "pw");
    EXPECT_EQ(check_report(d, "pw"), report_status::ok);
    // The last byte belongs to the frame, except at n = 0, where it is the checksum's own last
    // byte. Either way the header and length stay right, so only the checksum can fail.
    const bytes bad = with(d, d.size() - 1, static_cast<uint8_t>(d.back() ^ 0x10));
    EXPECT_EQ(check_report(bad, "pw"), report_status::bad_checksum);
    EXPECT_EQ(check_report(bad, "pw"), check_by_copy(bad, "pw"));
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
    // For a refused text there is no address to look into, so the case ends here.
    if (c.host == nullptr) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    char host[INET_ADDRSTRLEN] = {};
    // The address is turned back into text, so the comparison does not depend on the byte order in
    // which sin_addr is stored. The port is likewise in network order and needs ntohs.
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(ntohs(a->sin_port), c.port);
    EXPECT_EQ(a->sin_family, AF_INET);
  }
}

// The limit of 1024 bytes applies to the line without its end, so 1024 characters followed by CR
// LF are taken although 1026 bytes were read. A CR counts as part of the end only when an LF
// follows it; otherwise it is content and counts towards the limit.
TEST(ReadFirstLine, GivesTheFirstLineWithoutItsEndAndRefusesNone) {
  struct Case {
    const char* name;
    std::string content;       // nullptr-like: no file at all when missing
    bool missing;
    std::optional<std::string> want;
    // The default lets a case leave the reason out; then only its presence or absence is checked.
    const char* why = nullptr;  // the reason given, where the case names it
  };
  const char* const too_long = "its first line is longer than 1024 bytes";
  const char* const zero = "its first line holds a zero byte";
  // Texts with a zero byte pass their size explicitly, such as 8 for "abc", the zero, "def" and
  // LF, because a plain literal would end at the zero. A zero byte matters only on the first line.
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
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and declaring
    // it inside the loop gives each case a fresh template.
    char path[] = "/tmp/velm-line-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    close(fd);
    // Removing a file just created leaves a well-formed path with nothing behind it.
    if (c.missing) unlink(path);
    std::string why;
    const auto line = read_first_line(path, why);
    // Cleans up before the expectations run. For the missing case the file is already gone and the
    // failed call is ignored.
    unlink(path);
    EXPECT_EQ(line, c.want);
    // The reason must be filled in exactly when no line is returned: a refusal always explains
    // itself, and success leaves the text empty.
    EXPECT_EQ(why.empty(), c.want.has_value()) << why;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why);
    }
  }
}

namespace {

// One control message as the kernel lays it out in msg_control.
struct control_message {
  // The data is the payload alone; error_message adds the header and the alignment padding.
  int level;
  int type;
  bytes data;
};

// A message read from an error queue with these control messages.
struct error_message {
  // Owns the memory that h.msg_control points to, so it must live as long as h is used and must
  // not be resized once the constructor has run.
  std::vector<uint8_t> control;
  msghdr h{};
  // Works in two passes: the first adds up the space so that the buffer never moves, the second
  // writes the messages into it one behind another.
  explicit error_message(const std::vector<control_message>& cms) {
    size_t space = 0;
    // CMSG_SPACE includes the padding up to the next header, whereas the cmsg_len written below
    // uses CMSG_LEN, which leaves it out.
    for (const auto& c : cms) space += CMSG_SPACE(c.data.size());
    // The zeros matter because CMSG_NXTHDR may look at the following header before it has been
    // filled in.
    control.assign(space, 0);
    // With no messages the pointer is null and the length 0, so CMSG_FIRSTHDR gives null and the
    // loop below does not run.
    h.msg_control = control.empty() ? nullptr : control.data();
    h.msg_controllen = space;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    for (const auto& m : cms) {
      c->cmsg_level = m.level;
      c->cmsg_type = m.type;
      c->cmsg_len = CMSG_LEN(m.data.size());
      std::copy(m.data.begin(), m.data.end(), CMSG_DATA(c));
      // The step is worked out from the cmsg_len just stored, so that field must be set first.
      // After the last message this gives null, and the loop ends with it.
      c = CMSG_NXTHDR(&h, c);
    }
  }
};

template <typename T>
bytes bytes_of(const T& v) {
  // Copies the object's memory as it stands, in host byte order and with any padding, which is how
  // the kernel hands such structures over. It suits plain structures only, not types that own
  // memory.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return bytes(p, p + sizeof v);
}

// The IP_RECVERR data: the extended error, then whoever sent it (an
// address of family AF_UNSPEC when the kernel does not know).
bytes extended_error(uint8_t origin, uint8_t type, uint8_t code, const char* from,
                     bool with_offender = true) {
  sock_extended_err ee{};
  ee.ee_errno = ECONNREFUSED;
  ee.ee_origin = origin;
  ee.ee_type = type;
  ee.ee_code = code;
  bytes d = bytes_of(ee);
  // Stops after the extended error, for the case where no room for a sender's address follows it.
  if (!with_offender) return d;
  // Zeroed, so its family is AF_UNSPEC unless a sender is given.
  sockaddr_in who{};
  if (from != nullptr) {
    who.sin_family = AF_INET;
    inet_pton(AF_INET, from, &who.sin_addr);
  }
  return cat(d, bytes_of(who));
}

std::string address(in_addr a) {
  char s[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, s, sizeof s);
  return s;
}

// Takes the port in host order. The result of inet_pton is not looked at, so the text must be a
// valid dotted quad.
sockaddr_in ipv4(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

}  // namespace

// Only ICMP errors carried by IP_RECVERR count. Errors of the local stack, IPv6 errors, an echo
// reply and data one byte shorter than the extended error all give no refusal.
TEST(ParseRefusal, ReadsEachIcmpErrorAndNothingElse) {
  constexpr uint8_t icmp = SO_EE_ORIGIN_ICMP;
  // Its payload is filled with ones, so reading it as an error would not pass for an empty record.
  // It stands once before a real error, which must still be found, and once alone.
  const control_message timestamp{SOL_SOCKET, SO_TIMESTAMP, bytes(sizeof(timeval), 1)};
  struct Case {
    const char* name;
    std::vector<control_message> control;
    // When false, parse_refusal must return nothing, and the fields after this one are only
    // fillers.
    bool counted;
    uint8_t type, code;
    const char* from;  // "0.0.0.0" when the message does not say
    const char* reason;
  };
  const Case cases[] = {
      {"port unreachable from the server",
       {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 3, "192.0.2.10")}}, true, 3, 3,
       "192.0.2.10", "port unreachable"},
      {"host unreachable from a router",
       {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 1, "198.51.100.1")}}, true, 3, 1,
       "198.51.100.1", "host unreachable"},
      {"network unreachable", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 0, "198.51.100.1")}},
       true, 3, 0, "198.51.100.1", "network unreachable"},
      {"a firewall's reject", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 13, "192.0.2.1")}},
       true, 3, 13, "192.0.2.1", "communication administratively prohibited"},
      {"host prohibited", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 10, "192.0.2.1")}}, true,
       3, 10, "192.0.2.1", "host administratively prohibited"},
      {"fragmentation needed", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 4, "192.0.2.1")}},
       true, 3, 4, "192.0.2.1", "fragmentation needed"},
      {"a code without a name", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 99, "192.0.2.1")}},
       true, 3, 99, "192.0.2.1", "ICMP type 3 code 99"},
      {"time to live exceeded", {{SOL_IP, IP_RECVERR, extended_error(icmp, 11, 0, "203.0.113.7")}},
       true, 11, 0, "203.0.113.7", "time to live exceeded in transit"},
      {"parameter problem", {{SOL_IP, IP_RECVERR, extended_error(icmp, 12, 0, "203.0.113.7")}},
       true, 12, 0, "203.0.113.7", "parameter problem"},
      {"sender unknown to the kernel", {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 3, nullptr)}},
       true, 3, 3, "0.0.0.0", "port unreachable"},
      {"no sender behind the error",
       {{SOL_IP, IP_RECVERR, extended_error(icmp, 3, 3, "192.0.2.10", false)}}, true, 3, 3,
       "0.0.0.0", "port unreachable"},
      {"behind another control message",
       {timestamp, {SOL_IP, IP_RECVERR, extended_error(icmp, 3, 3, "192.0.2.10")}}, true, 3, 3,
       "192.0.2.10", "port unreachable"},
      {"the local stack's own error",
       {{SOL_IP, IP_RECVERR, extended_error(SO_EE_ORIGIN_LOCAL, 0, 0, nullptr)}}, false, 0, 0, "", ""},
      {"an ICMP message that is no error (echo reply)",
       {{SOL_IP, IP_RECVERR, extended_error(icmp, 0, 0, "192.0.2.10")}}, false, 0, 0, "", ""},
      {"an IPv6 error", {{SOL_IPV6, IPV6_RECVERR, extended_error(SO_EE_ORIGIN_ICMP6, 1, 4, nullptr)}},
       false, 0, 0, "", ""},
      {"cut short", {{SOL_IP, IP_RECVERR, bytes(sizeof(sock_extended_err) - 1, 0)}}, false, 0, 0,
       "", ""},
      {"another control message alone", {timestamp}, false, 0, 0, "", ""},
      {"no control data", {}, false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const error_message m(c.control);
    const auto r = parse_refusal(m.h);
    ASSERT_EQ(r.has_value(), c.counted);
    // Reached with no value only where the case wants none; the fields must not be read then.
    if (!r) continue;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(address(r->from), c.from);
    EXPECT_EQ(refusal_reason(r->type, r->code), c.reason);
  }
}

// Feeds one log a sequence of turns, each with a time, the number of refusals just read and the
// last of them, and compares the line returned; an empty text means nothing is said.
TEST(RefusalNotice, SaysTheFirstAtOnceThenAtMostOnceAMinuteWithTheCount) {
  const sockaddr_in server = ipv4("192.0.2.10", 20001);
  const report_refusal port{3, 3, ipv4("192.0.2.10", 0).sin_addr};
  const report_refusal prohibited{3, 13, ipv4("192.0.2.1", 0).sin_addr};
  // A sender address of zero means unknown, and the notice then leaves out its "(from ...)" part.
  const report_refusal anonymous{3, 1, in_addr{0}};
  // What the loop hands over on a turn that read nothing from the queue.
  const report_refusal none{};
  // Times are in nanoseconds, so this is one second.
  constexpr int64_t s = 1'000'000'000;
  struct Step {
    int64_t at;
    uint64_t n;
    report_refusal last;
    const char* said;
  };
  // The line at 10 s starts the minute. The 40 and 2 refusals at 11 s and 69 s are held back, and
  // at 70 s, exactly 60 s later, 3 more bring the count to 40 + 2 + 3 = 45. At 200 s the minute is
  // long over, but nothing has been counted since, so nothing is said.
  const Step steps[] = {
      {5 * s, 0, port, ""},
      {10 * s, 1, port,
       "reports to 192.0.2.10:20001 are refused: port unreachable (from 192.0.2.10)"},
      {11 * s, 40, port, ""},
      {69 * s, 2, port, ""},
      {70 * s, 3, prohibited,
       "reports to 192.0.2.10:20001 are refused: communication administratively prohibited "
       "(from 192.0.2.1), 45 since the last line"},
      {200 * s, 0, none, ""},
      {3600 * s, 1, anonymous,
       "reports to 192.0.2.10:20001 are refused: host unreachable, 1 since the last line"},
      // Refusals counted within the minute, then a turn past it that read
      // none: the line names the last refusal read, not the empty record.
      {3610 * s, 5, port, ""},
      {3700 * s, 0, none,
       "reports to 192.0.2.10:20001 are refused: port unreachable (from 192.0.2.10), "
       "5 since the last line"},
  };
  // Declared outside the loop because it carries the last line's time, the count held back and the
  // last refusal from step to step; the steps only make sense in this order.
  refusal_log log;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at / s);
    EXPECT_EQ(refusal_notice(log, step.n, step.last, server, step.at), step.said);
  }
}

// Runs the whole path on a real socket: queue, flush, let the kernel answer with ICMP errors, then
// read them back and count them.
TEST(ReportErrors, RefusalsOfAClosedLoopbackPortAreCountedAndNoReportIsLost) {
  // A port of 127.0.0.1 that was just free: nothing listens there.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the kernel choose a free port at bind; getsockname then writes that port into the
  // same variable, which becomes the batch's destination.
  sockaddr_in to = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof to;
  ASSERT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&to), &len), 0);
  close(probe);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto b = std::make_unique<report_batch>();
  report_batch_init(*b, fd, to, "pw");
  // Reports of three lengths, so three messages: over loopback a GSO run
  // arrives in one piece and draws one ICMP error for all its reports.
  // The first batch's refusals come back as an error on the socket; they
  // are left there, so the second batch meets one pending.
  for (int i = 0; i < 3; ++i) report_queue(*b, bytes(100 + i, static_cast<uint8_t>(i)));
  report_flush(*b);
  // No events are asked for, since poll reports POLLERR regardless. Waiting for it makes sure an
  // error is pending before the second batch is sent.
  pollfd p{fd, 0, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(p.revents, POLLERR);
  for (int i = 0; i < 3; ++i) report_queue(*b, bytes(100 + i, static_cast<uint8_t>(i)));
  report_flush(*b);
  report_refusal last{};
  uint64_t read = 0;
  // ICMP errors may arrive over several turns, so this gathers them until all six are in, giving
  // up after 100 waits of 20 ms, about two seconds. A wait that times out returns 0 and is no
  // failure.
  for (int wait = 0; wait < 100 && read < 6; ++wait) {
    ASSERT_GE(poll(&p, 1, 20), 0);
    read += report_read_errors(*b, last);
  }
  close(fd);
  // Sent and refused both reach 6, as they count different things: the first what the system
  // accepted, the second the ICMP errors that came back. Unsent stays 0 because a send that fails
  // on the pending error is repeated.
  EXPECT_EQ(b->sent, 6u);
  EXPECT_EQ(b->unsent, 0u);
  EXPECT_EQ(b->refused, 6u);
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(last.type, 3);
  EXPECT_EQ(last.code, 3);
  // Over loopback the refusing host is the machine itself, so the sender named is the destination
  // address.
  EXPECT_EQ(address(last.from), "127.0.0.1");
}
