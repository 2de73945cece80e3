/*
 * Feeds hand-built frames to the capture handler and to the functions around it and compares the
 * results exactly. Small builders nest payload, IP and link header into a frame; the fixture hands
 * it to ds_pcap_callback, which prints a line and queues a report, and a flush sends that report
 * over loopback UDP to a socket the test reads. Tests of saved captures write the frames to a
 * temporary file first, so that the filter runs too. Many tests are tables run in order against
 * one agent record, so counters and unread datagrams carry over, and a row must read what it
 * caused before the next one starts. Other tests call the locating, option walking, rounding,
 * pacing and text functions directly, without a socket.
 */
#include "dhcp-pcap.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib.h"
#include "report.h"
#include "servers.h"
#include "test_frames.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes a by value and returns the longer copy, so shared constants such as msg_type stay
// unchanged and calls can be nested to build a frame from front to back.
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The builders use this address twice: as the client address inside the BOOTP message and as the
// sender's address in the Ethernet and cooked headers. A DHCPv6 test that falls back to the
// frame's source therefore expects the same bytes. chaddr_text and giaddr_text spell these two
// constants out, so a change here needs the same change there.
const bytes chaddr = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
const bytes giaddr = {10, 1, 2, 254};
const char* const chaddr_text = "02:00:5E:10:A0:FF";
const char* const giaddr_text = "10.1.2.254";

// A BOOTREQUEST with giaddr and chaddr filled in, the magic cookie (unless
// left out) and the given option bytes.
bytes bootp(const bytes& options, bool cookie = true) {
  // The fixed part of a BOOTP message is 236 bytes, with giaddr at 24 and chaddr at 28. The cookie
  // takes the next four, so options begin at 240; with cookie false they begin at 236, where the
  // cookie would be.
  bytes m(236, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = 6;
  std::copy(giaddr.begin(), giaddr.end(), m.begin() + 24);
  std::copy(chaddr.begin(), chaddr.end(), m.begin() + 28);
  if (cookie) m = cat(m, {99, 130, 83, 99});
  return cat(m, options);
}

// The defaults describe a header the decoder accepts: 5 words of 4 bytes, no fragment, protocol 17
// (UDP). A test names just the field it wants to differ, for example {.ihl_words = 8} for a
// 32-byte header with 12 bytes of options.
struct ip_shape {
  int ihl_words = 5;
  uint16_t frag = 0;     // flags and fragment offset
  uint8_t proto = 17;
};

// IPv4 and UDP (68 -> 67) around a payload.
bytes udp_ipv4(const bytes& payload, ip_shape s = {}) {
  // ihl_words has to be at least 5: the writes below reach byte 19 of the header, and a smaller
  // vector would not hold them. The test for an IHL below 5 therefore builds a normal frame and
  // changes its first IP byte afterwards.
  const size_t ihl = static_cast<size_t>(s.ihl_words) * 4;
  const size_t total = ihl + 8 + payload.size();
  // The whole header starts as ones, but the lines below overwrite the first 20 bytes completely,
  // so the value 1 survives just in the option words.
  bytes ip(ihl, 1);  // option words of NOPs
  ip[0] = static_cast<uint8_t>(0x40 | s.ihl_words);
  ip[1] = 0;
  // The total length covers header, UDP and payload and has to be right: the decoder ends the
  // message where the datagram ends, so bytes a test appends to the finished frame count as link
  // padding and not as options.
  setUShort(ip.data(), 2, static_cast<int32_t>(total));
  setUShort(ip.data(), 4, 0x1234);
  setUShort(ip.data(), 6, s.frag);
  ip[8] = 64;
  ip[9] = s.proto;
  // The header checksum is zero here and the UDP checksum stays zero below. The tests expect such
  // frames to be decoded and forwarded all the same.
  setUShort(ip.data(), 10, 0);
  setULong(ip.data(), 12, 0);           // 0.0.0.0
  setULong(ip.data(), 16, 0xFFFFFFFF);  // 255.255.255.255
  bytes udp(8, 0);
  setUShort(udp.data(), 0, 68);
  setUShort(udp.data(), 2, 67);
  setUShort(udp.data(), 4, static_cast<int32_t>(8 + payload.size()));
  return cat(cat(ip, udp), payload);
}

// The source address is chaddr and the destination is broadcast. A tag's TPID stands where the
// EtherType would be, followed by the TCI 0x0064 (VLAN 100), and type comes after the last tag.
// With tags {0x88A8, 0x8100} the bytes after the addresses are 88 A8 00 64 81 00 00 64 08 00.
bytes ethernet(const bytes& ip, const std::vector<uint16_t>& tags = {}, uint16_t type = 0x0800) {
  bytes f(6, 0xFF);
  f = cat(f, chaddr);
  for (uint16_t tpid : tags) f = cat(f, {uint8_t(tpid >> 8), uint8_t(tpid), 0x00, 0x64});
  f = cat(f, {uint8_t(type >> 8), uint8_t(type)});
  return cat(f, ip);
}

// Linux cooked capture, version 1 (16-byte header) and 2 (20-byte header).
bytes sll(const bytes& ip) {
  // 6 bytes of packet type, hardware type and address length, then an 8-byte address field of
  // which chaddr fills 6, then the protocol, 0x0800 for IPv4: 16 bytes in all.
  bytes h = {0, 4, 0, 1, 0, 6};
  h = cat(h, chaddr);
  h = cat(h, {0, 0, 0x08, 0x00});
  return cat(h, ip);
}
bytes sll2(const bytes& ip) {
  // Version 2 puts the protocol first instead of last. The 12 bytes here, 6 of address and 2 of
  // padding make the 20-byte header.
  bytes h = {0x08, 0x00, 0, 0, 0, 0, 0, 3, 0, 1, 4, 6};
  h = cat(h, chaddr);
  h = cat(h, {0, 0});
  return cat(h, ip);
}

// Rows are indexes into dlt, not link type numbers. The table's last row is the entry for unknown
// link types, so the index is derived from the table's size and follows when rows are added in
// front of it.
const auto unknown_row = static_cast<uint8_t>(std::size(dlt) - 1);
// 105 and 127 are libpcap's numbers for bare 802.11 and for 802.11 behind a radiotap header;
// dlt_row turns them into the rows that link_type_idx holds.
const uint8_t wlan_row = dlt_row(105);
const uint8_t radiotap_row = dlt_row(127);

using test_frames::radiotap;
using test_frames::wlan;

// Frame control bytes of 802.11 frames to the access point (To DS): plain
// and QoS data, each also with the order bit, and between access points.
constexpr uint8_t fc_data = 0x08, fc_qos = 0x88, to_ds = 0x01, order = 0x80, wds = 0x03;

// Options are code, length, body: 53 is the message type, and 55 in prl6 is the parameter request
// list with its six codes. The code 255 in end stands alone, without a length byte.
const bytes msg_type = {53, 1, 1};  // DHCPDISCOVER
const bytes prl6 = {55, 6, 1, 3, 6, 15, 119, 252};
const bytes end = {255};

// The ordinary DHCPv4 request of these tests: options behind the cookie in an unfragmented
// 20-byte-header datagram. It has no link header yet, so it also serves directly as a raw IP
// frame.
bytes dhcp(const bytes& options) { return udp_ipv4(bootp(options)); }

// One agent record with a real UDP socket that sends to a receiver on
// 127.0.0.1, as the agent's main sets it up.
class Handler : public ::testing::Test {
 protected:
  // The order matters: the receiver is bound first, its address goes into servaddr, and the report
  // batch is set up last because it is given the socket, the destination and the password.
  void SetUp() override {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still zero, so the kernel picks a free one, and getsockname below reads it
    // back into a. Test processes running side by side then do not compete for a fixed port.
    ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    // Room for a few batches of reports that the test reads only later.
    const int room = 1 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ac_.servaddr = a;
    ac_.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(ac_.sockfd, 0);
    ac_.password = "s3cret";
    // Row 1 is Ethernet, as the LinkTypes test pins down. Tests of other link types overwrite it
    // before they hand over a frame.
    ac_.link_type_idx = 1;
    reports_ = std::make_unique<report_batch>();
    report_batch_init(*reports_, ac_.sockfd, ac_.servaddr, ac_.password);
    // ac_ holds a plain pointer into the batch that reports_ owns, and sendbuffer points at the
    // first slot of its ring. reports_ must therefore stay alive as long as ac_ is handed to the
    // agent's functions.
    ac_.reports = reports_.get();
    ac_.sendbuffer = reports_->ring[0].data();
  }
  // Closing the receiver also discards datagrams a test left unread. The next test starts with a
  // new fixture object and sockets of its own.
  void TearDown() override {
    close(rx_);
    close(ac_.sockfd);
  }

  // Hands the frame to the handler with caplen bytes captured (all by default)
  // and returns what it wrote to standard output. Unless told otherwise, the
  // pass over the capture then ends, which sends what it queued.
  std::string handle(const bytes& frame, size_t caplen = SIZE_MAX, bool end_of_pass = true) {
    // The header is zeroed, so the capture time is the epoch. A test that needs a certain time
    // fills in its own pcap_pkthdr instead of calling this helper.
    pcap_pkthdr hdr{};
    // The default SIZE_MAX is cut down to the frame's size, which means fully captured. len keeps
    // the full size in any case, so a smaller caplen looks like a frame shortened by the snapshot
    // length.
    hdr.caplen = static_cast<bpf_u_int32>(std::min(caplen, frame.size()));
    hdr.len = static_cast<bpf_u_int32>(frame.size());
    ::testing::internal::CaptureStdout();
    ds_pcap_callback(reinterpret_cast<u_char*>(&ac_), &hdr, frame.data());
    // The callback queues its report without sending it, unless the batch fills. Without this
    // flush received() would find nothing after a single frame. Tests that pass end_of_pass as
    // false have to flush themselves.
    if (end_of_pass) report_flush(*ac_.reports);
    return ::testing::internal::GetCapturedStdout();
  }

  // The next datagram that reached the receiver, or nothing.
  std::optional<bytes> received() {
    bytes buf(2048);
    // With MSG_DONTWAIT an empty socket gives nothing at once instead of blocking, which the tests
    // of frames that must not be forwarded depend on. The 2048-byte buffer is larger than the
    // longest report these tests expect, so a datagram is not cut.
    const ssize_t n = recv(rx_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Checks one report datagram byte for byte against the frame it carries.
  void expect_report(const bytes& d, const bytes& frame, size_t framelen) {
    // A report is an 8-byte header (1, 5, two bytes of frame length, four of checksum) and then
    // the frame. framelen may be below frame.size() for a cut frame but must not exceed it,
    // because the last comparison reads framelen bytes from frame. The size is asserted first so
    // that the header bytes exist before they are read.
    ASSERT_EQ(d.size(), framelen + 8);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 5);
    EXPECT_EQ(getUShort(d.data(), 2), static_cast<int32_t>(framelen));
    // The checksum is computed over the whole datagram with its own four bytes set to zero,
    // together with the password. The copy is needed because d itself must keep the received value
    // for the comparison.
    bytes zeroed = d;
    std::memset(zeroed.data() + 4, 0, 4);
    EXPECT_EQ(getULong(d.data(), 4),
              static_cast<int64_t>(crc32p(zeroed.data(), ac_.password,
                                          static_cast<uint32_t>(zeroed.size()))));
    EXPECT_TRUE(std::equal(d.begin() + 8, d.end(), frame.begin()));
  }

  // Value-initialised for each test, since googletest builds a new fixture object every time;
  // counters such as frame_count begin at zero and grow over the rows of one test.
  agent_config ac_{};
  std::unique_ptr<report_batch> reports_;
  int rx_ = -1;
};

// The text of a fingerprint line after its time stamp.
std::string line_tail(const std::string& source, const std::string& relay, const std::string& fp) {
  return ": source address: " + source + ", relay address: " + relay + ", raw: " + fp + "\n";
}

// Only the shape of the stamp is checked here, since the digits depend on time and time zone.
// "DD-MM-YYYY HH:MM:SS.mmm" has 23 characters, so the rest of the line begins at index 23 and must
// match exactly. The size is asserted first because substr throws when it starts past the end.
void expect_line(const std::string& out, const std::string& tail) {
  static const std::regex stamp(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3})");
  ASSERT_GE(out.size(), 23u) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, 23), stamp)) << out;
  EXPECT_EQ(out.substr(23), tail);
}

