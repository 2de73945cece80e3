#include "report.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A report as the agent builds it: header, frame, and crc32p over both with
// the checksum field zero.
bytes report_of(const bytes& frame, const char* password) {
  bytes d = {1, 5, 0, 0, 0, 0, 0, 0};
  setUShort(d.data(), 2, static_cast<int32_t>(frame.size()));
  d = cat(d, frame);
  setULong(d.data(), 4, static_cast<int64_t>(crc32p(d.data(), password, static_cast<uint32_t>(d.size()))));
  return d;
}

// A DHCPDISCOVER from 02:00:5E:10:A0:FF through relay 10.1.2.254 with the
// given options behind the magic cookie, in IPv4 and UDP (68 -> 67).
bytes dhcp_ipv4(const bytes& options, bool cookie = true) {
  bytes m(236, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  const bytes giaddr = {10, 1, 2, 254};
  const bytes chaddr = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
  std::copy(giaddr.begin(), giaddr.end(), m.begin() + 24);
  std::copy(chaddr.begin(), chaddr.end(), m.begin() + 28);
  if (cookie) m = cat(m, {99, 130, 83, 99});
  m = cat(m, options);
  bytes ip(20, 0);
  ip[0] = 0x45;
  setUShort(ip.data(), 2, static_cast<int32_t>(28 + m.size()));
  ip[8] = 64;
  ip[9] = 17;
  setULong(ip.data(), 16, 0xFFFFFFFF);
  bytes udp(8, 0);
  setUShort(udp.data(), 0, 68);
  setUShort(udp.data(), 2, 67);
  setUShort(udp.data(), 4, static_cast<int32_t>(8 + m.size()));
  return cat(cat(ip, udp), m);
}

bytes ethernet(const bytes& payload, const bytes& tag = {}, bytes type = {0x08, 0x00}) {
  bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
  return cat(cat(cat(f, tag), type), payload);
}

// Linux cooked capture v1: packet type, ARPHRD_ETHER, address length, the
// address padded to eight bytes, protocol.
bytes cooked(const bytes& payload) {
  const bytes h = {0, 4, 0, 1, 0, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0, 0x08, 0x00};
  return cat(h, payload);
}

const bytes discover_options = {53, 1, 1, 55, 4, 1, 3, 6, 15, 255};

// The keyed checksum the plain way: one table step a byte, each byte XORed
// with the next password character.
uint32_t byte_loop_crc32p(const bytes& data, const std::string& password) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = data[i];
    if (!password.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(password[i % password.size()]));
    crc = crctable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// Bytes that look like nothing in particular, the same on every run.
bytes noise(size_t n, uint32_t seed) {
  bytes d(n);
  for (auto& b : d) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return d;
}

}  // namespace

TEST(FastKeyedChecksum, EqualsTheByteLoopForEveryLengthUpToTheSendBuffer) {
  std::string long_password;
  for (int i = 0; i < 1500; ++i) long_password += static_cast<char>('!' + (i * 37) % 94);
  const std::string passwords[] = {"", "k", "s3cret!", long_password};
  const bytes data = noise(sendbuffer_size, 7);
  for (const std::string& password : passwords) {
    SCOPED_TRACE("password of " + std::to_string(password.size()) + " characters");
    report_key key;
    report_key_init(key, password.c_str());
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
  char changing[] = "velm-1";
  const char* const passwords[] = {"velm-1", "velm-2", "velm-1", "", "velm", changing};
  for (int round = 0; round < 2; ++round) {
    for (const char* p : passwords) {
      SCOPED_TRACE(p);
      EXPECT_EQ(crc32p(d.data(), p, static_cast<uint32_t>(d.size())), byte_loop_crc32p(d, p));
    }
    changing[5] = '9';
  }
}

TEST(FastKeyedChecksum, LongerDatagramsThanTheKeyTableStillEqualTheByteLoop) {
  // The receiver checks datagrams of any size; past the agent's table the
  // key stream is computed on demand.
  report_key key;
  report_key_init(key, "velm");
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
  const bytes known_unkeyed = {1, 5, 0, 9, 0x48, 0x44, 0xCA, 0xDF, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const bytes frame = ethernet(dhcp_ipv4(discover_options));
  const bytes good = report_of(frame, "s3cret");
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
    EXPECT_STREQ(status_text(check_report(c.datagram, c.password)), status_text(c.want));
  }
}

// Linux cooked capture v2: protocol, reserved, interface index, ARPHRD_ETHER,
// packet type, address length, the address (eight bytes).
bytes cooked_v2(const bytes& payload) {
  const bytes h = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0};
  return cat(h, payload);
}

