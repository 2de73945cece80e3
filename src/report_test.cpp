#include "report.h"

#include <arpa/inet.h>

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

TEST(SummarizeFrame, FindsTheMessageBehindEthernetOrCookedCapture) {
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

TEST(ReportLines, ShowTheFrameOnlyForAGoodReport) {
  const frame_summary f{"linux-cooked", {0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8}, {10, 1, 2, 254},
                        "1, 3, 6, 12, 15, 28, 42"};
  struct Case {
    const char* name;
    report_view r;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"good", {"127.0.0.1:40001", 356, report_status::ok, f},
       "127.0.0.1:40001 356 bytes ok, source address: 06:4E:61:A1:2D:D8, relay address: "
       "10.1.2.254, raw: 1, 3, 6, 12, 15, 28, 42",
       R"({"sender":"127.0.0.1:40001","length":356,"status":"ok","link":"linux-cooked",)"
       R"("source_address":"06:4E:61:A1:2D:D8","relay_address":"10.1.2.254",)"
       R"("fingerprint":"1, 3, 6, 12, 15, 28, 42"})"},
      {"good, no DHCP message", {"10.0.0.2:9", 8, report_status::ok, std::nullopt},
       "10.0.0.2:9 8 bytes ok, no DHCP message in the frame",
       R"({"sender":"10.0.0.2:9","length":8,"status":"ok","link":null,"source_address":null,)"
       R"("relay_address":null,"fingerprint":null})"},
      {"rejected", {"127.0.0.1:40001", 3, report_status::bad_header, std::nullopt},
       "127.0.0.1:40001 3 bytes rejected: bad header",
       R"({"sender":"127.0.0.1:40001","length":3,"status":"bad header","link":null,)"
       R"("source_address":null,"relay_address":null,"fingerprint":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_line(c.r), c.text);
    EXPECT_EQ(json_line(c.r), c.json);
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