TEST_F(Handler, ForwardsFramesWhoseWalkEndsOnTheParameterRequestList) {
  // Option 55 with 60 codes, 191 to 250, and beside it the text the agent should print for them.
  // The last code stays below 255. The case table keeps a pointer into sixty_text, so the string
  // must not change after the loop.
  bytes sixty = {55, 60};
  std::string sixty_text;
  for (int i = 1; i <= 60; ++i) {
    sixty.push_back(static_cast<uint8_t>(i + 190));
    sixty_text += (i > 1 ? ", " : "") + std::to_string(i + 190);
  }
  const bytes pads = {0, 0, 0};
  struct Case {
    const char* name;
    bytes frame;
    uint8_t link_row;
    bool sent;
    const char* fingerprint;
  };
  // A frame is sent when the walk's last option is the request list. {55, 0} at the very end of
  // the message counts, while the same empty list followed by a message type does not. A 55
  // without its length byte, or a later option of claimed length 40 with 4 bytes left, also means
  // no report. A zero code ends the printed text, so {55, 3, 1, 0, 3} shows "1", but the frame
  // still goes out.
  const Case cases[] = {
      {"ethernet", ethernet(dhcp(cat(cat(msg_type, prl6), end))), 1, true, "1, 3, 6, 15, 119, 252"},
      {"802.1Q tag", ethernet(dhcp(cat(msg_type, prl6)), {0x8100}), 1, true, "1, 3, 6, 15, 119, 252"},
      {"802.1ad and 802.1Q tags", ethernet(dhcp(prl6), {0x88A8, 0x8100}), 1, true,
       "1, 3, 6, 15, 119, 252"},
      {"cooked v1", sll(dhcp(cat(msg_type, prl6))), 6, true, "1, 3, 6, 15, 119, 252"},
      {"cooked v2", sll2(dhcp(cat(msg_type, prl6))), 7, true, "1, 3, 6, 15, 119, 252"},
      {"raw IPv4 (228)", dhcp(cat(msg_type, prl6)), 8, true, "1, 3, 6, 15, 119, 252"},
      {"OpenBSD loopback (108)", cat({0, 0, 0, 2}, dhcp(cat(msg_type, prl6))), 9, true,
       "1, 3, 6, 15, 119, 252"},
      {"IPv4 options", ethernet(udp_ipv4(bootp(cat(msg_type, prl6)), {.ihl_words = 8})), 1, true,
       "1, 3, 6, 15, 119, 252"},
      {"pad options", ethernet(dhcp(cat(cat(pads, msg_type), cat(pads, prl6)))), 1, true,
       "1, 3, 6, 15, 119, 252"},
      {"zero code in list", ethernet(dhcp({55, 3, 1, 0, 3})), 1, true, "1"},
      {"first code zero", ethernet(dhcp({55, 2, 0, 3})), 1, true, ""},
      {"sixty codes", ethernet(dhcp(cat(sixty, end))), 1, true, sixty_text.c_str()},
      {"list as the last bytes", ethernet(dhcp(cat(msg_type, {55, 2, 1, 3}))), 1, true, "1, 3"},
      {"empty list last", ethernet(dhcp(cat(msg_type, {55, 0}))), 1, true, ""},
      {"empty list then more", ethernet(dhcp(cat({55, 0}, cat(msg_type, end)))), 1, false, ""},
      {"end before list", ethernet(dhcp(cat(cat(msg_type, end), prl6))), 1, false, ""},
      {"no options", ethernet(dhcp({})), 1, false, ""},
      {"length byte missing", ethernet(dhcp(cat(msg_type, {55}))), 1, false, ""},
      {"body past the end", ethernet(dhcp({55, 0, 12, 40, 'h', 'o', 's', 't'})), 1, false, ""},
      {"unlisted link type", ethernet(dhcp(prl6)), unknown_row, false, ""},
      {"802.11 QoS data", wlan(dhcp(cat(msg_type, prl6)), fc_qos), wlan_row, true,
       "1, 3, 6, 15, 119, 252"},
      {"radiotap, QoS data with HT Control", radiotap(wlan(dhcp(prl6), fc_qos, to_ds | order), 60),
       radiotap_row, true, "1, 3, 6, 15, 119, 252"},
      {"radiotap, four addresses", radiotap(wlan(dhcp(prl6), fc_qos, wds), 26), radiotap_row, true,
       "1, 3, 6, 15, 119, 252"},
  };
  uint64_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ac_.link_type_idx = c.link_row;
    ac_.is_verbose = 1;
    const std::string out = handle(c.frame);
    EXPECT_EQ(ac_.frame_count, ++count);
    // Without a known link type nothing can be located, and the line shows zero addresses. In the
    // other rows the BOOTP message is found whether or not the frame is forwarded, so the real
    // addresses are expected even where sent is false.
    const bool located = c.link_row != unknown_row;
    expect_line(out, line_tail(located ? chaddr_text : "00:00:00:00:00:00",
                               located ? giaddr_text : "0.0.0.0", c.fingerprint));
    const auto d = received();
    // Asserted rather than expected: a surplus or absent datagram would shift what the following
    // rows read, so the test ends at the first row that disagrees.
    ASSERT_EQ(d.has_value(), c.sent);
    if (d) expect_report(*d, c.frame, c.frame.size());
  }
}

TEST_F(Handler, SavedCaptureTimesTheCalendarCannotPrintShowThePlaceholder) {
  // A pcapng file with whole-second stamps can carry any 64-bit time.
  struct Case {
    const char* name;
    timeval ts;
    const char* want;
  };
  constexpr time_t far = std::numeric_limits<time_t>::max();
  constexpr time_t early = std::numeric_limits<time_t>::min();
  // With whole seconds fixed at the end of year 9999, 999400 microseconds round to 999 ms and
  // stay, while 999600 round to 1000 ms and carry into year 10000, which has no four-digit form.
  // The rows with the largest and smallest time_t would overflow if the carry or borrow were
  // simply added, so they too must end at the placeholder.
  const Case cases[] = {
      {"the epoch", {0, 0}, "01-01-1970 00:00:00.000"},
      {"the last second of year 9999", {253402300799, 999400}, "31-12-9999 23:59:59.999"},
      {"carried into year 10000", {253402300799, 999600}, unprintable_time},
      {"the first second of year 0", {-62167219200, 0}, "01-01-0000 00:00:00.000"},
      {"year -1", {-62167219201, 0}, unprintable_time},
      {"a year of eleven characters", {-63479616000000000, 0}, unprintable_time},
      {"a year no int holds", {far / 2, 0}, unprintable_time},
      {"the largest time, carried", {far, 999999}, unprintable_time},
      {"the smallest time, borrowed", {early, -1}, unprintable_time},
      {"microseconds far out of range", {early, -2147483647}, unprintable_time},
  };
  const char* const old_tz = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer hold the old value once
  // setenv has changed TZ. old_tz itself is later used only to tell a set variable from an unset
  // one.
  const std::string saved_tz = old_tz ? old_tz : "";
  // The expected texts are in UTC, but time_text prints local time. tzset makes the C library take
  // the new zone over before the first conversion.
  setenv("TZ", "UTC0", 1);
  tzset();
  // As for a saved capture, the line is then stamped with the time in the packet header, which is
  // what the rows vary.
  ac_.is_offline = 1;
  ac_.is_verbose = 1;
  const bytes frame = ethernet(dhcp(cat(msg_type, prl6)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pcap_pkthdr hdr{};
    hdr.ts = c.ts;
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
    ::testing::internal::CaptureStdout();
    ds_pcap_callback(reinterpret_cast<u_char*>(&ac_), &hdr, frame.data());
    report_flush(*ac_.reports);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.want + line_tail(chaddr_text, giaddr_text, "1, 3, 6, 15, 119, 252"));
    EXPECT_EQ(time_text(c.ts), c.want);
    // The report goes out whatever the time.
    const auto d = received();
    ASSERT_TRUE(d.has_value());
    expect_report(*d, frame, frame.size());
  }
  // Puts the zone back for tests that run later in the same process. A variable that was not set
  // is removed again, since an empty TZ is not the same as none.
  if (old_tz) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(Handler, FramesWithoutABootpMessageAreCountedNotSent) {
  const bytes options = cat(msg_type, prl6);
  bytes no_cookie = udp_ipv4(bootp(options, false));
  struct Case {
    const char* name;
    bytes frame;
    bool addresses;  // a BOOTP message was found, only its cookie is missing
    uint8_t link_row = dlt_ethernet;
  };
  const bytes request = dhcp(options);
  // The rows stop the decoder at different layers: link type, IP version, header length, protocol,
  // fragment offset, message length, 802.11 header and radiotap length. In the fragment row 0x00B9
  // is offset 185 in units of 8 bytes, so the data starts at byte 1480 of the datagram and no UDP
  // header is in it. Just the row without the cookie has addresses, because they lie in the fixed
  // part in front of it.
  const Case cases[] = {
      {"ARP", ethernet(bytes(28, 0), {}, 0x0806), false},
      {"IPv6", ethernet(dhcp(options), {}, 0x86DD), false},
      {"TCP", ethernet(udp_ipv4(bootp(options), {.proto = 6})), false},
      {"later fragment", ethernet(udp_ipv4(bootp(options), {.frag = 0x00B9})), false},
      {"IP version 6 in an IPv4 frame", [&] {
         bytes f = ethernet(dhcp(options));
         // Byte 14 is the first IP byte behind an untagged Ethernet header: version in the high
         // half, header length in words in the low half. 0x65 claims version 6 while the EtherType
         // still says IPv4.
         f[14] = 0x65;
         return f;
       }(), false},
      {"IHL below 5", [&] {
         bytes f = ethernet(dhcp(options));
         // Version 4 with 4 words, a 16-byte header, which is less than the 20 bytes IPv4
         // requires.
         f[14] = 0x44;
         return f;
       }(), false},
      {"short BOOTP message", ethernet(udp_ipv4(bytes(20, 0))), false},
      {"bare Ethernet header", bytes(14, 0), false},
      {"empty frame", bytes{}, false},
      {"no magic cookie", ethernet(no_cookie), true},
      // 802.11: only data frames of protocol version 0 carry IP, behind
      // LLC/SNAP naming IPv4; the radiotap header's length must hold itself.
      {"802.11 management frame", wlan(request, 0x00, 0x00), false, wlan_row},
      {"802.11 control frame", wlan(request, 0x04, 0x00), false, wlan_row},
      {"802.11 protocol version 1", wlan(request, 0x09), false, wlan_row},
      {"802.11 IPv6 behind SNAP", wlan(request, fc_data, to_ds, {0xAA, 0xAA, 3, 0, 0, 0, 0x86, 0xDD}),
       false, wlan_row},
      {"802.11 LLC without SNAP", wlan(request, fc_data, to_ds, {0x06, 0x06, 3, 0, 0, 0, 8, 0}), false,
       wlan_row},
      {"radiotap longer than the frame", [&] {
         bytes f = radiotap(wlan(request), 8);
         // Radiotap stores it_len low byte first in bytes 2 and 3, so D0 07 is 0x07D0, or 2000,
         // far past the end of this frame.
         f[2] = 0xD0;  // it_len 2000
         f[3] = 0x07;
         return f;
       }(), false, radiotap_row},
      {"radiotap shorter than its own fields", [&] {
         bytes f = radiotap(wlan(request), 8);
         // The fixed radiotap fields take 8 bytes, so a length of 4 does not even cover the header
         // that states it.
         f[2] = 4;
         return f;
       }(), false, radiotap_row},
      {"radiotap without an 802.11 header", radiotap({}, 26), false, radiotap_row},
      {"802.11 header cut in frame control", cat(radiotap({}, 26), {0x88}), false, radiotap_row},
  };
  uint64_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ac_.link_type_idx = c.link_row;
    ac_.is_verbose = 1;
    const std::string out = handle(c.frame);
    EXPECT_EQ(ac_.frame_count, ++count);
    expect_line(out, line_tail(c.addresses ? chaddr_text : "00:00:00:00:00:00",
                               c.addresses ? giaddr_text : "0.0.0.0", ""));
    EXPECT_FALSE(received().has_value());
  }
}

