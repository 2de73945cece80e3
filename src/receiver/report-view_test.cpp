/*
 * Checks that a captured frame is reduced to the right DHCP keys and that the text and JSON lines
 * written of those keys match byte for byte. Builders wrap one message in the headers of each link
 * type, tables pair such frames with the expected keys, and a loop feeds each row to
 * summarize_frame or to the line writers. The first part is about DHCPv4, JSON escaping and
 * timestamps, then come DHCPv6 and its relays, and at the end DHCPv4 again for repeated options
 * and for a summary used more than once. Rows are labelled by SCOPED_TRACE, so a failure names its
 * case. The shared constants are built from one another in order of definition, so a new one
 * belongs behind those it uses.
 */
#include "report-view.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dhcp-frame.h"
#include "lib.h"
#include "test_frames.h"

namespace {

using test_frames::bytes;
using test_frames::cat;
using test_frames::dhcp_ipv4;
using test_frames::ethernet;
using test_frames::radiotap;
using test_frames::wlan;

// Linux cooked capture v1: packet type, ARPHRD_ETHER, address length, the
// address padded to eight bytes, protocol.
bytes cooked(const bytes& payload) {
  // Sixteen bytes, with the protocol in the last two (index 14 and 15). The IPv6 case further down
  // overwrites just these two bytes with 86 DD, so the layout must stay as it is. The address
  // takes six bytes and the two zeros behind it fill its field of eight.
  const bytes h = {0, 4, 0, 1, 0, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0, 0x08, 0x00};
  return cat(h, payload);
}

// Read as code, length, body: 53 with one byte, message type 1; 55 with four bytes, the codes 1,
// 3, 6 and 15; then END (255). A frame built with these options and the cookie must therefore give
// the fingerprint "1, 3, 6, 15".
const bytes discover_options = {53, 1, 1, 55, 4, 1, 3, 6, 15, 255};

// Linux cooked capture v2: protocol, reserved, interface index, ARPHRD_ETHER,
// packet type, address length, the address (eight bytes).
bytes cooked_v2(const bytes& payload) {
  // Twenty bytes, and here the protocol comes first (index 0 and 1) instead of last as in v1. The
  // IPv6 case further down patches those two bytes. The address again has two bytes of padding
  // behind it.
  const bytes h = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0};
  return cat(h, payload);
}

// The four-byte address family of BSD and OpenBSD loopback captures.
bytes family(const bytes& order, const bytes& payload) { return cat(order, payload); }
// Family 2 with the most significant byte first. BSD loopback takes either byte order and would
// accept these bytes too, so the expected name "loop" also shows that the list of link types is
// tried in its order.
const bytes af_inet_network_order = {0, 0, 0, 2};
// The same family with the least significant byte first. Read in network byte order it would be
// 0x02000000, which is not IPv4, so "loop" has to refuse the frame and the later entry "null" has
// to take it.
const bytes af_inet_little_endian = {2, 0, 0, 0};

// A report and the text and JSON lines the receiver must write of it.
struct line_case {
  const char* name;
  report_view r;
  const char* text;
  const char* json;
};

// Uses EXPECT throughout, so one wrong line does not keep the other cases from being checked. Both
// lines are compared whole, which makes the order of the JSON keys and the spacing of the text
// part of what is tested.
void expect_lines(std::span<const line_case> cases) {
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_line(c.r), c.text);
    EXPECT_EQ(json_line(c.r), c.json);
  }
}

}  // namespace

// The same DHCP message is put behind different headers, so that only the link name may change
// while address, relay and request list stay equal. The rows without a link name matter as much: a
// wrong guess at a link type must not find a message in bytes that hold none, for example an IPv4
// datagram announced as IPv6.
TEST(SummarizeFrame, FindsTheMessageBehindEveryLinkTypeAndNamesIt) {
  struct Case {
    const char* name;
    bytes frame;
    const char* link;  // nullptr: no message
    // Compared only when a message is expected, so the empty string in the rows without a link has
    // no effect.
    const char* fingerprint;
  };
  // The row without the magic cookie still expects "ethernet": when no link type gives a message
  // with the cookie, a plain BOOTP message is accepted, and its fingerprint stays empty. In the
  // row where END comes before the list, option 55 stands behind code 255 and must not be read.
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
      // 802.11 located by its headers: QoS data with HT Control (order bit),
      // four addresses, radiotap headers of their own lengths.
      {"802.11 QoS with HT Control", wlan(dhcp_ipv4(discover_options), 0x88, 0x81), "ieee802-11",
       "1, 3, 6, 15"},
      {"802.11 four addresses", wlan(dhcp_ipv4(discover_options), 0x08, 0x03), "ieee802-11",
       "1, 3, 6, 15"},
      {"radiotap 60, QoS with HT Control", radiotap(wlan(dhcp_ipv4(discover_options), 0x88, 0x81), 60),
       "ieee802-11-radio", "1, 3, 6, 15"},
      {"radiotap 18, plain data", radiotap(wlan(dhcp_ipv4(discover_options)), 18), "ieee802-11-radio",
       "1, 3, 6, 15"},
      {"802.11 management frame", wlan(dhcp_ipv4(discover_options), 0x00, 0x00), nullptr, ""},
      {"radiotap longer than the frame", [] {
         bytes f = radiotap(wlan(dhcp_ipv4(discover_options)), 8);
         // The radiotap length is little-endian in bytes 2 and 3. With 8 in the low byte and 4 in
         // the high byte it becomes 8 + 4 * 256 = 1032, which points far behind the last byte of
         // this frame.
         f[3] = 0x04;  // it_len 1032
         return f;
       }(), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = summarize_frame(c.frame);
    if (c.link == nullptr) {
      EXPECT_FALSE(s.has_value());
      // Leaves before the checks below, which read through s and need it to hold a summary.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference s. A failure here ends the
    // whole test, so the rows behind it are not run.
    ASSERT_TRUE(s.has_value());
    // The link is a pointer to characters, so the text has to be compared; EXPECT_EQ would compare
    // the two pointers.
    EXPECT_STREQ(s->link, c.link);
    EXPECT_EQ(s->chaddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF}));
    EXPECT_EQ(s->relay, (std::array<uint8_t, 4>{10, 1, 2, 254}));
    EXPECT_EQ(s->fingerprint, c.fingerprint);
  }
}