// The four-byte address family of BSD and OpenBSD loopback captures.
bytes family(const bytes& order, const bytes& payload) { return cat(order, payload); }
const bytes af_inet_network_order = {0, 0, 0, 2};
const bytes af_inet_little_endian = {2, 0, 0, 0};

TEST(SummarizeFrame, FindsTheMessageBehindEveryLinkTypeAndNamesIt) {
  struct Case {
    const char* name;
    bytes frame;
    const char* link;  // nullptr: no message
    const char* fingerprint;
  };
  const Case cases[] = {
      {"ethernet", ethernet(dhcp_ipv4(discover_options)), "ethernet", "1, 3, 6, 15"},
      {"802.1Q tag", ethernet(dhcp_ipv4(discover_options), {0x81, 0x00, 0x00, 0x07}), "ethernet",
       "1, 3, 6, 15"},
      {"cooked capture", cooked(dhcp_ipv4(discover_options)), "linux-cooked", "1, 3, 6, 15"},
      {"cooked capture v2", cooked_v2(dhcp_ipv4(discover_options)), "linux-cooked-v2",
       "1, 3, 6, 15"},
      {"raw IPv4", dhcp_ipv4(discover_options), "raw-ip", "1, 3, 6, 15"},
      {"OpenBSD loopback", family(af_inet_network_order, dhcp_ipv4(discover_options)), "loop",
       "1, 3, 6, 15"},
      {"BSD loopback", family(af_inet_little_endian, dhcp_ipv4(discover_options)), "null",
       "1, 3, 6, 15"},
      {"loopback, not IPv4", family({0, 0, 0, 24}, dhcp_ipv4(discover_options)), nullptr, ""},
      {"no magic cookie", ethernet(dhcp_ipv4({}, false)), "ethernet", ""},
      {"end before the list", ethernet(dhcp_ipv4({53, 1, 1, 255, 55, 1, 1})), "ethernet", ""},
      {"IPv6", ethernet(dhcp_ipv4(discover_options), {}, {0x86, 0xDD}), nullptr, ""},
      {"cut before chaddr", bytes(60, 0), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = summarize_frame(c.frame);
    if (c.link == nullptr) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_STREQ(s->link, c.link);
    EXPECT_EQ(s->chaddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF}));
    EXPECT_EQ(s->relay, (std::array<uint8_t, 4>{10, 1, 2, 254}));
    EXPECT_EQ(s->fingerprint, c.fingerprint);
  }
}