TEST_F(Handler, TruncatedFramesAreWalkedAndSentOnlyAsFarAsCaptured) {
  // A list of 12 codes of which the capture kept only the first 5.
  const bytes frame = ethernet(dhcp(cat(msg_type, {55, 12, 1, 3, 6, 15, 119, 252, 2, 4, 5, 7, 8, 9})));
  // Dropping the last 7 of the 12 codes leaves 1, 3, 6, 15 and 119. The option still claims length
  // 12 and the IPv4 header its full total length, so the walk has to stop at the captured bytes.
  // The cut list still counts as the last option, and the report carries caplen bytes, not the
  // original length.
  const size_t caplen = frame.size() - 7;
  ac_.is_verbose = 1;
  expect_line(handle(frame, caplen), line_tail(chaddr_text, giaddr_text, "1, 3, 6, 15, 119"));
  const auto d = received();
  ASSERT_TRUE(d.has_value());
  expect_report(*d, frame, caplen);
}

TEST_F(Handler, LongFramesFillTheReportUpToTheSendBuffer) {
  // A 980-byte frame, as the snapshot length leaves it, and one longer than
  // the send buffer can carry behind the header.
  for (size_t size : {size_t{980}, size_t{1400}}) {
    SCOPED_TRACE(size);
    bytes options = cat(msg_type, prl6);
    bytes frame = ethernet(dhcp(options));
    // The zeros are added after the IP length was written, so they lie behind the datagram. The
    // walk still ends on the list, but the report carries the captured frame including these
    // bytes, up to sendbuffer_size less the 8-byte header.
    frame.resize(size, 0);  // pads behind the list
    handle(frame);
    const auto d = received();
    ASSERT_TRUE(d.has_value());
    const size_t carried = std::min<size_t>(size, sendbuffer_size - 8);
    expect_report(*d, frame, carried);
    // Checks the byte order of the length field on its own: 980 is 3 * 256 + 212, high byte first.
    // getUShort in expect_report could not show an order that reader and writer both had reversed.
    if (size == 980) {
      EXPECT_EQ((*d)[2], 3);
      EXPECT_EQ((*d)[3], 212);
    }
  }
}

TEST_F(Handler, QuietModeSendsWithoutPrinting) {
  const bytes frame = ethernet(dhcp(cat(msg_type, prl6)));
  ac_.is_verbose = 0;
  EXPECT_EQ(handle(frame), "");
  const auto d = received();
  ASSERT_TRUE(d.has_value());
  expect_report(*d, frame, frame.size());
  EXPECT_EQ(ac_.frame_count, 1u);
}

TEST_F(Handler, ReportsFollowTheFramesInOrder) {
  const bytes a = ethernet(dhcp(prl6));
  const bytes b = ethernet(dhcp(cat(msg_type, end)));
  const bytes c = ethernet(dhcp({55, 2, 1, 121}));
  // The middle frame ends on 255 without a list and is counted but not sent, so the second
  // datagram must already be the report of c, and a third must not exist.
  for (const bytes* f : {&a, &b, &c}) handle(*f);
  const auto first = received();
  const auto second = received();
  ASSERT_TRUE(first && second);
  expect_report(*first, a, a.size());
  expect_report(*second, c, c.size());
  EXPECT_FALSE(received().has_value());
  EXPECT_EQ(ac_.frame_count, 3u);
}

TEST_F(Handler, OnePassQueuesItsReportsAndSendsThemInOrderWhenTheBatchFillsAndAtItsEnd) {
  // More frames in one pass than the batch holds: the full batch goes out
  // during the pass, the rest when the pass ends, and nothing is left behind.
  const size_t frames = report_batch_slots * 2 + 5;
  std::vector<bytes> sent;
  for (size_t i = 0; i < frames; ++i) {
    // The second code is the running number's low byte, so neighbouring reports differ and a
    // change of order shows up in the byte comparison.
    bytes f = ethernet(dhcp({55, 2, 1, static_cast<uint8_t>(i)}));
    if (i % 3 == 1) f = ethernet(dhcp(cat(msg_type, end)));  // not forwarded
    else sent.push_back(f);
    handle(f, SIZE_MAX, false);
  }
  // Reads what arrived before the final flush. The socket must be emptied into got first, because
  // the second loop appends the rest and the combined list is compared with sent in order.
  std::vector<bytes> got;
  while (const auto d = received()) got.push_back(*d);
  EXPECT_EQ(got.size(), report_batch_slots) << "the first full batch goes out within the pass";
  report_flush(*ac_.reports);
  while (const auto d = received()) got.push_back(*d);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    expect_report(got[i], sent[i], sent[i].size());
  }
  // After the flush the batch must be empty, with every queued report counted as sent and none as
  // unsent; frame_count also includes the frames that were not forwarded.
  EXPECT_EQ(ac_.reports->queued, 0u);
  EXPECT_EQ(ac_.reports->sent, sent.size());
  EXPECT_EQ(ac_.reports->unsent, 0u);
  EXPECT_EQ(ac_.frame_count, frames);
}