// Each row gives an option area and what four keys must come out as. The rows keep apart an option
// that is missing (nullopt) and one with an empty body (an empty string), and they place options
// before, behind and between others, since the position must not matter as long as they come
// before END.
TEST(SummarizeFrame, ReadsTheMessageTypeVendorClassHostNameAndRequestList) {
  using text = std::optional<std::string>;
  struct Case {
    const char* name;
    bytes frame;
    // An int, while the summary holds a uint8_t. The check below widens the summary's value the
    // same way, so the two optionals compare as numbers.
    std::optional<int> message_type;
    text vendor_class;
    text hostname;
    bytes request_list;
    const char* fingerprint;
  };
  auto eth = [](const bytes& options) { return ethernet(dhcp_ipv4(options)); };
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. The five bytes are 00, FF, a quote, a backslash and 80, the same as the body
  // of option 12 in the row that uses it.
  const std::string raw_name("\x00\xFF\"\\\x80", 5);
  bytes all_codes;
  // The counter is an int on purpose. A uint8_t could not pass 255, it would wrap to 0 and the
  // loop would not end. Zero is left out because it ends a request list.
  for (int code = 1; code <= 255; ++code) all_codes.push_back(static_cast<uint8_t>(code));
  // A body cut by the end of the message is treated in two ways. A host name that claims ten bytes
  // and has two gives nullopt, but a request list that claims ten and has 1, 3, 6 gives those
  // three. A claimed length also covers what follows: with 60, 50, 'x', 53, 1, 1 the message type
  // lies inside the vendor class and is not seen. A zero code ends the list, so 1, 3, 0, 6, 15
  // gives 1, 3.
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
    // The row with all 255 codes gives no fingerprint text, since writing it out would be long.
    // Its request list has been compared just above, so the codes themselves are still checked.
    if (c.fingerprint != nullptr) {
      EXPECT_EQ(s->fingerprint, c.fingerprint);
    }
  }
}