TEST(SummarizeFrame, ReadsTheMessageTypeVendorClassHostNameAndRequestList) {
  using text = std::optional<std::string>;
  struct Case {
    const char* name;
    bytes frame;
    std::optional<int> message_type;
    text vendor_class;
    text hostname;
    bytes request_list;
    const char* fingerprint;
  };
  auto eth = [](const bytes& options) { return ethernet(dhcp_ipv4(options)); };
  const std::string raw_name("\x00\xFF\"\\\x80", 5);
  bytes all_codes;
  for (int code = 1; code <= 255; ++code) all_codes.push_back(static_cast<uint8_t>(code));
  const Case cases[] = {
      {"discover", eth(discover_options), 1, std::nullopt, std::nullopt, {1, 3, 6, 15}, "1, 3, 6, 15"},
      {"all three in front of the list",
       eth({53, 1, 3, 60, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0', 12, 4, 'h', 'o', 's', 't', 55, 2, 1, 3, 255}),
       3, "MSFT 5.0", "host", {1, 3}, "1, 3"},
      {"behind the list", eth({55, 2, 1, 3, 60, 3, 'a', 'b', 'c', 12, 1, 'h', 53, 1, 8, 255}), 8, "abc", "h",
       {1, 3}, "1, 3"},
      {"padding between options", eth({0, 0, 53, 1, 5, 0, 12, 2, 'p', 'c', 0, 255}), 5, std::nullopt, "pc", {}, ""},
      {"empty bodies", eth({60, 0, 12, 0, 255}), std::nullopt, "", "", {}, ""},
      {"any bytes in the body", eth({12, 5, 0x00, 0xFF, '"', '\\', 0x80, 255}), std::nullopt, std::nullopt,
       raw_name, {}, ""},
      {"message type of two bytes", eth({53, 2, 1, 1, 255}), std::nullopt, std::nullopt, std::nullopt, {}, ""},
      {"message type without a body", eth({53, 0, 12, 1, 'x', 255}), std::nullopt, std::nullopt, "x", {}, ""},
      {"behind END", eth({53, 1, 1, 255, 12, 1, 'x', 60, 1, 'y'}), 1, std::nullopt, std::nullopt, {}, ""},
      {"the first of two", eth({12, 1, 'a', 12, 1, 'b', 255}), std::nullopt, std::nullopt, "a", {}, ""},
      {"body past the end of the message", eth({53, 1, 2, 12, 10, 'a', 'b'}), 2, std::nullopt, std::nullopt, {},
       ""},
      // The message type lies inside the body the vendor class claims.
      {"truncated body hides what follows", eth({60, 50, 'x', 53, 1, 1}), std::nullopt, std::nullopt,
       std::nullopt, {}, ""},
      {"no length byte at the end", eth({53, 1, 7, 60}), 7, std::nullopt, std::nullopt, {}, ""},
      // Ethernet pads short frames: bytes past the IPv4 datagram are not options.
      {"bytes behind the IPv4 datagram", cat(eth({53, 1, 1}), {12, 3, 'a', 'b', 'c'}), 1, std::nullopt,
       std::nullopt, {}, ""},
      {"no magic cookie", ethernet(dhcp_ipv4({53, 1, 1, 12, 1, 'x'}, false)), std::nullopt, std::nullopt,
       std::nullopt, {}, ""},
      {"cooked capture", cooked(dhcp_ipv4({53, 1, 3, 12, 2, 'c', 'c', 55, 1, 1, 255})), 3, std::nullopt, "cc",
       {1}, "1"},
      {"zero code in the list", eth({55, 5, 1, 3, 0, 6, 15, 255}), std::nullopt, std::nullopt, std::nullopt,
       {1, 3}, "1, 3"},
      {"zero code first", eth({55, 3, 0, 1, 3, 255}), std::nullopt, std::nullopt, std::nullopt, {}, ""},
      {"list cut by the end of the message", eth({53, 1, 1, 55, 10, 1, 3, 6}), 1, std::nullopt, std::nullopt,
       {1, 3, 6}, "1, 3, 6"},
      {"255 codes, none zero", eth(cat({55, 255}, all_codes)), std::nullopt, std::nullopt, std::nullopt, all_codes,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = summarize_frame(c.frame);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->message_type ? std::optional<int>(*s->message_type) : std::nullopt, c.message_type);
    EXPECT_EQ(s->vendor_class, c.vendor_class);
    EXPECT_EQ(s->hostname, c.hostname);
    EXPECT_EQ(s->request_list, c.request_list);
    if (c.fingerprint != nullptr) {
      EXPECT_EQ(s->fingerprint, c.fingerprint);
    }
  }
}

TEST(ReportLines, ShowTheFrameOnlyForAGoodReport) {
  const frame_summary f{"linux-cooked", {0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8}, {10, 1, 2, 254},
                        "1, 3, 6, 12, 15, 28, 42", {1, 3, 6, 12, 15, 28, 42}, 3,
                        "dhcpcd-10.0.6:Linux", "laptop\"7\""};
  const frame_summary bare{"ethernet", {0x02, 0, 0, 0, 0, 1}, {0, 0, 0, 0}, "", {}, std::nullopt,
                           std::nullopt, ""};
  const timespec at{1797340287, 42'000'000};  // 2026-12-15T13:11:27.042Z
  struct Case {
    const char* name;
    report_view r;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"good", {"127.0.0.1:40001", 356, report_status::ok, f, at},
       "127.0.0.1:40001 356 bytes ok, source address: 06:4E:61:A1:2D:D8, relay address: "
       "10.1.2.254, raw: 1, 3, 6, 12, 15, 28, 42",
       R"({"sender":"127.0.0.1:40001","length":356,"status":"ok","link":"linux-cooked",)"
       R"("source_address":"06:4E:61:A1:2D:D8","relay_address":"10.1.2.254",)"
       R"("fingerprint":"1, 3, 6, 12, 15, 28, 42","request_list":[1,3,6,12,15,28,42],)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":3,)"
       R"("vendor_class":"dhcpcd-10.0.6:Linux","hostname":"laptop\"7\""})"},
      {"good, no list and no options", {"127.0.0.1:40001", 300, report_status::ok, bare, at},
       "127.0.0.1:40001 300 bytes ok, source address: 02:00:00:00:00:01, relay address: 0.0.0.0, raw: ",
       R"({"sender":"127.0.0.1:40001","length":300,"status":"ok","link":"ethernet",)"
       R"("source_address":"02:00:00:00:00:01","relay_address":"0.0.0.0","fingerprint":"",)"
       R"("request_list":[],"time":"2026-12-15T13:11:27.042Z","message_type":null,)"
       R"("vendor_class":null,"hostname":""})"},
      {"good, no DHCP message", {"10.0.0.2:9", 8, report_status::ok, std::nullopt, at},
       "10.0.0.2:9 8 bytes ok, no DHCP message in the frame",
       R"({"sender":"10.0.0.2:9","length":8,"status":"ok","link":null,"source_address":null,)"
       R"("relay_address":null,"fingerprint":null,"request_list":null,)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":null,"vendor_class":null,"hostname":null})"},
      // The frame is only shown for a good report, whatever the view holds.
      {"rejected", {"127.0.0.1:40001", 3, report_status::bad_header, f, at},
       "127.0.0.1:40001 3 bytes rejected: bad header",
       R"({"sender":"127.0.0.1:40001","length":3,"status":"bad header","link":null,)"
       R"("source_address":null,"relay_address":null,"fingerprint":null,"request_list":null,)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":null,"vendor_class":null,"hostname":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_line(c.r), c.text);
    EXPECT_EQ(json_line(c.r), c.json);
  }
}