// A capture file of linktype holding the frames, written with libpcap in a
// temporary place that goes with the object.
struct saved_capture {
  std::string path;
  // mkstemp creates the file and fills in the name; its descriptor is closed at once because
  // pcap_dump_open opens the file by name. The dead handle reads no device and merely supplies
  // link type and snapshot length for the file header. The dumper is closed before the handle,
  // which also writes out buffered frames. Checks are EXPECT because googletest's ASSERT macros
  // cannot return from a constructor.
  saved_capture(int linktype, const std::vector<bytes>& frames) {
    char name[] = "/tmp/velm-saved-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
    pcap_t* dead = pcap_open_dead(linktype, 65535);
    pcap_dumper_t* out = pcap_dump_open(dead, name);
    EXPECT_NE(out, nullptr) << pcap_geterr(dead);
    for (const bytes& f : frames) {
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
      pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
  }
  // Removes the file, so the object has to live at least until pcap_start_file has opened the
  // path.
  ~saved_capture() { unlink(path.c_str()); }
};

// Whether the filter compiled for linktype admits frame.
bool admits(const std::string& filter, int linktype, const bytes& frame) {
  // Compiles the filter against a handle without a device, so no privileges or interface are
  // needed. The link type matters as much as the text, since libpcap turns the same expression
  // into different offsets for each one. The result of pcap_offline_filter is zero for a rejected
  // frame and nonzero for an admitted one.
  pcap_t* dead = pcap_open_dead(linktype, 980);
  bpf_program prog{};
  EXPECT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(dead);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  const bool pass = pcap_offline_filter(&prog, &h, frame.data()) != 0;
  pcap_freecode(&prog);
  pcap_close(dead);
  return pass;
}

TEST_F(Handler, SavedCapturesAdmitAndDecodeEveryFrameTheDecoderLocates) {
  // Each file holds frames the agent must forward and frames its filter
  // must keep out; the closing count and the reports show both.
  const bytes request = dhcp(cat(msg_type, prl6));
  // A UDP datagram with its ports overwritten: they are at 20 and 22, directly behind the 20-byte
  // IPv4 header. Neither 40000 nor 53 is a DHCP port, so the filter must reject it at each tag
  // depth and header length it is tried with.
  const bytes dns = [] {
    bytes d = udp_ipv4(bytes(40, 0));
    setUShort(d.data(), 20, 40000);
    setUShort(d.data(), 22, 53);
    return d;
  }();
  // Protocol 6 with 67 still where the destination port is read. It would pass a filter that
  // tested the port without the protocol.
  const bytes tcp = udp_ipv4(bootp(prl6), {.proto = 6});
  // IPv6 with UDP to port 67: admitted as on Ethernet, then not decoded.
  const bytes ipv6 = [] {
    // A 40-byte IPv6 header and 8 bytes of UDP: payload length 8, next header 17, hop limit 64,
    // then the ports. The capture rule without -6 admits it for its port 67, but no DHCPv4 message
    // is found in it, hence admitted without being sent.
    bytes d(48, 0);
    d[0] = 0x60;
    d[5] = 8;
    d[6] = 17;
    d[7] = 64;
    setUShort(d.data(), 40, 546);
    setUShort(d.data(), 42, 67);
    return d;
  }();
  // The tags' bytes, each its TCI (ids 100, 101, ...) and the type that
  // follows it.
  const auto tags_of = [](const std::vector<uint16_t>& tags, uint16_t inner) {
    // A tag's own TPID is not written here, because it stands in the field before it. For tags
    // {0x88A8, 0x8100} with inner type 0x0800 the result is 00 64 81 00 00 65 08 00, and 0x88A8
    // goes into the cooked header's protocol field.
    bytes t;
    for (size_t i = 0; i < tags.size(); ++i) {
      const uint16_t next = i + 1 < tags.size() ? tags[i + 1] : inner;
      t = cat(t, {0x00, static_cast<uint8_t>(100 + i), uint8_t(next >> 8), uint8_t(next)});
    }
    return t;
  };
  // Cooked v1 and v2 with the protocol field naming the first tag.
  const auto cooked = [&](int version, const std::vector<uint16_t>& tags, const bytes& ip,
                          uint16_t inner = 0x0800) {
    const uint16_t first = tags.empty() ? inner : tags[0];
    const bytes rest = cat(tags_of(tags, inner), ip);
    if (version == 1) {
      bytes h = {0, 4, 0, 1, 0, 6};
      h = cat(cat(h, chaddr), {0, 0, uint8_t(first >> 8), uint8_t(first)});
      return cat(h, rest);
    }
    bytes h = {uint8_t(first >> 8), uint8_t(first), 0, 0, 0, 0, 0, 3, 0, 1, 4, 6};
    h = cat(cat(h, chaddr), {0, 0});
    return cat(h, rest);
  };
  // admitted and sent are separate because the filter lets more through than the decoder can use.
  // The first sets the expected frame count, the second the expected reports.
  struct Frame {
    const char* name;
    bytes frame;
    bool admitted;
    bool sent;
  };
  struct Case {
    const char* name;
    int linktype;
    std::vector<Frame> frames;
  };
  std::vector<Case> cases;
  // Both header versions get the same rows, though their protocol field is at 14 in one and at 0
  // in the other. Tags are accepted up to a depth of two, so three tags must fail. The row with 7
  // header words moves the ports by 8 bytes, so the filter has to compute their place from the
  // IHL.
  for (int v : {1, 2}) {
    cases.push_back({v == 1 ? "cooked v1" : "cooked v2", v == 1 ? DLT_LINUX_SLL : DLT_LINUX_SLL2, {
        {"untagged", cooked(v, {}, request), true, true},
        {"802.1Q", cooked(v, {0x8100}, request), true, true},
        {"802.1ad and 802.1Q", cooked(v, {0x88A8, 0x8100}, request), true, true},
        {"0x9100 and 802.1Q", cooked(v, {0x9100, 0x8100}, request), true, true},
        {"IPv6 behind a tag", cooked(v, {0x8100}, ipv6, 0x86DD), true, false},
        {"three tags", cooked(v, {0x88A8, 0x8100, 0x8100}, request), false, false},
        {"DNS behind a tag", cooked(v, {0x8100}, dns), false, false},
        {"TCP to 67 behind two tags", cooked(v, {0x88A8, 0x8100}, tcp), false, false},
        {"later fragment behind a tag",
         cooked(v, {0x8100}, udp_ipv4(bootp(prl6), {.frag = 0x00B9})), false, false},
        {"IPv4 options behind a tag",
         cooked(v, {0x8100}, udp_ipv4(bootp(prl6), {.ihl_words = 7})), true, true},
    }});
  }
  // The radiotap length varies from 8 to 64 bytes and the 802.11 header from 24 to 36, so no fixed
  // offset fits all rows. DNS behind the longer headers shows that the port is read at the
  // computed place and not merely left untested.
  cases.push_back({"radiotap", DLT_IEEE802_11_RADIO, {
      {"radiotap 8, plain data", radiotap(wlan(request), 8), true, true},
      {"radiotap 18, QoS", radiotap(wlan(request, fc_qos), 18), true, true},
      {"radiotap 60, QoS with HT Control", radiotap(wlan(request, fc_qos, to_ds | order), 60), true,
       true},
      {"radiotap 64, four addresses and QoS", radiotap(wlan(request, fc_qos, wds), 64), true, true},
      {"radiotap 26, four addresses, QoS and HT Control",
       radiotap(wlan(request, fc_qos, wds | order), 26), true, true},
      {"management frame", radiotap(wlan(request, 0x00, 0x00), 26), false, false},
      {"DNS in QoS with HT Control", radiotap(wlan(dns, fc_qos, to_ds | order), 26), false, false},
  }});
  cases.push_back({"802.11", DLT_IEEE802_11, {
      {"QoS with HT Control", wlan(request, fc_qos, to_ds | order), true, true},
      {"four addresses", wlan(request, fc_data, wds), true, true},
      {"IPv6 in QoS data", wlan(ipv6, fc_qos, to_ds, {0xAA, 0xAA, 3, 0, 0, 0, 0x86, 0xDD}), true, false},
      {"TCP to 67 in four-address QoS", wlan(tcp, fc_qos, wds), false, false},
  }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bytes> frames;
    uint64_t admitted = 0;
    for (const Frame& f : c.frames) {
      frames.push_back(f.frame);
      if (f.admitted) ++admitted;
    }
    const saved_capture file(c.linktype, frames);
    // Nothing here sets link_type_idx, so decoding depends on the row chosen while the file is
    // opened. The filter is installed in the same call.
    ASSERT_EQ(pcap_start_file(&ac_, file.path.c_str()), 0) << ac_.pcap_errmsg;
    // A pass handles a limited number of frames, so it is repeated until it returns 0 at the end
    // of the file. The test on > 0 also leaves the loop on -1.
    while (pcap_read_file_pass(&ac_) > 0) {
    }
    // The handle belongs to the test once the file is open. It is closed before the next case
    // stores a new one in ac_.
    pcap_close(ac_.pcap);
    ac_.pcap = nullptr;
    // ac_ is reused for every file, yet the count is compared with this file's admitted frames
    // alone, so opening a file has to start the count anew.
    EXPECT_EQ(ac_.frame_count, admitted);
    for (const Frame& f : c.frames) {
      SCOPED_TRACE(f.name);
      // Runs the filter again on the single frame. The count above shows that something differs;
      // this names the frame.
      EXPECT_EQ(admits(capture_rule(c.linktype, true), c.linktype, f.frame), f.admitted);
      if (!f.sent) continue;
      const auto d = received();
      ASSERT_TRUE(d.has_value());
      expect_report(*d, f.frame, f.frame.size());
    }
    EXPECT_FALSE(received().has_value());
  }
}

TEST(CaptureRule, ALiveCookedCaptureKeepsThePlainFilter) {
  // Live, the kernel takes the tag out of the frame before the filter runs:
  // the plain filter sees the frame as untagged, and a test at the tag's
  // place would read the IPv4 header.
  for (int linktype : {DLT_LINUX_SLL, DLT_LINUX_SLL2}) {
    SCOPED_TRACE(linktype);
    EXPECT_STREQ(capture_rule(linktype, false).c_str(), rule);
    // Compares the text, since the left side is a std::string. The saved rule has to be longer
    // than the plain one, because in a file the tags are still part of the frame.
    EXPECT_NE(capture_rule(linktype, true), rule);
  }
  EXPECT_STREQ(capture_rule(DLT_EN10MB, true).c_str(), rule_ethernet);
  EXPECT_STREQ(capture_rule(DLT_RAW, true).c_str(), rule);
}

TEST(StatText, NamesLossesOnlyWhenThereAreAny) {
  struct Case {
    uint64_t frames, dropped, unsent;
    const char* want;
    // Last and with a default, so that rows without refused reports can leave it out. The row with
    // 20 frames and 20 refusals sets it behind the expected text.
    uint64_t refused = 0;
  };
  // The parts appear in a fixed order: kernel drops, unsent reports, refused reports. The row with
  // UINT64_MAX makes sure counts are printed unsigned; read as signed, it would show -1.
  const Case cases[] = {
      {0, 0, 0, "processed 0 frames"},
      {75312, 0, 0, "processed 75312 frames"},
      {75312, 24688, 0, "processed 75312 frames, 24688 dropped by the kernel"},
      {10, 0, 3, "processed 10 frames, 3 reports not sent"},
      {10, 1, 2, "processed 10 frames, 1 dropped by the kernel, 2 reports not sent"},
      {UINT64_MAX, 0, 0, "processed 18446744073709551615 frames"},
      {20, 0, 0, "processed 20 frames, 20 reports refused", 20},
      {10, 1, 2, "processed 10 frames, 1 dropped by the kernel, 2 reports not sent, "
                 "7 reports refused", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(stat_text(c.frames, c.dropped, c.unsent, c.refused), c.want);
  }
}

TEST(StatText, NamesDhcpv6ServerMessagesAndDeepChainsOnlyWhenThereAreAny) {
  struct Case {
    uint64_t server, too_deep;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, ""},
      {9, 0, ", 9 DHCPv6 server messages"},
      {0, 1, ", 1 DHCPv6 relay chains too deep"},
      {UINT64_MAX, 2, ", 18446744073709551615 DHCPv6 server messages, 2 DHCPv6 relay chains too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dhcpv6_stat_text(c.server, c.too_deep), c.want);
  }
}

TEST(LinkTypes, TableEndsOnUnknownAndCoversCookedCapture) {
  // Other tests use rows 1 and 6 to 9 by number, and unknown_row relies on the last row being the
  // one with link type -1. Inserting or moving rows in dlt shows up here first.
  EXPECT_EQ(dlt[1].linktype, DLT_EN10MB);
  EXPECT_EQ(dlt[1].offset_nl, 14);
  EXPECT_EQ(dlt[6].linktype, DLT_LINUX_SLL);
  EXPECT_EQ(dlt[6].offset_nl, 16);
  EXPECT_EQ(dlt[7].linktype, DLT_LINUX_SLL2);
  EXPECT_EQ(dlt[7].offset_nl, 20);
  EXPECT_EQ(dlt[8].linktype, DLT_IPV4);
  EXPECT_EQ(dlt[8].offset_nl, 0);
  EXPECT_EQ(dlt[9].linktype, DLT_LOOP);
  EXPECT_EQ(dlt[9].offset_nl, 4);
  EXPECT_EQ(dlt[std::size(dlt) - 1].linktype, -1);
  EXPECT_STREQ(dlt[std::size(dlt) - 1].descr, "UNKNOWN");
}

TEST(FindBootp, EthernetWithPlainIpv4GivesTheFixedOffsets) {
  // The message of an untagged Ethernet frame with a 20-byte IPv4 header
  // starts at 42, so its options start at 282.
  const bytes frame = ethernet(dhcp(prl6));
  const auto msg = find_bootp(frame, dlt[dlt_ethernet]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data() - frame.data(), 42);
  // Nothing is appended to this frame, so the message reaches from byte 42 to the frame's end.
  EXPECT_EQ(msg->size(), frame.size() - 42);
}

TEST(FindBootp, Locates80211ByRadiotapLengthAndFrameControl) {
  // The message lies behind radiotap's it_len, the 802.11 header (24 bytes,
  // QoS +2, HT Control +4 on a QoS frame with the order bit, a fourth
  // address +6), 8 bytes of LLC/SNAP, and 28 of IPv4 and UDP.
  const bytes ip = dhcp(prl6);
  struct Case {
    const char* name;
    bytes frame;
    uint8_t row;
    long offset;  // of the message; -1: none
  };
  const bytes htc60 = radiotap(wlan(ip, fc_qos, to_ds | order), 60);
  // Offsets are sums of the parts named above. Four addresses, QoS and HT Control give 24 + 6 + 2
  // + 4 = 36, plus 8 and 28 is 72. Radiotap 60 with QoS and HT Control gives 60 + 30 + 8 + 28 =
  // 126. The order bit on a frame without QoS adds nothing, so that row stays at 60. In the cut
  // frames the capture ends 4 bytes into LLC/SNAP or 2 bytes into HT Control, and nothing may be
  // found.
  const Case cases[] = {
      {"plain data", wlan(ip), wlan_row, 60},
      {"order bit without QoS: no HT Control", wlan(ip, fc_data, to_ds | order), wlan_row, 60},
      {"QoS data", wlan(ip, fc_qos), wlan_row, 62},
      {"QoS data with HT Control", wlan(ip, fc_qos, to_ds | order), wlan_row, 66},
      {"four addresses", wlan(ip, fc_data, wds), wlan_row, 66},
      {"four addresses, QoS and HT Control", wlan(ip, fc_qos, wds | order), wlan_row, 72},
      {"radiotap 8, plain data", radiotap(wlan(ip), 8), radiotap_row, 68},
      {"radiotap 18, QoS data", radiotap(wlan(ip, fc_qos), 18), radiotap_row, 80},
      {"radiotap 26, HT Control", radiotap(wlan(ip, fc_qos, to_ds | order), 26), radiotap_row, 92},
      {"radiotap 60, HT Control", htc60, radiotap_row, 126},
      {"radiotap 64, plain data (the table's offsets)", radiotap(wlan(ip), 64), radiotap_row, 124},
      {"radiotap 64, four addresses and QoS", radiotap(wlan(ip, fc_qos, wds), 64), radiotap_row, 132},
      {"radiotap 300", radiotap(wlan(ip, fc_qos), 300), radiotap_row, 362},
      {"a radiotap frame read as bare 802.11", htc60, wlan_row, -1},
      {"capture ends inside LLC/SNAP", bytes(htc60.begin(), htc60.begin() + 60 + 30 + 4), radiotap_row,
       -1},
      {"capture ends with the radiotap header", radiotap({}, 60), radiotap_row, -1},
      {"capture ends inside the HT Control field",
       bytes(htc60.begin(), htc60.begin() + 60 + 28), radiotap_row, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = find_bootp(c.frame, dlt[c.row]);
    if (c.offset < 0) {
      EXPECT_FALSE(msg.has_value());
      // vlan_ids must cope with the same unreadable headers and report no tags, rather than read
      // past the captured bytes.
      EXPECT_TRUE(vlan_ids(c.frame, dlt[c.row]).empty());
      continue;
    }
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->data() - c.frame.data(), c.offset);
    EXPECT_EQ(msg->data() + msg->size(), c.frame.data() + c.frame.size());
    // Addresses and fingerprint are read through the located message, so the row also proves that
    // the offset lands on the real start and not merely on the number expected.
    const bootp_addresses a = addresses_of(msg);
    EXPECT_EQ(bytes(a.chaddr.begin(), a.chaddr.end()), chaddr);
    EXPECT_EQ(bytes(a.relay.begin(), a.relay.end()), giaddr);
    EXPECT_EQ(fingerprint_text(walk_options(*msg).prl), "1, 3, 6, 15, 119, 252");
  }
}

TEST(FindBootp, StopsAtTheEndOfTheIpDatagram) {
  // Ethernet padding behind the datagram is not part of the message.
  bytes frame = ethernet(dhcp(cat(msg_type, {55, 0})));
  const size_t datagram_end = frame.size();
  // 0x37 is 55, the code of the request list itself, so a walk that ran on into the padding would
  // read another list there. Comparing the message's end pointer with the datagram's end is what
  // tells the two apart.
  frame.resize(frame.size() + 16, 0x37);
  const auto msg = find_bootp(frame, dlt[dlt_ethernet]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data() + msg->size(), frame.data() + datagram_end);
  EXPECT_EQ(walk_options(*msg).opt, 55);
}

TEST(RoundMillis, RoundsHalfToEvenAndCarriesIntoTheNextSecond) {
  struct Case {
    suseconds_t usec;
    time_t sec;
    int ms;
  };
  // Every row starts from second 100. 1500 us is 1.5 ms and goes to the even 2, and 2500 us goes
  // to 2 as well. 999500 us is halfway to 1000 ms, which is even, so it becomes second 101 and 0
  // ms. -600 us folds to second 99 and 999400 us, giving 999 ms; -1500500 us folds to second 98
  // and 499500 us, halfway between 499 and 500, giving 500.
  const Case cases[] = {
      {0, 100, 0},   {500, 100, 0},      {1500, 100, 2},     {2500, 100, 2},
      {1499, 100, 1}, {998500, 100, 998}, {999499, 100, 999}, {999500, 101, 0},
      {999999, 101, 0},
      // Out of range, as a saved capture may hold them.
      {2000000, 102, 0}, {5000400, 105, 0}, {-600, 99, 999}, {-1000000, 99, 0},
      {-1500500, 98, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec);
    const split_time t = round_millis(timeval{100, c.usec});
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.millisec, c.ms);
  }
}

TEST(Pacing, SpreadsReportsEvenlyAMillisecondAtATimeAndMakesUpNoMoreThanTwo) {
  // One step: at `at` ns after the first call, the allowance, how many of
  // them the caller then sends, and the wait it is told afterwards.
  struct Step {
    int64_t at;
    uint64_t allowed;
    uint64_t sends;
    int64_t wait;
  };
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<Step> steps;
  };
  constexpr int64_t ms = 1'000'000;
  // At rate 10000 a report is due every 0.1 ms. After the first, six are due by 0.5 ms, so five
  // may go. The wait then runs until ten more are due, a full millisecond. 100 ms late, 1000 would
  // be due, but the allowance is capped at rate / 500 = 20 and the schedule moves on. At rate 3
  // the interval is 333333333.3 ns, and the wait is rounded up so that the caller does not wake 1
  // ns early and find nothing allowed.
  const Case cases[] = {
      {"unpaced", 0, {{0, UINT64_MAX, 500, 0}, {1, UINT64_MAX, 500, 0}}},
      {"one a millisecond", 1000,
       {{0, 1, 1, 1 * ms}, {ms / 2, 0, 0, ms / 2}, {ms, 1, 1, ms}, {ms + 1, 0, 0, ms - 1},
        {3 * ms, 2, 2, ms}}},
      {"a caller that sends fewer than allowed is owed the rest", 1000,
       {{0, 1, 0, 0}, {ms, 2, 1, 0}, {ms, 1, 1, ms}}},
      {"ten a millisecond: one wake a millisecond", 10000,
       {{0, 1, 1, ms}, {ms / 2, 5, 5, ms}, {3 * ms / 2, 10, 10, ms}}},
      {"late by 100 ms: 2 ms of reports, then the schedule from there", 10000,
       {{0, 1, 1, ms}, {100 * ms, 20, 20, ms}, {101 * ms, 10, 10, ms}}},
      {"a wait rounded up to the nanosecond", 3,
       {{0, 1, 1, 333333334}, {333333333, 0, 0, 1}, {333333334, 1, 1, 333333333}}},
      {"the fastest rate", 2147483647,
       {{0, 1, 1, ms}, {ms, 2147483, 2147483, ms}, {2 * ms, 2147484, 2147484, ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_pacing p;
    p.rate = c.rate;
    // A start other than zero shows that the schedule counts from the first allowance asked for
    // and not from the clock's own origin.
    constexpr int64_t start = 5'000'000'000;
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.at);
      EXPECT_EQ(pacing_allowance(p, start + st.at), st.allowed);
      // The allowance does not count itself as used: the caller adds what it really sent. This has
      // to happen before pacing_wait, whose answer depends on released; a caller that sends less
      // than allowed is told to wait 0.
      p.released += st.sends;
      EXPECT_EQ(pacing_wait(p, start + st.at), st.wait);
    }
  }
}

TEST(ReplaceChar, ReplacesEveryOccurrenceInPlace) {
  struct Case {
    const char* in;
    char find;
    char replace;
    const char* want;      // the text as a C string reads it
    const char* raw;       // all bytes of the area afterwards
  };
  // Replacing by '\0' ends the text at the first replacement, and the remaining dots stay: "a.b.c"
  // becomes a, 0, b, dot, c. Looking for '\0' changes nothing, because the terminator marks the
  // end and is not a character to replace.
  const Case cases[] = {
      {"10.0.0.1", '.', ':', "10:0:0:1", "10:0:0:1"},
      {"eth0", '.', ':', "eth0", "eth0"},
      {"a.b.c", '.', '\0', "a", "a\0b.c"},
      {"a.b", '\0', 'x', "a.b", "a.b"},
      {"a.b", '.', '.', "a.b", "a.b"},
      {"", '.', ':', "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Zeroed, and larger than every input with its terminator, which strcpy needs.
    char area[16] = {};
    std::strcpy(area, c.in);
    EXPECT_EQ(replace_char(area, c.find, c.replace), area);
    EXPECT_STREQ(area, c.want);
    // Compares as many bytes as the input had, using memcmp because the result may contain a zero
    // byte at which a string comparison would stop.
    EXPECT_EQ(std::memcmp(area, c.raw, std::strlen(c.in)), 0);
  }
}

}  // namespace

// ---- DHCPv6

namespace {

using test_frames::dhcpv6;
using test_frames::opt6;
using test_frames::relay_forw;
using test_frames::udp_ipv6;

// dhclient's request: DNS servers, domain list, client FQDN, NTP server.
const bytes oro4 = opt6(6, {0, 23, 0, 24, 0, 39, 0, 31});
// A DUID-EN (type 2): no link-layer address in it.
const bytes duid_en = opt6(1, {0, 2, 0, 0, 0x01, 0x37, 0xAB, 0xCD});
// The usual client message here: type 1 with an identifier that has no link-layer address, then
// the request list. Its sender's address must therefore come from the frame, or stay zero behind a
// relay. It is built from duid_en and oro4 and has to stay below them, since constants in one
// source file are initialised in order.
const bytes solicit = dhcpv6(1, cat(duid_en, oro4));

// Relay-forward messages around msg, the nearest to the client on link 1.
bytes relayed(bytes msg, int depth) {
  // Each round wraps the message once more, so 1 is the innermost relay and the last round the
  // outermost. The nearest relay's link address is therefore the same for any depth from 1 up, and
  // depth 0 returns msg as it is.
  for (int i = 1; i <= depth; ++i) msg = relay_forw(msg, static_cast<uint8_t>(i));
  return msg;
}

// Gives the outcomes names so that a failed comparison prints words instead of numbers. The switch
// has no default, which lets the compiler warn about an enumerator that is not handled.
const char* outcome_name(dhcpv6_outcome o) {
  switch (o) {
    case dhcpv6_outcome::forward: return "forward";
    case dhcpv6_outcome::no_request: return "no_request";
    case dhcpv6_outcome::server: return "server";
    case dhcpv6_outcome::other: return "other";
    case dhcpv6_outcome::too_deep: return "too_deep";
    case dhcpv6_outcome::cut: return "cut";
  }
  return "?";
}

}  // namespace

TEST(FollowDhcpv6, TakesRelaysOffUpToTheLimitAndForwardsClientMessagesWithAWholeRequest) {
  struct Case {
    std::string name;
    bytes msg;
    dhcpv6_outcome outcome;
    uint8_t type;
    uint8_t relays;
    const char* fingerprint;
  };
  const bytes cut_relay = [] {
    bytes m = relayed(solicit, 1);
    m.resize(m.size() - 3);  // the Relay Message option runs past the message
    return m;
  }();
  // relays counts the relay headers taken off, so nine relays give too_deep with 8 removed, and
  // type stays 0 since no inner message was reached. A broken option in front of the request hides
  // it, because its length gives no way to the next one; a broken option behind it does no harm.
  // An empty request is still forwarded, and an odd last byte is dropped. 0x01 0x02 is the code
  // 258.
  std::vector<Case> cases = {
      {"solicit", solicit, dhcpv6_outcome::forward, 1, 0, "23, 24, 39, 31"},
      {"request list first", dhcpv6(1, cat(oro4, duid_en)), dhcpv6_outcome::forward, 1, 0,
       "23, 24, 39, 31"},
      {"no request option", dhcpv6(1, duid_en), dhcpv6_outcome::no_request, 1, 0, ""},
      {"no options at all", dhcpv6(1, {}), dhcpv6_outcome::no_request, 1, 0, ""},
      {"empty request option", dhcpv6(1, cat(duid_en, opt6(6, {}))), dhcpv6_outcome::forward, 1,
       0, ""},
      {"odd length: the last byte is no code", dhcpv6(1, opt6(6, {0, 23, 0, 24, 0})),
       dhcpv6_outcome::forward, 1, 0, "23, 24"},
      {"codes past 255", dhcpv6(1, opt6(6, {0x01, 0x02, 0, 82, 0, 83})), dhcpv6_outcome::forward,
       1, 0, "258, 82, 83"},
      {"request option past the message", [] {
         bytes m = dhcpv6(1, cat(duid_en, oro4));
         // With one byte gone the option claims 8 bytes and has 7. Unlike the DHCPv4 list, which
         // is used as far as it was captured, a cut request here counts as none.
         m.resize(m.size() - 1);
         return m;
       }(), dhcpv6_outcome::no_request, 1, 0, ""},
      {"an option before it runs past the message",
       dhcpv6(1, cat(bytes{0, 8, 0x01, 0x00, 0, 0}, oro4)), dhcpv6_outcome::no_request, 1, 0, ""},
      {"an option header cut before it", dhcpv6(1, {0, 8, 0}), dhcpv6_outcome::no_request, 1, 0,
       ""},
      {"an option behind it runs past the message", dhcpv6(1, cat(oro4, {0, 8, 0, 9, 1})),
       dhcpv6_outcome::forward, 1, 0, "23, 24, 39, 31"},
      {"relayed once", relayed(solicit, 1), dhcpv6_outcome::forward, 1, 1, "23, 24, 39, 31"},
      {"relayed twice", relayed(solicit, 2), dhcpv6_outcome::forward, 1, 2, "23, 24, 39, 31"},
      {"relayed eight times", relayed(solicit, 8), dhcpv6_outcome::forward, 1, 8,
       "23, 24, 39, 31"},
      {"relayed nine times", relayed(solicit, 9), dhcpv6_outcome::too_deep, 0, 8, ""},
      {"relayed a thousand times", relayed(solicit, 1000), dhcpv6_outcome::too_deep, 0, 8, ""},
      {"relay message cut", cut_relay, dhcpv6_outcome::cut, 0, 0, ""},
      {"relay message cut inside two relays", relay_forw(cut_relay, 2), dhcpv6_outcome::cut, 0, 1,
       ""},
      {"relay without a relay message", relay_forw({}, 1), dhcpv6_outcome::cut, 0, 0, ""},
      {"relay shorter than its header", bytes{12, 0, 0x20, 0x01, 0x0D}, dhcpv6_outcome::cut, 0, 0,
       ""},
      {"advertise", dhcpv6(2, oro4), dhcpv6_outcome::server, 2, 0, ""},
      {"reply", dhcpv6(7, oro4), dhcpv6_outcome::server, 7, 0, ""},
      {"reconfigure", dhcpv6(10, oro4), dhcpv6_outcome::server, 10, 0, ""},
      {"relay-reply", [] {
         bytes m = relay_forw(dhcpv6(7, {}), 1);
         // Relay-reply has the same layout as relay-forward, so changing the type byte is enough.
         // It is classed as a server message at once, without taking the relay header off, hence
         // type 13 and no relays.
         m[0] = 13;
         return m;
       }(), dhcpv6_outcome::server, 13, 0, ""},
      {"advertise inside a relay-forward", relayed(dhcpv6(2, oro4), 1), dhcpv6_outcome::server,
       2, 1, ""},
      {"leasequery", dhcpv6(14, oro4), dhcpv6_outcome::other, 14, 0, ""},
  };
  // Every client message type is forwarded with its request.
  for (const uint8_t type : std::initializer_list<uint8_t>{3, 4, 5, 6, 8, 9, 11})
    cases.push_back({"client type " + std::to_string(type), dhcpv6(type, cat(duid_en, oro4)),
                     dhcpv6_outcome::forward, type, 0, "23, 24, 39, 31"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dhcpv6_chain chain = follow_dhcpv6(c.msg);
    EXPECT_STREQ(outcome_name(chain.outcome), outcome_name(c.outcome));
    EXPECT_EQ(chain.type, c.type);
    EXPECT_EQ(chain.relays, c.relays);
    EXPECT_EQ(fingerprint_text6(chain.oro), c.fingerprint);
    // nearest_relay is filled exactly when at least one relay header was taken off, also when the
    // chain then turned out cut or too deep.
    EXPECT_EQ(chain.nearest_relay.empty(), c.relays == 0);
  }
}

TEST(Dhcpv6Source, TakesTheRelaysLinkLayerOptionThenTheDuidThenTheFrame) {
  // The frame's own source is chaddr (02:00:5E:10:A0:FF); each other address
  // differs from it in its last byte.
  const bytes oro = opt6(6, {0, 23});
  // Builds a client identifier option. Type 1 has 4 bytes of time between hardware type and
  // address, type 3 has none, so the address starts at byte 8 or at byte 4 of the body.
  const auto duid = [](uint16_t type, uint16_t hardware, uint8_t last) {
    bytes body = {uint8_t(type >> 8), uint8_t(type), uint8_t(hardware >> 8), uint8_t(hardware)};
    if (type == 1) body = cat(body, {0x2B, 0x1C, 0x3D, 0x4E});  // time
    return opt6(1, cat(body, {0x02, 0x00, 0x5E, 0x10, 0xA0, last}));
  };
  const bytes lla79 = opt6(79, {0, 1, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0x79});
  struct Case {
    const char* name;
    bytes msg;
    int linktype;
    const char* source;
    const char* relay;
  };
  // The rows show the order of sources: option 79 of the nearest relay, then the address in the
  // client's DUID, then the frame's source. The first two count just with hardware type 1. The
  // frame's source is used for an unrelayed message alone, since behind a relay it is the relay's
  // address; there, and on raw IP, the result is zeros. Option 79 of an outer relay is not taken.
  const Case cases[] = {
      {"DUID-LLT", dhcpv6(1, cat(duid(1, 1, 0x01), oro)), DLT_EN10MB, "02:00:5E:10:A0:01", "::"},
      {"DUID-LL", dhcpv6(1, cat(duid(3, 1, 0x03), oro)), DLT_EN10MB, "02:00:5E:10:A0:03", "::"},
      {"DUID-EN: the frame's source", dhcpv6(1, cat(duid_en, oro)), DLT_EN10MB,
       "02:00:5E:10:A0:FF", "::"},
      {"DUID-UUID: the frame's source", dhcpv6(1, cat(opt6(1, cat({0, 4}, bytes(16, 0x44))), oro)),
       DLT_EN10MB, "02:00:5E:10:A0:FF", "::"},
      {"DUID-LL of another hardware type", dhcpv6(1, cat(duid(3, 6, 0x03), oro)), DLT_EN10MB,
       "02:00:5E:10:A0:FF", "::"},
      {"DUID-LLT cut in its address", dhcpv6(1, cat(opt6(1, {0, 1, 0, 1, 0, 0, 0, 0, 2, 0}), oro)),
       DLT_EN10MB, "02:00:5E:10:A0:FF", "::"},
      {"no DUID on raw IP", dhcpv6(1, oro), DLT_RAW, "00:00:00:00:00:00", "::"},
      {"relayed with option 79", relay_forw(dhcpv6(1, cat(duid(1, 1, 0x01), oro)), 1, lla79),
       DLT_EN10MB, "02:00:5E:10:A0:79", "2001:db8:0:1::1"},
      {"option 79 of another hardware type", [&] {
         bytes o = lla79;
         // Option code and length take bytes 0 to 3, so byte 5 is the low byte of the hardware
         // type. With 6 instead of 1 the address is passed over and the DUID's is used.
         o[5] = 6;
         return relay_forw(dhcpv6(1, cat(duid(1, 1, 0x01), oro)), 1, o);
       }(), DLT_EN10MB, "02:00:5E:10:A0:01", "2001:db8:0:1::1"},
      {"option 79 of the outer relay only", relay_forw(relayed(dhcpv6(1, oro), 1), 2, lla79),
       DLT_EN10MB, "00:00:00:00:00:00", "2001:db8:0:1::1"},
      {"relayed with a DUID-EN: not the relay's frame source", relayed(dhcpv6(1, cat(duid_en, oro)), 1),
       DLT_EN10MB, "00:00:00:00:00:00", "2001:db8:0:1::1"},
      {"two relays, the nearest's link-address", relayed(dhcpv6(1, cat(duid(3, 1, 0x03), oro)), 2),
       DLT_EN10MB, "02:00:5E:10:A0:03", "2001:db8:0:1::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes ip = udp_ipv6(c.msg);
    // Raw IP has no link header, so the packet itself is the frame and there is no source address
    // to fall back on.
    const bytes frame = c.linktype == DLT_EN10MB ? ethernet(ip, {}, 0x86DD) : ip;
    const DLT& row = dlt[dlt_row(c.linktype)];
    const auto msg = find_dhcpv6(frame, row);
    ASSERT_TRUE(msg.has_value());
    const dhcpv6_chain chain = follow_dhcpv6(*msg);
    ASSERT_EQ(chain.outcome, dhcpv6_outcome::forward);
    const auto mac = dhcpv6_source(chain, frame, row);
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    EXPECT_STREQ(text, c.source);
    EXPECT_EQ(ipv6_text(dhcpv6_relay_address(chain)), c.relay);
  }
}

TEST(FindDhcpv6, LocatesTheMessageBehindEveryLinkTypeTheAgentKnows) {
  const bytes ip = udp_ipv6(solicit);
  // The loopback header is a 4-byte address family. The first form is the order of a little-endian
  // host, the second network order. The rows expect DLT_NULL to accept both, and DLT_LOOP just the
  // second.
  const auto family = [](uint8_t af, bool host_order) {
    return host_order ? bytes{af, 0, 0, 0} : bytes{0, 0, 0, af};
  };
  const bytes v6_snap = test_frames::snap_ipv6;
  const auto v6_cooked = [](int version, const bytes& payload) {
    if (version == 1) {
      bytes h = {0, 4, 0, 1, 0, 6};
      return cat(cat(cat(h, chaddr), {0, 0, 0x86, 0xDD}), payload);
    }
    bytes h = {0x86, 0xDD, 0, 0, 0, 0, 0, 3, 0, 1, 4, 6};
    return cat(cat(cat(h, chaddr), {0, 0}), payload);
  };
  // Hop-by-Hop (8 bytes) then Destination Options (16 bytes), then UDP.
  const bytes extensions = {60, 0, 1, 4, 0, 0, 0, 0, 17, 1, 1, 12, 0, 0, 0, 0,
                            0,  0, 0, 0, 0, 0, 0, 0};
  // Five headers of 8 bytes, the first four naming 60 as the next and the last naming 17 (UDP).
  // The row with two extension headers is found and this one is not, so the decoder's limit lies
  // between them.
  const bytes five_extensions = [] {
    bytes e;
    for (int i = 0; i < 4; ++i) e = cat(e, {60, 0, 1, 4, 0, 0, 0, 0});
    return cat(e, {17, 0, 1, 4, 0, 0, 0, 0});
  }();
  struct Case {
    const char* name;
    int linktype;
    bytes frame;
    bool found;
  };
  // 24, 28 and 30 are the numbers the BSD systems use for IPv6, so each must be recognised. The
  // link type alone does not decide either: an IPv6 packet on the raw IPv4 link type is found,
  // while a raw packet whose version nibble says 4 is not. A fragment header stops the search even
  // though its offset is zero.
  const Case cases[] = {
      {"Ethernet", DLT_EN10MB, ethernet(ip, {}, 0x86DD), true},
      {"802.1Q", DLT_EN10MB, ethernet(ip, {0x8100}, 0x86DD), true},
      {"802.1ad and 802.1Q", DLT_EN10MB, ethernet(ip, {0x88A8, 0x8100}, 0x86DD), true},
      {"IPv6 under the IPv4 EtherType", DLT_EN10MB, ethernet(ip), false},
      {"cooked v1", DLT_LINUX_SLL, v6_cooked(1, ip), true},
      {"cooked v2", DLT_LINUX_SLL2, v6_cooked(2, ip), true},
      {"raw IP", DLT_RAW, ip, true},
      {"raw IP, version 4", DLT_RAW, [&] { bytes f = ip; f[0] = 0x40; return f; }(), false},
      {"raw IPv4 link type", DLT_IPV4, ip, true},
      {"BSD loopback 24", DLT_NULL, cat(family(24, true), ip), true},
      {"BSD loopback 28 the other way round", DLT_NULL, cat(family(28, false), ip), true},
      {"BSD loopback 30", DLT_NULL, cat(family(30, true), ip), true},
      {"BSD loopback AF_INET", DLT_NULL, cat(family(2, true), ip), false},
      {"OpenBSD loopback 24", DLT_LOOP, cat(family(24, false), ip), true},
      {"OpenBSD loopback in host order", DLT_LOOP, cat(family(24, true), ip), false},
      {"802.11", DLT_IEEE802_11, wlan(ip, fc_qos, to_ds | order, v6_snap), true},
      {"802.11 with IPv4 SNAP", DLT_IEEE802_11, wlan(ip, fc_data, to_ds), false},
      {"radiotap", DLT_IEEE802_11_RADIO, radiotap(wlan(ip, fc_qos, wds, v6_snap), 26), true},
      {"extension headers", DLT_EN10MB,
       ethernet(udp_ipv6(solicit, 547, extensions, 0), {}, 0x86DD), true},
      {"five extension headers", DLT_EN10MB,
       ethernet(udp_ipv6(solicit, 547, five_extensions, 60), {}, 0x86DD), false},
      {"fragment header", DLT_EN10MB,
       ethernet(udp_ipv6(solicit, 547, {17, 0, 0, 0, 0, 0, 0, 1}, 44), {}, 0x86DD), false},
      {"to the client port", DLT_EN10MB, ethernet(udp_ipv6(solicit, 546), {}, 0x86DD), true},
      {"to port 53", DLT_EN10MB, ethernet(udp_ipv6(solicit, 53), {}, 0x86DD), false},
      {"TCP", DLT_EN10MB, [&] { bytes f = ethernet(ip, {}, 0x86DD); f[14 + 6] = 6; return f; }(),
       false},
      {"message under 4 bytes", DLT_EN10MB, ethernet(udp_ipv6({1, 2, 3}), {}, 0x86DD), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = find_dhcpv6(c.frame, dlt[dlt_row(c.linktype)]);
    ASSERT_EQ(msg.has_value(), c.found);
    if (!msg) continue;
    EXPECT_TRUE(std::equal(msg->begin(), msg->end(), solicit.begin(), solicit.end()));
    // The result is a view into the frame, not a copy: it must end where the frame ends.
    EXPECT_EQ(msg->data() + msg->size(), c.frame.data() + c.frame.size());
    // No DHCPv4 is found in it.
    EXPECT_FALSE(find_bootp(c.frame, dlt[dlt_row(c.linktype)]).has_value());
  }
}

TEST(FindDhcpv6, EndsTheMessageWithThePayloadOrTheCapture) {
  bytes frame = ethernet(udp_ipv6(solicit), {}, 0x86DD);
  const size_t end = frame.size();
  frame.resize(end + 12, 0x37);  // Ethernet padding behind the packet
  auto msg = find_dhcpv6(frame, dlt[dlt_ethernet]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data() + msg->size(), frame.data() + end);
  // A payload length past the capture: the message ends with the bytes captured.
  setUShort(frame.data(), 14 + 4, 2000);
  // The payload length, 4 bytes into the IPv6 header, now claims more than there is. The message
  // therefore ends with the frame and takes in the 12 padding bytes that the correct length had
  // kept out.
  msg = find_dhcpv6(frame, dlt[dlt_ethernet]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data() + msg->size(), frame.data() + frame.size());
}

TEST_F(Handler, WithDhcpv6ForwardsClientRequestsAndCountsTheRest) {
  const bytes lla79 = opt6(79, {0, 1, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0x79});
  const auto v6 = [](const bytes& msg) { return ethernet(udp_ipv6(msg), {}, 0x86DD); };
  struct Case {
    const char* name;
    bytes frame;
    const char* line;  // behind the time; empty for none
    bool sent;
  };
  const Case cases[] = {
      {"solicit", v6(solicit),
       ": source address: 02:00:5E:10:A0:FF, relay address: ::, raw6: 23, 24, 39, 31\n", true},
      {"relayed", v6(relay_forw(solicit, 1, lla79)),
       ": source address: 02:00:5E:10:A0:79, relay address: 2001:db8:0:1::1, raw6: 23, 24, 39, "
       "31\n",
       true},
      {"relayed eight times", v6(relayed(solicit, 8)),
       ": source address: 00:00:00:00:00:00, relay address: 2001:db8:0:1::1, raw6: 23, 24, 39, "
       "31\n",
       true},
      {"behind a tag, empty request", ethernet(udp_ipv6(dhcpv6(11, opt6(6, {}))), {0x8100}, 0x86DD),
       ": source address: 02:00:5E:10:A0:FF, relay address: ::, raw6: \n", true},
      {"no request option", v6(dhcpv6(1, duid_en)), "", false},
      {"advertise", v6(dhcpv6(2, oro4)), "", false},
      {"reply to the client port", ethernet(udp_ipv6(dhcpv6(7, oro4), 546), {}, 0x86DD), "", false},
      {"relayed nine times", v6(relayed(solicit, 9)), "", false},
      {"DHCPv4 as before", ethernet(dhcp(cat(msg_type, prl6))),
       ": source address: 02:00:5E:10:A0:FF, relay address: 10.1.2.254, raw: 1, 3, 6, 15, 119, "
       "252\n",
       true},
  };
  // The same frames run first without -6 and then with it. Without it an IPv6 frame prints a line
  // with zero addresses and is not sent; with it a client message without a request, a server
  // message or a too deep chain prints nothing. The DHCPv4 row must behave the same in both runs.
  for (const bool dhcpv6_on : {false, true}) {
    ac_.dhcpv6 = dhcpv6_on ? 1 : 0;
    ac_.v6_forwarded = ac_.v6_server = ac_.v6_too_deep = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dhcpv6_on ? " with -6" : " without -6"));
      ac_.link_type_idx = dlt_ethernet;
      ac_.is_verbose = 1;
      const std::string out = handle(c.frame);
      // Tells the DHCPv4 row from the others by its expected line, which is neither empty nor a
      // "raw6:" line. It is the one row expected to be sent without -6.
      const bool v4 = c.line[0] != '\0' && std::strstr(c.line, "raw6:") == nullptr;
      if (dhcpv6_on && c.line[0] != '\0')
        expect_line(out, c.line);
      else if (dhcpv6_on)
        EXPECT_EQ(out, "");
      else if (v4)
        expect_line(out, c.line);
      else  // without -6, an IPv6 frame shows the line of a frame without DHCP
        expect_line(out, line_tail("00:00:00:00:00:00", "0.0.0.0", ""));
      const auto d = received();
      ASSERT_EQ(d.has_value(), c.sent && (dhcpv6_on || v4));
      if (d) expect_report(*d, c.frame, c.frame.size());
    }
    // Four client messages with a request, two server messages and one chain of nine relays. The
    // DHCPv4 report is not part of v6_forwarded, and the message without a request is in none of
    // the three counts.
    EXPECT_EQ(ac_.v6_forwarded, dhcpv6_on ? 4u : 0u);
    EXPECT_EQ(ac_.v6_server, dhcpv6_on ? 2u : 0u);
    EXPECT_EQ(ac_.v6_too_deep, dhcpv6_on ? 1u : 0u);
  }
}

TEST_F(Handler, NotesServerAnswersWithoutForwardingThemAndLeavesClientFramesAlone) {
  server_table table;
  ac_.servers = &table;
  ac_.dhcpv6 = 1;
  ac_.link_type_idx = dlt_ethernet;
  // The same message as a request but with the operation byte set to 2, which is what makes it a
  // server's answer.
  const auto reply = [](const bytes& options) {
    bytes m = bootp(options);
    m[0] = 2;  // BOOTREPLY
    return m;
  };
  const bytes offer = reply({53, 1, 2, 54, 4, 192, 0, 2, 1, 255});
  const bytes reply6 = dhcpv6(7, opt6(2, {0, 3, 0, 1, 2, 0, 0x5E, 0, 0x53, 1}));
  struct Case {
    const char* name;
    bytes frame;
    size_t servers;  // entries in the table afterwards
    const char* out; // what standard output begins with; empty for nothing
    bool sent;
  };
  // The rows build on one another: servers is the table's size after all rows so far. The repeated
  // offer adds no entry and prints nothing, as the server is already known. The offer with a
  // request list is both noted and forwarded, because noting a server does not change what is
  // sent.
  const Case cases[] = {
      {"a client's discover", ethernet(dhcp(cat(msg_type, prl6))), 0, "", true},
      {"a client's solicit", ethernet(udp_ipv6(solicit), {}, 0x86DD), 0, "", true},
      {"an offer", ethernet(udp_ipv4(offer)), 1, "DHCP server seen: family=ipv4 server=192.0.2.1 ", false},
      {"the offer again", ethernet(udp_ipv4(offer)), 1, "", false},
      {"an offer that carries a request list is still forwarded as before",
       ethernet(udp_ipv4(reply({53, 1, 2, 54, 4, 192, 0, 2, 1, 55, 2, 1, 3}))), 1, "", true},
      {"a DHCPv6 reply", ethernet(udp_ipv6(reply6, 546), {}, 0x86DD), 2,
       "DHCP server seen: family=ipv6 server=000300010200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = handle(c.frame);
    EXPECT_EQ(table.entries.size(), c.servers);
    // rfind from position 0 tests for a prefix. An empty prefix matches whatever was printed, so
    // rows that expect no output are compared once more below.
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    if (c.out[0] == '\0') {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(received().has_value(), c.sent);
  }
  EXPECT_EQ(table.entries.at(0).answers, 3u);
  // table ends with this function, so the pointer is taken out of the agent record before it
  // dangles.
  ac_.servers = nullptr;
}

TEST(CaptureRule, WithDhcpv6AdmitsUdpTo547And546OverIpv6AtEveryLinkTypeAndTagDepth) {
  const bytes request = udp_ipv6(solicit);
  const bytes reply = udp_ipv6(dhcpv6(7, {}), 546);
  const bytes dns = udp_ipv6(solicit, 53);
  // Port 547 as the source does not count: the filter tests the destination, here 40000, so this
  // packet is kept out with and without -6.
  const bytes from_547 = [] {  // a server's packet to a port other than 546
    bytes d = udp_ipv6(dhcpv6(7, {}), 40000);
    setUShort(d.data(), 40, 547);
    return d;
  }();
  // The filter expects UDP directly behind the IPv6 header, so this packet is rejected although
  // find_dhcpv6 could follow the extension header.
  const bytes with_extension = udp_ipv6(solicit, 547, {17, 0, 1, 4, 0, 0, 0, 0}, 0);
  const bytes v4 = dhcp(cat(msg_type, prl6));
  // The ports that -6 adds apply to IPv6 alone, so IPv4 to 547 stays out in both modes.
  const bytes v4_to_547 = [&] {
    bytes d = udp_ipv4(bootp(prl6));
    setUShort(d.data(), 20, 40000);
    setUShort(d.data(), 22, 547);
    return d;
  }();
  // The IPv6 or IPv4 packet at each link type, behind tags where it has them.
  struct Link {
    const char* name;
    int linktype;
    bool saved;
    std::function<bytes(const bytes&, bool v6)> frame;
  };
  const auto tagged = [](std::vector<uint16_t> tags) {
    // Captures the tags by value, because the returned function is called long after the argument
    // has gone.
    return [tags](const bytes& ip, bool v6) { return ethernet(ip, tags, v6 ? 0x86DD : 0x0800); };
  };
  const auto cooked = [](int version, bool tag) {
    return [version, tag](const bytes& ip, bool v6) {
      const uint16_t inner = v6 ? 0x86DD : 0x0800;
      const uint16_t first = tag ? 0x8100 : inner;
      // The rest of a single tag: TCI 0x0064, then the inner type, while the cooked header's
      // protocol field holds 0x8100. Without a tag that field holds the inner type and nothing
      // stands between header and packet.
      bytes rest = tag ? bytes{0x00, 0x64, uint8_t(inner >> 8), uint8_t(inner)} : bytes{};
      rest = cat(rest, ip);
      if (version == 1) {
        bytes h = {0, 4, 0, 1, 0, 6};
        return cat(cat(cat(h, chaddr), {0, 0, uint8_t(first >> 8), uint8_t(first)}), rest);
      }
      bytes h = {uint8_t(first >> 8), uint8_t(first), 0, 0, 0, 0, 0, 3, 0, 1, 4, 6};
      return cat(cat(cat(h, chaddr), {0, 0}), rest);
    };
  };
  const auto wlan_of = [](bool radio) {
    return [radio](const bytes& ip, bool v6) {
      const bytes w = wlan(ip, fc_qos, to_ds | order, v6 ? test_frames::snap_ipv6 : test_frames::snap_ipv4);
      return radio ? radiotap(w, 26) : w;
    };
  };
  const Link links[] = {
      {"Ethernet", DLT_EN10MB, false, tagged({})},
      {"Ethernet, one tag", DLT_EN10MB, false, tagged({0x8100})},
      {"Ethernet, two tags", DLT_EN10MB, false, tagged({0x88A8, 0x8100})},
      {"cooked v1 live", DLT_LINUX_SLL, false, cooked(1, false)},
      {"cooked v2 live", DLT_LINUX_SLL2, false, cooked(2, false)},
      {"cooked v1 saved, one tag", DLT_LINUX_SLL, true, cooked(1, true)},
      {"cooked v2 saved, one tag", DLT_LINUX_SLL2, true, cooked(2, true)},
      {"raw IP", DLT_RAW, false, [](const bytes& ip, bool) { return ip; }},
      {"BSD loopback", DLT_NULL, false,
       [](const bytes& ip, bool v6) { return cat({uint8_t(v6 ? 24 : 2), 0, 0, 0}, ip); }},
      {"OpenBSD loopback", DLT_LOOP, false,
       [](const bytes& ip, bool v6) { return cat({0, 0, 0, uint8_t(v6 ? 24 : 2)}, ip); }},
      {"802.11", DLT_IEEE802_11, false, wlan_of(false)},
      {"radiotap", DLT_IEEE802_11_RADIO, false, wlan_of(true)},
  };
  struct Packet {
    const char* name;
    // A reference to one of the packets built above, which must outlive the table.
    const bytes& ip;
    bool v6;
    bool without;  // admitted without -6
    bool with;     // admitted with -6
  };
  const Packet packets[] = {
      {"solicit to 547", request, true, false, true},
      {"reply to 546", reply, true, false, true},
      {"DNS over IPv6", dns, true, false, false},
      {"from 547 to another port", from_547, true, false, false},
      {"extension header before UDP", with_extension, true, false, false},
      {"DHCPv4", v4, false, true, true},
      {"IPv4 UDP to 547", v4_to_547, false, false, false},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    for (const Packet& p : packets) {
      SCOPED_TRACE(p.name);
      const bytes frame = l.frame(p.ip, p.v6);
      // The link type goes into both the rule and its compilation. Each packet is tried with both
      // settings, so -6 is shown to add its two ports without taking DHCPv4 away.
      EXPECT_EQ(admits(capture_rule(l.linktype, l.saved, false), l.linktype, frame), p.without);
      EXPECT_EQ(admits(capture_rule(l.linktype, l.saved, true), l.linktype, frame), p.with);
      // What the filter admits, the decoder finds.
      if (p.with && p.v6) {
        EXPECT_TRUE(find_dhcpv6(frame, dlt[dlt_row(l.linktype)]).has_value());
      }
    }
  }
}