// Each row mostly sets one key and expects nullopt for the rest, which shows that a malformed body
// spoils its own key and does not leak into another. Broken bodies must still give a summary: the
// loop asserts that one exists for every row.
TEST(SummarizeFrame, ReadsTheKeysThatTellDevicesApartAndRefusesHostileBodies) {
  using text = std::optional<std::string>;
  using hex = std::optional<bytes>;
  using relay = std::optional<relay_agent_info>;
  struct Case {
    const char* name;
    bytes frame;
    // An empty list and nullopt mean different things. Empty says that the area was walked to its
    // end and held no option; nullopt says that an option ran past the message, so the order would
    // be incomplete. A message without the cookie gives nullopt as well. A repeated code is listed
    // each time it comes, as in 61, 61, 50, 50.
    std::optional<bytes> options;
    hex client_id;
    text fqdn;
    // The first option 50 decides, even when its size is wrong: a three-byte body followed by a
    // good four-byte one gives nullopt. An address read before a broken option is kept, though the
    // list of all codes is nullopt in that row.
    std::optional<std::array<uint8_t, 4>> requested_address;
    // An empty option 82 gives a value whose two ids are both nullopt, while a sub-option that
    // runs past the body makes the whole value nullopt. Unknown sub-options are stepped over by
    // their length, and of two remote ids the first counts.
    relay relay_agent;
    // Only the low twelve bits of a tag are its id; the upper four hold priority and a flag. So E0
    // 07 gives 7 and 1F FF gives 4095. With two tags the outer one comes first, as in 100, 4095.
    std::vector<uint16_t> vlan;
    // True when bit 0x02 of the first address byte is set. DA is 1101 1010 in binary and has it,
    // while 00 does not, nor does 01, which is the group bit alone.
    bool mac_local;
  };
  auto eth = [](const bytes& options) { return ethernet(dhcp_ipv4(options)); };
  // Sets the client hardware address inside the message, which is where the summary takes it from.
  // The options are a message type and END, so these rows expect the code list 53.
  auto from = [](const bytes& chaddr) { return ethernet(dhcp_ipv4({53, 1, 1, 255}, true, chaddr)); };
  // Type 1 and an address that differs from the one in chaddr in its fifth byte (AB, not A0), so a
  // client id filled from the hardware address would not match.
  const bytes o61 = {61, 7, 1, 0x02, 0x00, 0x5E, 0x10, 0xAB, 0xFF};
  const bytes o50 = {50, 4, 192, 168, 1, 9};
  // Flags S and E, both RCODEs, then "laptop.example" in labels and the root.
  const bytes o81 = {81, 19, 0x05, 0, 0, 6, 'l', 'a', 'p', 't', 'o', 'p',
                     7,  'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  // Circuit id 00 04 00 0A, then remote id "rem1".
  const bytes o82 = {82, 12, 1, 4, 0x00, 0x04, 0x00, 0x0A, 2, 4, 'r', 'e', 'm', '1'};
  // Puts the options in the order 53, 61, 50, 12, 81, 60, 55, 82. It is not sorted, so the
  // expected code list proves that wire order is kept. The row without the cookie reuses these
  // bytes and must find none of them.
  const bytes with_all = cat(cat(cat(cat(cat({53, 1, 3}, o61), o50), {12, 2, 'p', 'c'}), o81),
                             cat(cat({60, 3, 'a', 'b', 'c', 55, 3, 1, 3, 6}, o82), {255}));
  const relay both{relay_agent_info{bytes{0x00, 0x04, 0x00, 0x0A}, bytes{'r', 'e', 'm', '1'}}};
  // The option's length is the name plus three bytes, for the flags and the two RCODEs. It has to
  // fit in one byte, so a name may have at most 252 bytes here; the longest in the table, a label
  // of 64 with its length byte, makes 68.
  const auto fqdn = [eth](uint8_t flags, const bytes& name) {
    return eth(cat(cat({81, static_cast<uint8_t>(3 + name.size()), flags, 0, 0}, name), {255}));
  };
  // Cooked capture v2 names the tag's type in its header and has the tag
  // behind it, where the IPv4 header would be.
  const auto tagged_cooked_v2 = [](const bytes& ip) {
    return cat({0x81, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0, 0x00, 0x09,
                0x08, 0x00},
               ip);
  };
  const auto tagged_cooked = [](const bytes& ip) {
    // The tag is 20 05: the upper four bits are 2 and have to be dropped, which leaves id 5. The
    // real type 08 00 stands behind the tag, so the IPv4 header starts four bytes later than in an
    // untagged cooked frame.
    return cat({0, 4, 0, 1, 0, 6, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF, 0, 0, 0x81, 0x00, 0x20, 0x05, 0x08, 0x00},
               ip);
  };
  // Every frame but those from() builds comes from 02:00:5E:10:A0:FF, a
  // locally administered address.
  const Case cases[] = {
      {"a request with every key", eth(with_all), bytes{53, 61, 50, 12, 81, 60, 55, 82},
       bytes{1, 0x02, 0x00, 0x5E, 0x10, 0xAB, 0xFF}, "laptop.example", std::array<uint8_t, 4>{192, 168, 1, 9},
       both, {}, true},
      {"pad and end left out, nothing read behind end",
       eth({0, 0, 53, 1, 1, 0, 255, 61, 1, 9, 50, 4, 1, 2, 3, 4}), bytes{53}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"no options at all", eth({}), bytes{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
       true},
      {"the first of a repeated option, even of the wrong size",
       eth({61, 1, 0xAA, 61, 1, 0xBB, 50, 3, 1, 2, 3, 50, 4, 10, 0, 0, 1, 255}), bytes{61, 61, 50, 50},
       bytes{0xAA}, std::nullopt, std::nullopt, std::nullopt, {}, true},
      {"empty client id", eth({61, 0, 255}), bytes{61}, bytes{}, std::nullopt, std::nullopt, std::nullopt, {},
       true},
      {"requested address of five bytes", eth({50, 5, 1, 2, 3, 4, 5, 255}), bytes{50}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, {}, true},
      // The search for an option stops at one that runs past the message, and
      // the order of all options would be incomplete.
      {"body past the end of the message", eth({53, 1, 1, 61, 20, 1, 2}), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, {}, true},
      {"no length byte at the end", eth({53, 1, 1, 50, 4, 10, 0, 0, 1, 61}), std::nullopt, std::nullopt,
       std::nullopt, std::array<uint8_t, 4>{10, 0, 0, 1}, std::nullopt, {}, true},
      {"no magic cookie", ethernet(dhcp_ipv4(with_all, false)), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"fqdn as text when flag E is clear", fqdn(0x01, {'h', 'o', 's', 't'}), bytes{81}, std::nullopt, "host",
       std::nullopt, std::nullopt, {}, true},
      {"fqdn text that looks like labels stays text", fqdn(0x00, {1, 'x'}), bytes{81}, std::nullopt,
       std::string("\x01x"), std::nullopt, std::nullopt, {}, true},
      {"fqdn labels without the root: a partial name", fqdn(0x04, {4, 'h', 'o', 's', 't'}), bytes{81},
       std::nullopt, "host", std::nullopt, std::nullopt, {}, true},
      {"fqdn with no name", fqdn(0x04, {}), bytes{81}, std::nullopt, "", std::nullopt, std::nullopt, {},
       true},
      {"fqdn with the root alone", fqdn(0x04, {0}), bytes{81}, std::nullopt, "", std::nullopt, std::nullopt,
       {}, true},
      {"fqdn label with a dot and a backslash in it", fqdn(0x04, {3, 'a', '.', 'b', 1, '\\', 0}), bytes{81},
       std::nullopt, "a\\.b.\\\\", std::nullopt, std::nullopt, {}, true},
      {"fqdn label past the option", fqdn(0x04, {1, 'a', 5, 'b', 'c'}), bytes{81}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"fqdn compression pointer", fqdn(0x04, {1, 'a', 0xC0, 0x0C}), bytes{81}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"fqdn label of 64", fqdn(0x04, cat({64}, bytes(64, 'a'))), bytes{81}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"fqdn bytes behind the root", fqdn(0x04, {1, 'a', 0, 1, 'b'}), bytes{81}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"fqdn of two bytes", eth({81, 2, 0x04, 0, 255}), bytes{81}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, {}, true},
      {"relay agent option, empty", eth({82, 0, 255}), bytes{82}, std::nullopt, std::nullopt, std::nullopt,
       relay_agent_info{}, {}, true},
      {"relay agent, other sub-options skipped, the first of two counts",
       eth({82, 11, 9, 1, 0xFF, 2, 1, 0xAB, 2, 1, 0xCD, 5, 0, 255}), bytes{82}, std::nullopt, std::nullopt,
       std::nullopt, relay_agent_info{std::nullopt, bytes{0xAB}}, {}, true},
      {"relay agent sub-option past the option", eth({82, 4, 1, 3, 0xAA, 0xBB, 255}), bytes{82}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, {}, true},
      {"relay agent sub-option without its length", eth({82, 4, 1, 1, 0xAA, 2, 255}), bytes{82}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, {}, true},
      {"802.1Q tag with a priority", ethernet(dhcp_ipv4({255}), {0x81, 0x00, 0xE0, 0x07}), bytes{},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {7}, true},
      {"802.1ad outside 802.1Q", ethernet(dhcp_ipv4({255}), {0x88, 0xA8, 0x00, 0x64, 0x81, 0x00, 0x1F, 0xFF}),
       bytes{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {100, 4095}, true},
      {"cooked capture with the tag the kernel put back", tagged_cooked(dhcp_ipv4({255})), bytes{},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {5}, true},
      {"cooked capture v2 with a tag", tagged_cooked_v2(dhcp_ipv4({255})), bytes{},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {9}, true},
      {"universally administered address", from({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), bytes{53},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, false},
      {"group bit alone", from({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}), bytes{53}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, false},
      {"all zeros", from({0, 0, 0, 0, 0, 0}), bytes{53}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, {}, false},
      {"local bit and zeros", from({0x02, 0, 0, 0, 0, 0}), bytes{53}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
      {"random address", from({0xDA, 0x11, 0x22, 0x33, 0x44, 0x55}), bytes{53}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = summarize_frame(c.frame);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->options, c.options);
    EXPECT_EQ(s->client_id, c.client_id);
    EXPECT_EQ(s->fqdn, c.fqdn);
    EXPECT_EQ(s->requested_address, c.requested_address);
    // Asserted because the lines below read through both optionals once the row expects a value.
    // The ids are then compared one by one, as relay_agent_info has no equality operator.
    ASSERT_EQ(s->relay_agent.has_value(), c.relay_agent.has_value());
    if (c.relay_agent) {
      EXPECT_EQ(s->relay_agent->circuit_id, c.relay_agent->circuit_id);
      EXPECT_EQ(s->relay_agent->remote_id, c.relay_agent->remote_id);
    }
    EXPECT_EQ(s->vlan, c.vlan);
    EXPECT_EQ(s->mac_local, c.mac_local);
  }
}

// The summaries are filled in by hand instead of from a frame, so a failure here points at the
// line writers. The expected JSON is built from adjacent raw literals, which the compiler joins
// without a newline into the one line that is wanted.
TEST(ReportLines, ShowTheFrameOnlyForAGoodReport) {
  // The values are given by position and must follow the order of the fields in frame_summary; a
  // field added in the middle there has to be added here too. The host name holds quotes and the
  // FQDN a backslash, so both must come out escaped: laptop\.7.example is written with a doubled
  // backslash.
  const frame_summary f{"linux-cooked", {0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8}, {10, 1, 2, 254},
                        "1, 3, 6, 12, 15, 28, 42", {1, 3, 6, 12, 15, 28, 42}, 3,
                        "dhcpcd-10.0.6:Linux", "laptop\"7\"",
                        bytes{53, 61, 50, 12, 81, 60, 55, 82},
                        bytes{0x01, 0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8},
                        "laptop\\.7.example",
                        std::array<uint8_t, 4>{192, 168, 1, 9},
                        relay_agent_info{bytes{0x00, 0x04, 0x00, 0x0A, 0x00, 0x01}, std::nullopt},
                        {7, 4095},
                        true,
                        4,
                        std::nullopt};
  // Covers the difference between empty and absent in the JSON: the empty host name is written as
  // "", the missing vendor class as null, and the empty relay agent as an object with two nulls.
  // The address has the local bit while mac_local is false, and the line has to show the flag as
  // it is given.
  const frame_summary bare{"ethernet", {0x02, 0, 0, 0, 0, 1}, {0, 0, 0, 0}, "", {}, std::nullopt,
                           std::nullopt, "", bytes{}, std::nullopt, std::nullopt, std::nullopt,
                           relay_agent_info{}, {}, false, 4, std::nullopt};
  const timespec at{1797340287, 42'000'000};  // 2026-12-15T13:11:27.042Z
  // Without a frame every key is still written, with null as its value, so each line has the same
  // keys in the same order. A good report with an untagged frame has "vlan":[] and one without a
  // DHCP message has "vlan":null. The last row holds a full summary under a bad status, and
  // nothing of it may appear.
  const line_case cases[] = {
      {"good", {"127.0.0.1:40001", 356, report_status::ok, f, at},
       "127.0.0.1:40001 356 bytes ok, source address: 06:4E:61:A1:2D:D8, relay address: "
       "10.1.2.254, raw: 1, 3, 6, 12, 15, 28, 42",
       R"({"sender":"127.0.0.1:40001","length":356,"status":"ok","link":"linux-cooked",)"
       R"("source_address":"06:4E:61:A1:2D:D8","relay_address":"10.1.2.254",)"
       R"("fingerprint":"1, 3, 6, 12, 15, 28, 42","request_list":[1,3,6,12,15,28,42],)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":3,)"
       R"("vendor_class":"dhcpcd-10.0.6:Linux","hostname":"laptop\"7\"",)"
       R"("options":[53,61,50,12,81,60,55,82],"client_id":"01064e61a12dd8",)"
       R"("fqdn":"laptop\\.7.example","requested_address":"192.168.1.9",)"
       R"("relay_agent":{"circuit_id":"0004000a0001","remote_id":null},"vlan":[7,4095],)"
       R"("mac_local":true,"family":4,"duid_type":null,"enterprise":null})"},
      {"good, no list and no options", {"127.0.0.1:40001", 300, report_status::ok, bare, at},
       "127.0.0.1:40001 300 bytes ok, source address: 02:00:00:00:00:01, relay address: 0.0.0.0, raw: ",
       R"({"sender":"127.0.0.1:40001","length":300,"status":"ok","link":"ethernet",)"
       R"("source_address":"02:00:00:00:00:01","relay_address":"0.0.0.0","fingerprint":"",)"
       R"("request_list":[],"time":"2026-12-15T13:11:27.042Z","message_type":null,)"
       R"("vendor_class":null,"hostname":"","options":[],"client_id":null,"fqdn":null,)"
       R"("requested_address":null,"relay_agent":{"circuit_id":null,"remote_id":null},)"
       R"("vlan":[],"mac_local":false,"family":4,"duid_type":null,"enterprise":null})"},
      {"good, no DHCP message", {"10.0.0.2:9", 8, report_status::ok, std::nullopt, at},
       "10.0.0.2:9 8 bytes ok, no DHCP message in the frame",
       R"({"sender":"10.0.0.2:9","length":8,"status":"ok","link":null,"source_address":null,)"
       R"("relay_address":null,"fingerprint":null,"request_list":null,)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":null,"vendor_class":null,"hostname":null,)"
       R"("options":null,"client_id":null,"fqdn":null,"requested_address":null,)"
       R"("relay_agent":null,"vlan":null,"mac_local":null,"family":null,"duid_type":null,)"
       R"("enterprise":null})"},
      // The frame is only shown for a good report, whatever the view holds.
      {"rejected", {"127.0.0.1:40001", 3, report_status::bad_header, f, at},
       "127.0.0.1:40001 3 bytes rejected: bad header",
       R"({"sender":"127.0.0.1:40001","length":3,"status":"bad header","link":null,)"
       R"("source_address":null,"relay_address":null,"fingerprint":null,"request_list":null,)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":null,"vendor_class":null,"hostname":null,)"
       R"("options":null,"client_id":null,"fqdn":null,"requested_address":null,)"
       R"("relay_agent":null,"vlan":null,"mac_local":null,"family":null,"duid_type":null,)"
       R"("enterprise":null})"},
  };
  expect_lines(cases);
}

// A valid sequence passes through whole, but an invalid one is given up a single byte at a time,
// and reading goes on at the very next byte. So E2 C3 A9 gives an escape for E2 and then the valid
// C3 A9 unchanged. The rows sit on both sides of each limit: ED 9F BF passes as the last code
// point before the surrogates, ED A0 80 does not.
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
    // The quotes are added here because json_string returns them as part of its result.
    EXPECT_EQ(json_string(c.in), "\"" + c.want + "\"");
  }
}