TEST(JsonString, KeepsValidUtf8AndEscapesEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  // Strings are spelled with separate literals where a hex escape would
  // otherwise swallow the next character.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "host-1.example", "host-1.example"},
      {"space and tilde", " ~", " ~"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"C0 controls", "\x01\t\n\r\x1b\x1f", "\\u0001\\u0009\\u000a\\u000d\\u001b\\u001f"},
      {"DEL", "\x7f", "\\u007f"},
      {"2-byte, U+00E9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"2-byte, U+00A0 and U+07FF", "\xC2\xA0\xDF\xBF", "\xC2\xA0\xDF\xBF"},
      {"2-byte C1 controls U+0080 and U+009F", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"3-byte, U+20AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"3-byte, U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"3-byte, U+D7FF and U+E000", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
      {"3-byte, U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"4-byte, U+1F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"4-byte, U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes", "\x80" "a\xBF", "\\u0080a\\u00bf"},
      {"bytes that start nothing", "\xC0\xC1\xF5\xF8\xFE\xFF", "\\u00c0\\u00c1\\u00f5\\u00f8\\u00fe\\u00ff"},
      {"overlong NUL", "\xC0\x80", "\\u00c0\\u0080"},
      {"overlong slash, 2 bytes", "\xC0\xAF", "\\u00c0\\u00af"},
      {"overlong U+007F, 2 bytes", "\xC1\xBF", "\\u00c1\\u00bf"},
      {"overlong U+07FF, 3 bytes", "\xE0\x9F\xBF", "\\u00e0\\u009f\\u00bf"},
      {"overlong U+FFFF, 4 bytes", "\xF0\x8F\xBF\xBF", "\\u00f0\\u008f\\u00bf\\u00bf"},
      {"surrogate U+D800", "\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},
      {"surrogate U+DFFF", "\xED\xBF\xBF", "\\u00ed\\u00bf\\u00bf"},
      {"U+110000", "\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"5-byte form", "\xF8\x88\x80\x80\x80", "\\u00f8\\u0088\\u0080\\u0080\\u0080"},
      {"truncated 2-byte at the end", "a\xC3", "a\\u00c3"},
      {"truncated 3-byte at the end", "\xE2\x82", "\\u00e2\\u0082"},
      {"truncated 4-byte at the end", "\xF0\x9F\x98", "\\u00f0\\u009f\\u0098"},
      {"truncated 2-byte before ASCII", "\xC3" "A", "\\u00c3A"},
      {"truncated 3-byte before a quote", "\xE2\x82\"", "\\u00e2\\u0082\\\""},
      {"truncated 3-byte before a valid sequence", "\xE2\xC3\xA9", "\\u00e2\xC3\xA9"},
      {"truncated 4-byte before a valid one", "\xF0\x9F\xF0\x9F\x98\x80", "\\u00f0\\u009f\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.in), "\"" + c.want + "\"");
  }
}

TEST(Rfc3339Utc, ShowsTheUtcTimeToTheMillisecond) {
  struct Case {
    timespec t;
    const char* want;
  };
  // Expected texts computed apart from this code, with Python's datetime.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000Z"},
      {{1797340287, 42'000'000}, "2026-12-15T13:11:27.042Z"},
      {{1709251199, 999'999'999}, "2024-02-29T23:59:59.999Z"},  // cut, not rounded
      {{946684799, 1'000'000}, "1999-12-31T23:59:59.001Z"},
      {{951782400, 999'999}, "2000-02-29T00:00:00.000Z"},
      {{2147483648, 500'000'000}, "2038-01-19T03:14:08.500Z"},
      {{4107585605, 7'000'000}, "2100-03-01T12:00:05.007Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339_utc(c.t), c.want);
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
  const char* const too_long = "its first line is longer than 1024 bytes";
  const char* const zero = "its first line holds a zero byte";
  const Case cases[] = {
      {"LF", "s3cret\nsecond line\n", false, "s3cret"},
      {"CR LF", "s3cret\r\nsecond\r\n", false, "s3cret"},
      {"no line end", "s3cret", false, "s3cret"},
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
    char path[] = "/tmp/velm-line-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    close(fd);
    if (c.missing) unlink(path);
    std::string why;
    const auto line = read_first_line(path, why);
    unlink(path);
    EXPECT_EQ(line, c.want);
    EXPECT_EQ(why.empty(), c.want.has_value()) << why;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ParsePositive, RefusesZeroSignsJunkAndWrapAround) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"1", 1},          {"60", 60},     {"2147483647", 2147483647},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
      {"2147483648", std::nullopt}, {"4294967297", std::nullopt}, {"5s", std::nullopt},
      {" 5", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_positive(c.text), c.want);
  }
}