// Covers the epoch, leap days in 2000 and 2024, a time that does not fit in signed 32-bit seconds,
// and 1 March 2100, which goes wrong by a day if 2100 is taken for a leap year. Milliseconds are
// nanoseconds divided by a million and cut: 999'999 gives .000 and 999'999'999 gives .999, so a
// time is not shown later than it was.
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


// ---- DHCPv6

namespace {

using test_frames::dhcpv6;
using test_frames::opt6;
using test_frames::ethernet_ipv6;
using test_frames::relay_forw;
using test_frames::udp_ipv6;

// DHCPv6 option codes take two bytes, so these ten bytes are the five codes 23, 24, 39, 82 and 83.
const bytes oro5 = opt6(6, {0, 23, 0, 24, 0, 39, 0, 82, 0, 83});  // dhcpcd's request
// Type 1, hardware type 1, four bytes of time and then the link-layer address. That address ends
// in 01 while the frames' own source ends in FF, which lets the tests tell which of the two a
// summary took.
const bytes duid_llt = opt6(1, {0, 1, 0, 1, 0x2B, 0x1C, 0x3D, 0x4E, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0x01});
// Must stay behind the two options it is made of: constants at namespace scope in one file are
// initialized in the order they are defined, and earlier it would be built from strings of bytes
// not yet filled.
const bytes solicit6 = dhcpv6(1, cat(duid_llt, oro5));

}  // namespace

// Every row carries the same Solicit, so the keys must be equal whatever is in front of it. The
// row to port 53 shows that a datagram to another port does not count, even when its payload is a
// complete DHCPv6 message.
TEST(SummarizeFrame, FindsDhcpv6BehindEveryLinkTypeOnlyWhereThereIsNoDhcpv4) {
  const bytes ip = udp_ipv6(solicit6);
  const bytes v6_type = {0x86, 0xDD};
  struct Case {
    const char* name;
    bytes frame;
    const char* link;
  };
  const Case cases[] = {
      {"ethernet", ethernet(ip, {}, v6_type), "ethernet"},
      {"two tags", ethernet(ip, {0x88, 0xA8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x08}, v6_type),
       "ethernet"},
      {"cooked capture", [&] {
         // The cooked builder writes the IPv4 type, so the protocol is replaced afterwards by 86
         // DD; left as it was, the header would announce IPv4 over an IPv6 datagram.
         bytes f = cooked(ip);
         f[14] = 0x86;
         f[15] = 0xDD;
         return f;
       }(), "linux-cooked"},
      {"cooked capture v2", [&] {
         bytes f = cooked_v2(ip);
         f[0] = 0x86;
         f[1] = 0xDD;
         return f;
       }(), "linux-cooked-v2"},
      {"raw IPv6", ip, "raw-ip"},
      {"OpenBSD loopback", family({0, 0, 0, 24}, ip), "loop"},
      {"BSD loopback, FreeBSD's number", family({28, 0, 0, 0}, ip), "null"},
      {"802.11", wlan(ip, 0x88, 0x81, test_frames::snap_ipv6), "ieee802-11"},
      {"radiotap", radiotap(wlan(ip, 0x08, 0x01, test_frames::snap_ipv6), 18), "ieee802-11-radio"},
      {"to port 53", ethernet(udp_ipv6(solicit6, 53), {}, v6_type), nullptr},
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
    EXPECT_EQ(s->family, 6);
    ASSERT_TRUE(s->v6.has_value());
    EXPECT_EQ(s->fingerprint, "23, 24, 39, 82, 83");
    EXPECT_EQ(s->v6->request_list, (std::vector<uint16_t>{23, 24, 39, 82, 83}));
    // From the DUID-LLT, whatever the link layer says.
    EXPECT_EQ(s->chaddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x5E, 0x10, 0xA0, 0x01}));
  }
  // The counterpart to the rows above: a DHCPv4 frame stays family 4 and leaves v6 unset, which
  // callers use to tell which set of keys to read.
  const auto v4 = summarize_frame(ethernet(dhcp_ipv4(discover_options)));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->family, 4);
  EXPECT_FALSE(v4->v6.has_value());
}

// Takes real frames through summarize_frame and then to both lines, unlike the test for DHCPv4
// lines. The Vendor Class option starts with 00 00 01 37, which is 311, and holds two items; only
// the first may be shown as vendor_class.
TEST(ReportLines, ShowDhcpv6KeysWithTheirOwnMeaning) {
  // A Windows-like Solicit through one relay that added its interface-id,
  // remote-id and the client's link-layer address, inside an outer relay.
  const bytes vendor = opt6(16, {0, 0, 0x01, 0x37, 0, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0',
                                 0, 2, 'x', 'y'});
  // One byte of flags comes before the name, with no RCODEs as in option 81. The name is in labels
  // although the flags are 0x01, so it has to be decoded without looking for flag E.
  const bytes fqdn = opt6(39, {0x01, 4, 'h', 'o', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0});
  // Twelve fixed bytes (the IAID and two times) come before the nested option 5, whose body is the
  // address of 16 bytes and two lifetimes of 4 each, 24 in all.
  const bytes ia_na = opt6(3, cat({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                                  opt6(5, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0x42, 0, 0, 0, 0, 0, 0, 0, 0})));
  // The order 1, 8, 16, 39, 3, 6 is what "options" must show. The relays' own options 18, 37 and
  // 79 do not belong in that list, which is about the client's message alone.
  const bytes inner = dhcpv6(1, cat(cat(cat(duid_llt, opt6(8, {0, 0})), cat(vendor, fqdn)),
                                    cat(ia_na, oro5)));
  // Option 79 carries the client's address as the relay saw it, after a two-byte hardware type. It
  // differs from the address in the DUID, and the expected source address shows that it wins over
  // the DUID.
  const bytes relay_options = cat(cat(opt6(18, {'e', 't', 'h', '0'}), opt6(37, {0, 0, 0x0D, 0xE9, 0xAB})),
                                  opt6(79, {0, 1, 0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8}));
  // The relay with number 1 is next to the client and has the options; number 2 is wrapped around
  // it and has none. The lines must show number 1, so taking the outermost header would give the
  // wrong link-address and empty ids.
  const bytes relayed = relay_forw(relay_forw(inner, 1, relay_options), 2);
  const auto full = summarize_frame(ethernet_ipv6(relayed, {0x81, 0x00, 0x00, 0x07}));
  // Not relayed, a DUID-EN and nothing else: the frame's own source.
  const auto bare =
      summarize_frame(ethernet_ipv6(dhcpv6(11, cat(opt6(1, {0, 2, 0, 0, 0, 9, 1}), opt6(6, {})))));
  // Nine relays: no client message is reached.
  bytes deep = solicit6;
  // Each turn wraps the message once more. All nine use the same number, so the expected relay
  // address is the same at whatever depth the walk stops, while the client's keys must be null and
  // its hardware address zeros.
  for (int i = 0; i < 9; ++i) deep = relay_forw(deep, 1);
  const auto too_deep = summarize_frame(ethernet_ipv6(deep));
  // Checked before the cases are made, because an empty summary is a legal value there and would
  // only show up as a line that says there is no DHCP message.
  ASSERT_TRUE(full && bare && too_deep);
  const timespec at{1797340287, 42'000'000};
  // When not relayed, the text line writes the relay address as :: but the JSON writes null. That
  // row's DUID is of type 2 and holds the number 9, yet "enterprise" is null, since that key is
  // taken from the Vendor Class option alone. The row that is too deep has "options":null, not an
  // empty list, as no client message was walked.
  const line_case cases[] = {
      {"relayed", {"127.0.0.1:40001", 400, report_status::ok, full, at},
       "127.0.0.1:40001 400 bytes ok, source address: 06:4E:61:A1:2D:D8, relay address: "
       "2001:db8:0:1::1, raw6: 23, 24, 39, 82, 83",
       R"({"sender":"127.0.0.1:40001","length":400,"status":"ok","link":"ethernet",)"
       R"("source_address":"06:4E:61:A1:2D:D8","relay_address":"2001:db8:0:1::1",)"
       R"("fingerprint":"23, 24, 39, 82, 83","request_list":[23,24,39,82,83],)"
       R"("time":"2026-12-15T13:11:27.042Z","message_type":1,"vendor_class":"MSFT 5.0",)"
       R"("hostname":null,"options":[1,8,16,39,3,6],)"
       R"("client_id":"000100012b1c3d4e02005e10a001","fqdn":"host.example",)"
       R"("requested_address":"2001:db8::42",)"
       R"("relay_agent":{"interface_id":"65746830","remote_id":"00000de9ab"},"vlan":[7],)"
       R"("mac_local":true,"family":6,"duid_type":1,"enterprise":311})"},
      {"not relayed", {"127.0.0.1:40001", 120, report_status::ok, bare, at},
       "127.0.0.1:40001 120 bytes ok, source address: 02:00:5E:10:A0:FF, relay address: ::, raw6: ",
       R"({"sender":"127.0.0.1:40001","length":120,"status":"ok","link":"ethernet",)"
       R"("source_address":"02:00:5E:10:A0:FF","relay_address":null,"fingerprint":"",)"
       R"("request_list":[],"time":"2026-12-15T13:11:27.042Z","message_type":11,)"
       R"("vendor_class":null,"hostname":null,"options":[1,6],"client_id":"00020000000901",)"
       R"("fqdn":null,"requested_address":null,"relay_agent":null,"vlan":[],"mac_local":true,)"
       R"("family":6,"duid_type":2,"enterprise":null})"},
      {"relayed too deep", {"127.0.0.1:40001", 700, report_status::ok, too_deep, at},
       "127.0.0.1:40001 700 bytes ok, source address: 00:00:00:00:00:00, relay address: "
       "2001:db8:0:1::1, raw6: ",
       R"({"sender":"127.0.0.1:40001","length":700,"status":"ok","link":"ethernet",)"
       R"("source_address":"00:00:00:00:00:00","relay_address":"2001:db8:0:1::1",)"
       R"("fingerprint":"","request_list":[],"time":"2026-12-15T13:11:27.042Z",)"
       R"("message_type":null,"vendor_class":null,"hostname":null,"options":null,)"
       R"("client_id":null,"fqdn":null,"requested_address":null,)"
       R"("relay_agent":{"interface_id":null,"remote_id":null},"vlan":[],"mac_local":false,)"
       R"("family":6,"duid_type":null,"enterprise":null})"},
  };
  expect_lines(cases);
}

// The order that the rows fix for the client's address is: option 79 of the relay, then the DUID,
// then zeros. The frame's source is allowed only in the first row, where no relay is involved.
// Taking it for a relayed message would put every client behind a relay under the relay's own
// address.
TEST(SummarizeFrame, ARelayedMessageWholeOrCutNeverTakesTheFrameSourceForTheClients) {
  // The frames come from the relay's 02:00:5E:10:A0:FF, which is never the
  // client's address once a Relay-forward is in the frame.
  using mac = std::array<uint8_t, 6>;
  using address = std::optional<std::array<uint8_t, 16>>;
  using id = std::optional<bytes>;
  const mac zeros{};
  const mac frame_source{0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
  const mac duid_source{0x02, 0x00, 0x5E, 0x10, 0xA0, 0x01};
  const mac lla_source{0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8};
  // The number goes into the eighth byte, the end of the fourth group, so each relay has a
  // link-address of its own and a row can say which relay's header was used.
  const auto link = [](uint8_t n) {
    return address{{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, n, 0, 0, 0, 0, 0, 0, 0, 1}};
  };
  const bytes lla = opt6(79, {0, 1, 0x06, 0x4E, 0x61, 0xA1, 0x2D, 0xD8});
  const bytes eth0 = opt6(18, {'e', 't', 'h', '0'});
  const id eth0_id = bytes{'e', 't', 'h', '0'};
  // A relay's header and options with no Relay Message option behind them
  // (relay_forw adds an empty one last), one whose option runs past it, and
  // the first bytes of a relay's header.
  const auto without_message = [](uint8_t n, const bytes& options) {
    bytes r = relay_forw({}, n, options);
    // Four bytes are the code and the length of the empty Relay Message option, so exactly that
    // option is removed and the relay's other options stay whole.
    r.resize(r.size() - 4);
    return r;
  };
  const auto cut_short = [](uint8_t n, const bytes& options) {
    bytes r = relay_forw(solicit6, n, options);
    // Takes five bytes off the end and leaves the option's length as it was, so the Relay Message
    // claims more than there is. The cut message must not be read in part: the row expects zeros,
    // though the DUID at its front is still complete.
    r.resize(r.size() - 5);
    return r;
  };
  const auto header_cut = [](size_t keep) {
    bytes r = relay_forw(solicit6, 1);
    // A relay's header is 34 bytes: type, hop count and two addresses of 16. Keeping 20 leaves the
    // link-address complete, in bytes 2 to 17, and still no relay address is expected, because the
    // header has to be whole before anything of it counts.
    r.resize(keep);
    return r;
  };
  struct Case {
    const char* name;
    bytes msg;
    mac source;
    address relay_address;
    bool relay_agent;
    id interface_id;
  };
  // With two relays the inner one's keys are used as soon as its header is whole, even when its
  // message is cut. If only 5 bytes of the inner header are left, the outer relay becomes the
  // nearest one that can be read, and its link-address and its option 79 are taken instead.
  const Case cases[] = {
      {"not relayed: the frame's source", dhcpv6(1, cat(opt6(1, {0, 2, 0, 0, 0, 9, 1}), oro5)),
       frame_source, std::nullopt, false, std::nullopt},
      {"relayed, whole: the DUID's", relay_forw(solicit6, 1), duid_source, link(1), true,
       std::nullopt},
      {"relayed, whole, option 79: the relay's", relay_forw(solicit6, 1, cat(eth0, lla)), lla_source,
       link(1), true, eth0_id},
      {"relay without a relay message", without_message(1, {}), zeros, link(1), true, std::nullopt},
      {"relay with an empty relay message", relay_forw({}, 1), zeros, link(1), true, std::nullopt},
      {"relay message cut short", cut_short(1, {}), zeros, link(1), true, std::nullopt},
      {"relay without a relay message, with option 79 and an interface-id",
       without_message(3, cat(eth0, lla)), lla_source, link(3), true, eth0_id},
      {"relay message cut short inside a whole relay: the inner relay's keys",
       relay_forw(cut_short(1, cat(eth0, lla)), 2), lla_source, link(1), true, eth0_id},
      {"relay header cut short: no relay read", header_cut(20), zeros, std::nullopt, false,
       std::nullopt},
      {"relay header cut short inside a whole relay: the outer relay's keys",
       relay_forw(header_cut(5), 2, lla), lla_source, link(2), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = summarize_frame(ethernet_ipv6(c.msg));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->v6.has_value());
    EXPECT_EQ(s->chaddr, c.source);
    EXPECT_EQ(s->v6->relay_address, c.relay_address);
    EXPECT_EQ(s->v6->relay_agent.has_value(), c.relay_agent);
    // Looks at both sides, since the check above does not stop the test and the next line reads
    // through the optional.
    if (c.relay_agent && s->v6->relay_agent) {
      EXPECT_EQ(s->v6->relay_agent->interface_id, c.interface_id);
    }
  }
}

// The length decides, not whether an address could be read. A body of 16 bytes holds a complete
// address and still gives nullopt, as does one of 23; from 24 on the address counts, and options
// may follow it.
TEST(SummarizeFrame, ReadsAnIaAddressOnlyWhenItsBodyHasItsFixedLength) {
  // IAID, T1, T2, then the IA Address options (RFC 8415, section 21.4).
  const bytes ia_head = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const bytes address = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  // Two lifetimes of four bytes, 3600 and 7200 seconds. They are here for their length and do not
  // appear in the summary.
  const bytes lifetimes = {0, 0, 0x0E, 0x10, 0, 0, 0x1C, 0x20};
  const std::array<uint8_t, 16> asked{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  struct Case {
    const char* name;
    bytes ia_na;
    std::optional<std::array<uint8_t, 16>> requested;
  };
  const Case cases[] = {
      {"address and lifetimes", cat(ia_head, opt6(5, cat(address, lifetimes))), asked},
      {"with an option of its own behind", cat(ia_head, opt6(5, cat(cat(address, lifetimes),
                                                                      opt6(13, {0, 0})))),
       asked},
      {"the address alone", cat(ia_head, opt6(5, address)), std::nullopt},
      {"one byte of the lifetimes short",
       cat(ia_head, opt6(5, cat(address, bytes(lifetimes.begin(), lifetimes.end() - 1)))),
       std::nullopt},
      {"shorter than an address", cat(ia_head, opt6(5, {0x20, 0x01})), std::nullopt},
      {"IA_NA without an address", ia_head, std::nullopt},
      {"IA_NA shorter than its fixed part", bytes(ia_head.begin(), ia_head.end() - 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The IA_NA stands between two good options and its own outer length is always right, so only
    // its inside is broken. The message must still be summarized, which the assertion below makes
    // sure of.
    const auto s =
        summarize_frame(ethernet_ipv6(dhcpv6(1, cat(cat(duid_llt, opt6(3, c.ia_na)), oro5))));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->v6.has_value());
    EXPECT_EQ(s->v6->requested_address, c.requested);
  }
}

// The summary's options come from one walk; each must be what a walk of its
// own finds (find_option for a code, option_codes, walk_options for the
// list), the first of a repeated code winning.
TEST(SummarizeFrame, OneWalkFindsWhatAWalkForEachOptionFinds) {
  const std::string name_a = "a";
  // The host name and the message type are written out by hand besides being compared with
  // separate walks. Otherwise a mistake shared by both ways of reading would go unnoticed.
  const struct {
    const char* name;
    bytes options;
    std::optional<std::string> hostname;  // what the first option 12 gives
    std::optional<int> message_type;
  } cases[] = {
      {"each once", {53, 1, 3, 12, 1, 'a', 60, 1, 'v', 61, 2, 1, 2, 50, 4, 10, 0, 0, 1, 55, 2, 1, 3, 255}, "a", 3},
      {"every option twice, the first wins",
       {53, 1, 3, 12, 1, 'a', 60, 1, 'v', 61, 2, 1, 2, 50, 4, 10, 0, 0, 1, 82, 3, 1, 1, 'c', 81, 3, 0, 0, 0,
        53, 1, 1, 12, 1, 'b', 60, 1, 'w', 61, 1, 9, 50, 4, 10, 0, 0, 2, 82, 3, 2, 1, 'r', 81, 4, 0, 0, 0, 'x',
        255},
       "a", 3},
      {"a wrong-sized first, a right-sized second", {53, 2, 1, 1, 53, 1, 5, 50, 3, 1, 2, 3, 50, 4, 1, 2, 3, 4, 255},
       std::nullopt, std::nullopt},
      {"an empty first", {12, 0, 12, 1, 'b', 255}, "", std::nullopt},
      {"two lists, the first counts", {55, 2, 1, 3, 55, 3, 6, 15, 28, 255}, std::nullopt, std::nullopt},
      {"an empty list, then one", {55, 0, 55, 2, 6, 15, 255}, std::nullopt, std::nullopt},
      {"the second behind a cut", {12, 1, 'a', 60, 200, 'x', 12, 1, 'b'}, "a", std::nullopt},
      {"the first behind a cut", {60, 200, 'x', 12, 1, 'b'}, std::nullopt, std::nullopt},
      {"a list cut by the end", {12, 1, 'a', 55, 9, 1, 3, 6}, "a", std::nullopt},
      {"a second list cut by the end", {55, 1, 1, 55, 9, 1, 3, 6}, std::nullopt, std::nullopt},
      {"behind END", {12, 1, 'a', 255, 12, 1, 'b', 53, 1, 1}, "a", std::nullopt},
      {"no length byte", {53, 1, 7, 12}, std::nullopt, 7},
      {"padding", {0, 0, 12, 1, 'a', 0, 12, 1, 'b', 0}, "a", std::nullopt},
  };
  // Turns a found body into the type the summary uses and keeps the difference between no option
  // (nullopt) and an empty body (an empty string).
  const auto text = [](std::optional<std::span<const uint8_t>> body) -> std::optional<std::string> {
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes frame = ethernet(dhcp_ipv4(c.options));
    const auto s = summarize_frame(frame);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hostname, c.hostname);
    EXPECT_EQ(s->message_type ? std::optional<int>(*s->message_type) : std::nullopt, c.message_type);
    // A walk for each, as the summary was made before.
    const auto msg = find_bootp(frame, dlt[dlt_row(1)]);
    // The separate walks need the message itself. It is looked up at link type 1, Ethernet,
    // because every frame in this table is built by ethernet(); another kind of frame would need
    // its own link type here.
    ASSERT_TRUE(msg);
    EXPECT_EQ(s->hostname, text(find_option(*msg, 12)));
    EXPECT_EQ(s->vendor_class, text(find_option(*msg, 60)));
    const auto id = find_option(*msg, 61);
    EXPECT_EQ(s->client_id, id ? std::optional<bytes>(bytes(id->begin(), id->end())) : std::nullopt);
    const auto ask = find_option(*msg, 50);
    // find_option returns a body of any size, while the summary keeps only one of four bytes. The
    // size belongs in the comparison, or the row with a three-byte first option 50 would fail.
    EXPECT_EQ(s->requested_address.has_value(), ask && ask->size() == 4);
    if (ask && ask->size() == 4) {
      EXPECT_EQ(bytes(s->requested_address->begin(), s->requested_address->end()),
                bytes(ask->begin(), ask->end()));
    }
    // Only presence is compared. This holds while every option 82 in the table is well formed: one
    // with a sub-option past its end would be found by find_option and yet be nullopt in the
    // summary.
    EXPECT_EQ(s->relay_agent.has_value(), find_option(*msg, 82).has_value());
    // Both sides may be nullopt, as in the rows where an option runs past the message, and two
    // empty optionals compare equal.
    EXPECT_EQ(s->options, option_codes(*msg));
    const auto prl = walk_options(*msg).prl;
    EXPECT_EQ(s->fingerprint, fingerprint_text(prl));
  }
}

// A receiver summarizes frame after frame into one summary: nothing of a
// frame before may show in the next.
TEST(SummarizeFrame, IntoASummaryThatHeldAnotherFrameGivesWhatAFreshOneGives) {
  // Has the keys that a DHCPv4 frame lacks: a relay address, an interface-id and two-byte request
  // codes. Left behind in a summary, they would show in the frame that follows.
  const bytes v6 = ethernet_ipv6(
      relay_forw(dhcpv6(1, cat(opt6(1, {0, 3, 0, 1, 2, 0, 0x5E, 0x10, 0xA0, 1}), opt6(6, {0, 23}))), 1,
                 opt6(18, {'e'})));
  // The order is the test. The first frame fills nearly every key and has a tag and a long vendor
  // class; the second has a request list and nothing else, so whatever was not cleared would show.
  // The DHCPv6 frame stands between DHCPv4 ones, to check the change of family both ways, and the
  // frame without a cookie must lose the options of those before it.
  const bytes frames[] = {
      ethernet(dhcp_ipv4({53, 1, 3, 12, 3, 'a', 'b', 'c', 60, 20, 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v',
                          'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 61, 2, 1, 2, 81, 3, 0, 0, 0, 50, 4,
                          10, 0, 0, 1, 82, 3, 1, 1, 'c', 55, 3, 1, 3, 6, 255}),
               {0x81, 0x00, 0x00, 0x07}),
      ethernet(dhcp_ipv4({55, 1, 1, 255})),
      ethernet(dhcp_ipv4({12, 1, 'x', 60, 200, 'y'})),
      v6,
      ethernet(dhcp_ipv4({53, 1, 1, 255}, false)),
      ethernet(dhcp_ipv4({53, 1, 3, 12, 3, 'a', 'b', 'c', 55, 3, 1, 3, 6, 255})),
  };
  const timespec at{1797340287, 42'000'000};
  // Declared outside the loop so that it carries its contents from one frame to the next; inside,
  // each turn would start empty and the test would prove nothing.
  frame_summary reused{};
  for (size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(i);
    const auto fresh = summarize_frame(frames[i]);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(summarize_frame(frames[i], reused));
    const report_view a{"127.0.0.1:1", 300, report_status::ok, fresh, at};
    // The summary is copied into the view, so reused itself is left as it is for the next turn.
    // Sender, length, status and time are equal in both views, which means a difference in the
    // lines can only come from the summary.
    const report_view b{"127.0.0.1:1", 300, report_status::ok, reused, at};
    EXPECT_EQ(json_line(a), json_line(b));
    EXPECT_EQ(text_line(a), text_line(b));
    // The list is compared directly as well, so the check does not rest on the written lines
    // alone.
    EXPECT_EQ(fresh->request_list, reused.request_list);
  }
}
