/*
 * Checks the DHCP server watch from raw bytes to finished text. The first half builds whole
 * frames, lets find_bootp or find_dhcpv6 locate the message, passes frame and message to
 * server_answer_v4 or server_answer_v6, and compares the result through identity_text. The second
 * half skips the frames: it fills in identities by hand, matches them against parsed allow lists,
 * and feeds them to note_server_answer with chosen times. Each table test owns one server_table
 * that its answers change in turn, so the expected lines and counts hold only for the order in
 * which the steps run.
 */
#include "servers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dhcp-pcap.h"
#include "lib.h"
#include "test_frames.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_frames::cat;
using test_frames::dhcpv6;
using test_frames::opt6;

// The frame builders default to this source, so a test that names no source expects
// mac=02:00:5E:00:53:01.
const bytes server_mac = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
const bytes relay_mac = {0x02, 0x00, 0x5E, 0x00, 0x53, 0xEE};
const bytes client_mac = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
// Parentheses matter here: they give six zero bytes, where braces would give the two bytes 6 and 0
// and shorten the Ethernet header by four.
const bytes zero_mac(6, 0);
// The low bit of the first byte (0x01) marks a group address, which no station can have as its
// source; the answer must then show mac=none.
const bytes multicast_mac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const bytes server_ip = {192, 0, 2, 1};
const bytes relay_ip = {10, 1, 2, 254};

// A BOOTREPLY to chaddr client_mac from src (giaddr as given) with the
// given options behind the magic cookie, in IPv4 and UDP (67 -> 68).
bytes bootreply(const bytes& options, const bytes& src = server_ip, const bytes& giaddr = {0, 0, 0, 0},
                bool cookie = true) {
  return test_frames::bootp_ipv4(2, options, cookie, client_mac, giaddr, src);
}

// IPv6 from fe80::1 (or 2001:db8::5 for a server to a relay) and UDP 547 ->
// dport around a DHCPv6 message.
bytes udp6(const bytes& msg, uint16_t dport = 546, bool from_global = false) {
  // The eight bytes are source port, destination port, length and checksum; the checksum stays
  // zero, so the decoder under test must accept a frame without a valid one.
  bytes udp(8, 0);
  setUShort(udp.data(), 0, 547);
  setUShort(udp.data(), 2, dport);
  setUShort(udp.data(), 4, static_cast<int32_t>(8 + msg.size()));
  // Version 6, next header 17 (UDP) and hop limit 64. The payload length at offset 4 equals the
  // UDP length, because it leaves out the IPv6 header but counts the UDP one: a message of 4 bytes
  // gives 12 in both places.
  bytes ip = {0x60, 0, 0, 0, 0, 0, 17, 64};
  setUShort(ip.data(), 4, static_cast<int32_t>(8 + msg.size()));
  ip = from_global ? cat(ip, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5})
                   : cat(ip, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  ip = cat(ip, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x10, 0xFF, 0xFE, 0xA0, 0, 0xFF});
  return cat(cat(ip, udp), msg);
}

// Ethernet from src to client_mac, behind the given 802.1Q VLAN ids.
bytes ether(const bytes& payload, const bytes& src = server_mac, uint16_t type = 0x0800,
            const std::vector<uint16_t>& vlans = {}) {
  // The destination comes first on the wire, so client_mac precedes the source that the tests look
  // for.
  bytes f = cat(client_mac, src);
  // Each tag goes between the source and the final EtherType, in the order given, so the first id
  // is the outermost. Id 7 becomes 81 00 00 07; ids below 4096 leave the priority bits zero.
  for (uint16_t id : vlans) f = cat(f, {0x81, 0x00, uint8_t(id >> 8), uint8_t(id)});
  return cat(cat(f, {uint8_t(type >> 8), uint8_t(type)}), payload);
}

// Linux cooked capture (v1) from src, as a capture on "any" shows it.
bytes cooked(const bytes& payload, const bytes& src, uint16_t type = 0x0800) {
  // The cooked header is 16 bytes: packet type, hardware type 1, address length 6, an address
  // field of eight bytes (six of src and two of padding), then the protocol. There is no
  // destination address in it.
  return cat(cat(cat(bytes{0, 0, 0, 1, 0, 6}, src), {0, 0}), cat({uint8_t(type >> 8), uint8_t(type)}, payload));
}

// DHCPv4 options are laid out as code, length, value, and the tests join them in varying order.
// END (255) is a lone byte without a length.
const bytes offer = {53, 1, 2};
const bytes ack = {53, 1, 5};
const bytes nak = {53, 1, 6};
const bytes sid = {54, 4, 192, 0, 2, 1};
const bytes sid_far = {54, 4, 192, 0, 2, 9};  // the server behind a relay
const bytes end = {255};

// Upper case without separators, the form in which identity_text writes a DUID; the expected
// strings of the IPv6 tests are built with it.
std::string hex(const bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// What an answer should show, as the lines write it.
struct Want {
  // With answer false the other fields are not compared, so such rows leave them empty. A type of
  // "0" stands for an answer in which no message type could be read.
  bool answer = true;     // a server answer at all
  std::string identity;   // identity_text
  std::string type;       // the answer's type number
  bool relayed = false;
};

// A failed ASSERT leaves only this helper, not the test that called it, so the remaining rows
// still run. The early return keeps the rows that expect no answer from reading an empty optional.
void expect_answer(const std::optional<server_answer>& a, const Want& w) {
  ASSERT_EQ(a.has_value(), w.answer);
  if (!a) return;
  EXPECT_EQ(identity_text(a->id), w.identity);
  // Compared as decimal text, so that a mismatch shows a number such as 5 and not a control
  // character.
  EXPECT_EQ(std::to_string(a->type), w.type);
  EXPECT_EQ(a->relayed, w.relayed);
}

// The identifier is taken only when option 54 appears once, before END, with four bytes that all
// lie in the capture. Any other form, even the same value twice, gives server=none but still
// counts as an answer, since a faulty reply also shows that a server is there.
TEST(ServerAnswerV4, TakesOption54TheIpSourceAndAStationsLinkSource) {
  const uint8_t eth = dlt_ethernet;
  const std::string direct = "family=ipv4 server=192.0.2.1 address=192.0.2.1 mac=02:00:5E:00:53:01";
  const std::string no_id = "family=ipv4 server=none address=192.0.2.1 mac=02:00:5E:00:53:01";
  const bytes cut = [] {
    bytes f = ether(bootreply(cat(offer, sid)));
    // The option still says four bytes, but only 192 and 0 are left of them. The type option
    // stands earlier and is whole, so the type stays 2.
    f.resize(f.size() - 2);  // option 54's body runs past the capture
    return f;
  }();
  // row is an index into dlt, the table of link types, and tells the decoder how many bytes
  // precede the IP header.
  struct Case {
    const char* name;
    bytes frame;
    uint8_t row;
    Want want;
  };
  const Case cases[] = {
      {"offer", ether(bootreply(cat(cat(offer, sid), end))), eth, {true, direct, "2"}},
      {"ack", ether(bootreply(cat(ack, sid))), eth, {true, direct, "5"}},
      {"nak", ether(bootreply(cat(nak, sid))), eth, {true, direct, "6"}},
      {"server identifier before the type", ether(bootreply(cat(sid, offer))), eth, {true, direct, "2"}},
      {"a BOOTP reply: no cookie, no options", ether(bootreply({}, server_ip, {0, 0, 0, 0}, false)), eth,
       {true, no_id, "0"}},
      {"no server identifier", ether(bootreply(offer)), eth, {true, no_id, "2"}},
      {"server identifier of three bytes", ether(bootreply(cat(offer, {54, 3, 192, 0, 2}))), eth,
       {true, no_id, "2"}},
      {"server identifier of five bytes", ether(bootreply(cat(offer, {54, 5, 192, 0, 2, 1, 7}))),
       eth, {true, no_id, "2"}},
      {"server identifier twice, the same", ether(bootreply(cat(cat(offer, sid), sid))), eth,
       {true, no_id, "2"}},
      {"server identifier twice, different", ether(bootreply(cat(cat(offer, sid), sid_far))), eth,
       {true, no_id, "2"}},
      {"server identifier behind END", ether(bootreply(cat(cat(offer, end), sid))), eth,
       {true, no_id, "2"}},
      {"cut inside the server identifier", cut, eth, {true, no_id, "2"}},
      {"cut before the options", [] {
         bytes f = ether(bootreply(cat(offer, sid)));
         // Keeps 14 bytes of Ethernet, 28 of IPv4 and UDP, and 100 of the BOOTP message. The fixed
         // part before the cookie is 236 bytes long, so no option is left, yet the op byte still
         // marks a reply.
         f.resize(14 + 28 + 100);
         return f;
       }(), eth, {true, no_id, "0"}},
      {"relayed: the relay's source, the server's identifier",
       ether(bootreply(cat(ack, sid_far), relay_ip, relay_ip), relay_mac), eth,
       {true, "family=ipv4 server=192.0.2.9 address=10.1.2.254 mac=02:00:5E:00:53:EE", "5", true}},
      {"zero link-layer source", ether(bootreply(cat(offer, sid)), zero_mac), eth,
       {true, "family=ipv4 server=192.0.2.1 address=192.0.2.1 mac=none", "2"}},
      {"multicast link-layer source", ether(bootreply(cat(offer, sid)), multicast_mac), eth,
       {true, "family=ipv4 server=192.0.2.1 address=192.0.2.1 mac=none", "2"}},
      {"behind a VLAN tag", ether(bootreply(cat(offer, sid)), server_mac, 0x0800, {7}), eth,
       {true, direct, "2"}},
      {"cooked capture", cooked(bootreply(cat(offer, sid)), server_mac), dlt_linux_sll,
       {true, direct, "2"}},
      {"raw IPv4 has no link layer", bootreply(cat(offer, sid)), dlt_row(228),
       {true, "family=ipv4 server=192.0.2.1 address=192.0.2.1 mac=none", "2"}},
      {"a client's request is no answer", ether(test_frames::dhcp_ipv4({53, 1, 1})), eth, {false, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = find_bootp(c.frame, dlt[c.row]);
    // The message has to be found in each row, the client's request included; that row then proves
    // that server_answer_v4 itself turns it down, not that the frame went unrecognized.
    ASSERT_TRUE(msg.has_value());
    expect_answer(server_answer_v4(c.frame, dlt[c.row], *msg), c.want);
  }
}

TEST(ServerAnswerV4, NamesTheClientAndTheRelay) {
  const bytes f = ether(bootreply(cat(ack, sid_far), relay_ip, relay_ip), relay_mac);
  const auto a = server_answer_v4(f, dlt[dlt_ethernet], *find_bootp(f, dlt[dlt_ethernet]));
  ASSERT_TRUE(a.has_value());
  // client is a fixed array of which only the first client_len bytes count; comparing the whole
  // array would include the unused rest.
  EXPECT_EQ(bytes(a->client.begin(), a->client.begin() + a->client_len), client_mac);
  // relay has room for an IPv6 address; an IPv4 relay, taken from giaddr, fills the first four
  // bytes.
  EXPECT_EQ(bytes(a->relay.begin(), a->relay.begin() + 4), relay_ip);
}

// A DUID of type 1: hardware type 1, four bytes of time, then the bytes of server_mac, 14 bytes in
// all. The client's below is of type 3, which has no time, so it is 10 bytes long.
const bytes server_duid = {0, 1, 0, 1, 0x2B, 0x3C, 0x4D, 0x5E, 0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
const bytes client_duid = {0, 3, 0, 1, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
// These options copy the DUIDs above while the program starts. Constants in one file are
// initialized from top to bottom, so the DUIDs must stay ahead of them.
const bytes server_id6 = opt6(2, server_duid);
const bytes client_id6 = opt6(1, client_duid);

// A Relay-reply from link-address 2001:db8:0:<link>::1 around inner.
bytes relay_repl(const bytes& inner, uint8_t link) {
  bytes m = test_frames::relay_forw(inner, link);
  // Relay-forward and Relay-reply have the same layout, so changing the type byte to 13 is enough
  // to turn one into the other.
  m[0] = 13;
  return m;
}

// An answer inside Relay-replies is reported with the type and identifier of the innermost
// message, and with relayed set. When the inner message can't be reached, the outer type 13 is
// reported with server=none, so the answer is still counted.
TEST(ServerAnswerV6, TakesOption2TheIpv6SourceAndAStationsLinkSource) {
  const uint8_t eth = dlt_ethernet;
  const std::string direct = "family=ipv6 server=" + hex(server_duid) +
                             " address=fe80::1 mac=02:00:5E:00:53:01";
  const std::string no_id = "family=ipv6 server=none address=fe80::1 mac=02:00:5E:00:53:01";
  const std::string from_server = "family=ipv6 server=" + hex(server_duid) +
                                  " address=2001:db8::5 mac=02:00:5E:00:53:01";
  const bytes ids = cat(client_id6, server_id6);
  const auto v6 = [](const bytes& msg) { return ether(udp6(msg), server_mac, 0x86DD); };
  // To the relay's server port from the server's global address.
  const auto to_relay = [](const bytes& msg) { return ether(udp6(msg, 547, true), server_mac, 0x86DD); };
  bytes nine = dhcpv6(7, ids);
  // Each pass wraps the message so far, so link 1 is the innermost relay and link 9 the outermost.
  // Nine levels are one more than the decoder opens; the eight below are the deepest that still
  // give type 7 and the DUID.
  for (uint8_t i = 1; i <= 9; ++i) nine = relay_repl(nine, i);
  bytes eight = dhcpv6(7, ids);
  for (uint8_t i = 1; i <= 8; ++i) eight = relay_repl(eight, i);
  // 130 bytes is the longest DUID accepted, and 131 gives server=none; at the other end three
  // bytes are accepted and two are not. The parentheses again mean a count and a value.
  const bytes duid130(130, 0xAB);
  struct Case {
    std::string name;
    bytes frame;
    Want want;
  };
  // In the row of the option that runs past the message, option 8 claims 0x0100 = 256 bytes, but
  // just 2 + 18 = 20 follow. The walk has to stop there, so the whole server identifier behind it
  // is not taken; searching on for one would read bytes that belong to option 8.
  const std::vector<Case> cases = {
      {"advertise", v6(dhcpv6(2, ids)), {true, direct, "2"}},
      {"reply", v6(dhcpv6(7, ids)), {true, direct, "7"}},
      {"reconfigure", v6(dhcpv6(10, server_id6)), {true, direct, "10"}},
      {"relay-reply around a reply", to_relay(relay_repl(dhcpv6(7, ids), 1)),
       {true, from_server, "7", true}},
      {"relay-reply around an advertise, twice", to_relay(relay_repl(relay_repl(dhcpv6(2, ids), 1), 2)),
       {true, from_server, "2", true}},
      {"eight relay-replies", to_relay(eight), {true, from_server, "7", true}},
      {"nine relay-replies: too deep for the identifier", to_relay(nine),
       {true, "family=ipv6 server=none address=2001:db8::5 mac=02:00:5E:00:53:01", "13", true}},
      {"relay-reply without a relay message", to_relay(relay_repl({}, 1)),
       {true, "family=ipv6 server=none address=2001:db8::5 mac=02:00:5E:00:53:01", "13", true}},
      {"relay-reply shorter than its header", to_relay({13, 0, 0x20, 0x01}),
       {true, "family=ipv6 server=none address=2001:db8::5 mac=02:00:5E:00:53:01", "13", true}},
      {"no server identifier", v6(dhcpv6(7, client_id6)), {true, no_id, "7"}},
      {"empty DUID", v6(dhcpv6(7, opt6(2, {}))), {true, no_id, "7"}},
      {"DUID of two bytes", v6(dhcpv6(7, opt6(2, {0, 4}))), {true, no_id, "7"}},
      {"DUID of three bytes", v6(dhcpv6(7, opt6(2, {0, 4, 9}))),
       {true, "family=ipv6 server=000409 address=fe80::1 mac=02:00:5E:00:53:01", "7"}},
      {"DUID of 130 bytes", v6(dhcpv6(7, opt6(2, duid130))),
       {true, "family=ipv6 server=" + hex(duid130) + " address=fe80::1 mac=02:00:5E:00:53:01", "7"}},
      {"DUID of 131 bytes", v6(dhcpv6(7, opt6(2, bytes(131, 0xAB)))), {true, no_id, "7"}},
      {"server identifier twice", v6(dhcpv6(7, cat(server_id6, server_id6))), {true, no_id, "7"}},
      {"an option running past the message before it",
       v6(dhcpv6(7, cat(bytes{0, 8, 0x01, 0, 0, 0}, server_id6))), {true, no_id, "7"}},
      {"cut inside the identifier", [&] {
         bytes f = v6(dhcpv6(7, server_id6));
         // Takes 3 of the DUID's 14 bytes away while its length field still says 14. The 11 that
         // remain must not be shown as a shorter DUID, which would look like a different server.
         f.resize(f.size() - 3);
         return f;
       }(), {true, no_id, "7"}},
      {"zero link-layer source", ether(udp6(dhcpv6(7, ids)), zero_mac, 0x86DD),
       {true, "family=ipv6 server=" + hex(server_duid) + " address=fe80::1 mac=none", "7"}},
      {"multicast link-layer source", ether(udp6(dhcpv6(7, ids)), multicast_mac, 0x86DD),
       {true, "family=ipv6 server=" + hex(server_duid) + " address=fe80::1 mac=none", "7"}},
      {"solicit is no answer", v6(dhcpv6(1, ids)), {false, "", ""}},
      {"relay-forward is no answer", v6(test_frames::relay_forw(dhcpv6(2, ids), 1)), {false, "", ""}},
      {"leasequery-reply is no answer", v6(dhcpv6(15, ids)), {false, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = find_dhcpv6(c.frame, dlt[eth]);
    ASSERT_TRUE(msg.has_value());
    expect_answer(server_answer_v6(c.frame, dlt[eth], *msg), c.want);
  }
}

// The client comes from the innermost message, the relay from the outermost Relay-reply: the
// wrapping uses link 1 and then link 2, and the test expects the address with 2.
TEST(ServerAnswerV6, NamesTheClientsDuidAndTheOuterRelay) {
  const bytes f = ether(udp6(relay_repl(relay_repl(dhcpv6(7, cat(client_id6, server_id6)), 1), 2), 547, true),
                        server_mac, 0x86DD);
  const auto a = server_answer_v6(f, dlt[dlt_ethernet], *find_dhcpv6(f, dlt[dlt_ethernet]));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(bytes(a->client.begin(), a->client.begin() + a->client_len), client_duid);
  EXPECT_EQ(ipv6_text(a->relay), "2001:db8:0:2::1");
}

TEST(AllowList, ParsesEachKindOfEntryAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    size_t v4, v6, hex;
  };
  const Case cases[] = {
      {"192.0.2.1", true, 1, 0, 0},
      {"192.0.2.1,198.51.100.7", true, 2, 0, 0},
      {" 192.0.2.1 , fe80::1 ", true, 1, 1, 0},
      {"2001:db8::5", true, 0, 1, 0},
      {"::ffff:192.0.2.1", true, 0, 1, 0},
      {"02:00:5E:00:53:01", true, 0, 0, 1},
      {"02-00-5e-00-53-01", true, 0, 0, 1},
      {"02005E005301", true, 0, 0, 1},
      {"00:01:00:01:2b:3c:4d:5e", true, 0, 0, 1},  // eight bytes: a DUID, not an IPv6 address
      {"0001000108AB", true, 0, 0, 1},
      {"000409", true, 0, 0, 1},
      {"192.0.2.1,02:00:5E:00:53:01,fe80::1,0001000108AB", true, 1, 1, 2},
      {"", false, 0, 0, 0},
      {"192.0.2.1,", false, 0, 0, 0},
      {",192.0.2.1", false, 0, 0, 0},
      {"192.0.2", false, 0, 0, 0},
      {"192.0.2.256", false, 0, 0, 0},
      {"fe80::1%eth0", false, 0, 0, 0},
      {"router", false, 0, 0, 0},
      {"0004", false, 0, 0, 0},          // two bytes: too short for a DUID
      {"00040", false, 0, 0, 0},         // half a byte
      {"02:00:5E:00:53:", false, 0, 0, 0},
      {"02:00:5E005301", false, 0, 0, 0},
      {"02:00:5G:00:53:01", false, 0, 0, 0},
      {"0001:0001:2B3C:4D5E:0200:5E00:5301", false, 0, 0, 0},  // groups of four are no bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto l = parse_allow_list(c.text, why);
    ASSERT_EQ(l.has_value(), c.ok) << why;
    if (!l) {
      // Searching backwards from position 0 can match only at the start, so this asks for a
      // prefix.
      EXPECT_EQ(why.rfind("invalid -A entry '", 0), 0u) << why;
      EXPECT_EQ(why.find('\n'), std::string::npos);
      // A refused text has no list whose sizes could be compared.
      continue;
    }
    EXPECT_TRUE(l->active);
    EXPECT_EQ(l->ipv4.size(), c.v4);
    EXPECT_EQ(l->ipv6.size(), c.v6);
    EXPECT_EQ(l->hex.size(), c.hex);
  }
  std::string why;
  // 260 digits are 130 bytes, the same upper limit as for a DUID read from a frame; 262 digits are
  // 131 bytes and are refused. So each DUID that the decoder can show can also be listed.
  const auto long_duid = parse_allow_list(std::string(260, 'a'), why);
  ASSERT_TRUE(long_duid.has_value());
  EXPECT_EQ(long_duid->hex.at(0).size(), 130u);
  EXPECT_FALSE(parse_allow_list(std::string(262, 'a'), why).has_value());
}

// An empty server leaves server_len at 0, and an empty mac leaves has_mac false; both are then
// shown as "none". The IPv4 address fills the first four bytes of a field that also serves IPv6.
server_identity v4_identity(const bytes& server, const bytes& address, const bytes& mac) {
  server_identity id;
  id.family = 4;
  std::copy(server.begin(), server.end(), id.server.begin());
  id.server_len = static_cast<uint8_t>(server.size());
  std::copy(address.begin(), address.end(), id.address.begin());
  id.has_mac = !mac.empty();
  std::copy(mac.begin(), mac.end(), id.mac.begin());
  return id;
}

// The address is fixed at fe80::1, so these identities differ only in DUID and mac, and an allow
// list can name them all by that one address.
server_identity v6_identity(const bytes& duid, const bytes& mac) {
  server_identity id;
  id.family = 6;
  std::copy(duid.begin(), duid.end(), id.server.begin());
  id.server_len = static_cast<uint8_t>(duid.size());
  id.address = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  id.has_mac = !mac.empty();
  std::copy(mac.begin(), mac.end(), id.mac.begin());
  return id;
}

TEST(AllowList, AServerIsAllowedWhenOneOfItsIdentitiesIsListed) {
  const server_identity relayed = v4_identity({192, 0, 2, 9}, relay_ip, relay_mac);
  const server_identity no_mac = v4_identity({}, server_ip, {});
  const server_identity v6 = v6_identity(server_duid, server_mac);
  const server_identity v6_no_id = v6_identity({}, {});
  struct Case {
    const char* name;
    const char* list;  // nullptr: no -A
    server_identity id;
    server_check want;
  };
  const Case cases[] = {
      {"no list", nullptr, relayed, server_check::unchecked},
      {"by server identifier", "192.0.2.9", relayed, server_check::allowed},
      {"by the relay's address", "10.1.2.254", relayed, server_check::allowed},
      {"by the relay's link-layer address", "02:00:5e:00:53:ee", relayed, server_check::allowed},
      {"none listed", "192.0.2.1,02:00:5E:00:53:01", relayed, server_check::unexpected},
      {"an IPv6 entry never names an IPv4 server", "::ffff:192.0.2.9", relayed, server_check::unexpected},
      {"no identifier, by address", "192.0.2.1", no_mac, server_check::allowed},
      {"no identifier, a link-layer entry cannot match", "02:00:5E:00:53:01", no_mac,
       server_check::unexpected},
      {"a four-byte hex entry is no IPv4 address", "C0000201", no_mac, server_check::unexpected},
      {"by DUID in pairs", "00:01:00:01:2B:3C:4D:5E:02:00:5E:00:53:01", v6, server_check::allowed},
      {"by DUID without separators", "000100012B3C4D5E02005E005301", v6, server_check::allowed},
      {"by IPv6 address", "fe80::1", v6, server_check::allowed},
      {"by link-layer address", "02:00:5E:00:53:01", v6, server_check::allowed},
      {"a DUID's prefix is not the DUID", "000100012B3C4D5E", v6, server_check::unexpected},
      {"an IPv4 entry never names an IPv6 server", "192.0.2.1", v6, server_check::unexpected},
      {"no identity but the address", "02:00:5E:00:53:01,000100012B3C4D5E02005E005301", v6_no_id,
       server_check::unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allow_list l;
    // Without a list l keeps its default, active false, which has to give unchecked and not
    // unexpected.
    if (c.list != nullptr) {
      std::string why;
      const auto parsed = parse_allow_list(c.list, why);
      ASSERT_TRUE(parsed.has_value()) << why;
      l = *parsed;
    }
    // Cast to int so that a failure prints the numbers of the two enumerators.
    EXPECT_EQ(static_cast<int>(check_server(l, c.id)), static_cast<int>(c.want));
  }
}

// Type 2 reads as Offer for IPv4 and Advertise for IPv6. The client is six bytes long and is
// written as a link-layer address; relayed and relay keep their defaults, which the lines show as
// relay=none.
server_answer answer_from(const server_identity& id, uint8_t type = 2) {
  server_answer a;
  a.id = id;
  a.type = type;
  std::copy(client_mac.begin(), client_mac.end(), a.client.begin());
  a.client_len = 6;
  return a;
}

constexpr int64_t hour = unexpected_repeat_ns;
// 3600 s / 60 = 60 s, in nanoseconds and without a remainder, so steps can land exactly on the
// edge of the repeat interval.
constexpr int64_t minute = hour / 60;

// The rogue's first line is said at minute 1. Its answers at minutes 30 and 60 are only counted;
// the one at minute 61 is exactly an hour after the line and is said with answers=4
// since_last_line=3. The count since the line then starts again, so after one more silent answer
// the line at minute 180 says 6 and 2.
TEST(ServerTable, SaysEachServerOnceAndAnUnexpectedOneAtMostHourly) {
  server_table t;
  std::string why;
  t.allow = *parse_allow_list("192.0.2.1", why);
  const server_answer good = answer_from(v4_identity(server_ip, server_ip, server_mac));
  const server_answer rogue = answer_from(v4_identity({192, 0, 2, 66}, {192, 0, 2, 66}, {0x02, 0, 0, 0, 0, 0x66}), 5);
  // Ends at "vlan=" because the tags differ by step: 100,7 for the tagged frame and none for the
  // others.
  const std::string rogue_words =
      "family=ipv4 server=192.0.2.66 address=192.0.2.66 mac=02:00:00:00:00:66 answer=Ack "
      "client=02:00:5E:10:A0:FF vlan=";
  struct Step {
    const char* name;
    const server_answer* a;
    std::vector<uint16_t> vlans;
    int64_t at;
    std::string out, err;
  };
  const Step steps[] = {
      {"the allowed server's first answer", &good, {}, 0,
       "DHCP server seen: family=ipv4 server=192.0.2.1 address=192.0.2.1 mac=02:00:5E:00:53:01 "
       "answer=Offer client=02:00:5E:10:A0:FF vlan=none relay=none allowed=yes",
       ""},
      {"its second", &good, {}, minute, "", ""},
      {"the rogue's first", &rogue, {100, 7}, minute, "",
       "unexpected DHCP server: " + rogue_words + "100,7 relay=none answers=1"},
      {"the rogue again within the hour", &rogue, {}, 30 * minute, "", ""},
      {"and again", &rogue, {}, hour, "", ""},
      {"an hour after its line", &rogue, {}, hour + minute, "",
       "unexpected DHCP server: " + rogue_words + "none relay=none answers=4 since_last_line=3"},
      {"the allowed server an hour on", &good, {}, 2 * hour, "", ""},
      {"the rogue once more, soon", &rogue, {}, hour + 2 * minute, "", ""},
      {"the rogue two hours on", &rogue, {}, 3 * hour, "",
       "unexpected DHCP server: " + rogue_words + "none relay=none answers=6 since_last_line=2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const server_lines l = note_server_answer(t, *s.a, s.vlans, s.at);
    EXPECT_EQ(l.out, s.out);
    EXPECT_EQ(l.err, s.err);
  }
  // Answers that produced no line are counted too: three from the allowed server and six from the
  // rogue. The rogue is one unexpected server however often it answers.
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].answers, 3u);
  EXPECT_EQ(t.entries[1].answers, 6u);
  EXPECT_EQ(t.unexpected, 1u);
  EXPECT_EQ(servers_stat_text(t), ", 1 unexpected DHCP servers");
  EXPECT_EQ(servers_console_text(t),
            "velm-dhcp-profiler-agent server: family=ipv4 server=192.0.2.1 address=192.0.2.1 "
            "mac=02:00:5E:00:53:01 allowed=yes answers=3\n"
            "velm-dhcp-profiler-agent server: family=ipv4 server=192.0.2.66 address=192.0.2.66 "
            "mac=02:00:00:00:00:66 allowed=no answers=6\n");
}

TEST(ServerTable, WithoutAListEveryServerIsSeenAndNoneUnexpected) {
  // The table's default allow list is not active, so the new server is said on standard output
  // with allowed=unchecked.
  server_table t;
  const server_answer v6 = [] {
    server_answer a = answer_from(v6_identity(server_duid, server_mac), 7);
    a.relayed = true;
    a.relay = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    // Replaces the six bytes set by answer_from with a DUID of ten; client_len has to follow, or
    // the line would show only its first six bytes.
    std::copy(client_duid.begin(), client_duid.end(), a.client.begin());
    a.client_len = static_cast<uint8_t>(client_duid.size());
    return a;
  }();
  const server_lines l = note_server_answer(t, v6, {}, 0);
  EXPECT_EQ(l.out, "DHCP server seen: family=ipv6 server=" + hex(server_duid) +
                       " address=fe80::1 mac=02:00:5E:00:53:01 answer=Reply client=" +
                       hex(client_duid) + " vlan=none relay=2001:db8:0:1::1 allowed=unchecked");
  EXPECT_EQ(l.err, "");
  // Ten hours later there is still no second line: the hourly repeat is for unexpected servers,
  // and without a list there are none.
  EXPECT_EQ(note_server_answer(t, v6, {}, 10 * hour).out, "");
  EXPECT_EQ(t.unexpected, 0u);
  EXPECT_EQ(servers_stat_text(t), "");
}

// The first 64 identities (i = 0 to 63) fill the table with a line each. Number 64, at 46.08 s,
// finds it full and brings two lines in one string. The next is due 3600 s later, at number 5064,
// and a third would need number 10064, which never comes. That makes 64 + 2 + 1 = 67 lines in 66
// strings.
TEST(ServerTable, ForgedIdentitiesBeyondTheTableAreOneNumberAndAtMostAnHourlyLine) {
  server_table t;
  std::string why;
  t.allow = *parse_allow_list("192.0.2.1", why);
  size_t out_lines = 0, err_lines = 0;
  std::vector<std::string> errs;
  // A storm of answers, each from a new link-layer address and identifier,
  // over two hours.
  const uint32_t storm = 10000;
  for (uint32_t i = 0; i < storm; ++i) {
    // The bytes of i go into both mac and address, so no two answers share an identity, and none
    // equals the listed 192.0.2.1.
    const bytes mac = {0x02, 0x66, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0x01};
    const bytes ip = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    const auto l = note_server_answer(t, answer_from(v4_identity(ip, ip, mac)), {},
                                      int64_t{i} * (2 * hour / storm));
    out_lines += !l.out.empty();
    if (!l.err.empty()) {
      // A string has no line end of its own, so it holds one line more than it has newlines.
      err_lines += 1 + static_cast<size_t>(std::count(l.err.begin(), l.err.end(), '\n'));
      errs.push_back(l.err);
    }
  }
  // The allowed server, arriving late, is counted with the others.
  note_server_answer(t, answer_from(v4_identity(server_ip, server_ip, server_mac)), {}, 2 * hour);
  EXPECT_EQ(t.entries.size(), server_table_max);
  // The capacity bounds the memory as well as the count: a storm must not make the vector grow
  // past the table's limit.
  EXPECT_LE(t.entries.capacity(), server_table_max);
  // 10000 - 64 + 1 = 9937 with the late allowed server. It is still checked against the list, so
  // the unexpected ones stay at 9936.
  EXPECT_EQ(t.untracked, storm - server_table_max + 1);
  EXPECT_EQ(t.untracked_unexpected, storm - server_table_max);
  EXPECT_EQ(out_lines, 0u);
  // 64 first lines, the table's filling, and the storm beyond it at its start and an hour on.
  EXPECT_EQ(err_lines, server_table_max + 1 + 2);
  ASSERT_GE(errs.size(), 2u);
  // Index 64 is the string after the 64 first lines; it starts with the notice of the full table,
  // and the newline in the next check shows that the line about the server beyond it follows in
  // the same string.
  EXPECT_EQ(errs[server_table_max].rfind("velm-dhcp-profiler-agent: more than 64 DHCP servers answered", 0), 0u);
  EXPECT_NE(errs[server_table_max].find("\nunexpected DHCP server beyond the table: "), std::string::npos);
  EXPECT_EQ(errs.back().rfind("unexpected DHCP server beyond the table: ", 0), 0u);
  EXPECT_NE(errs.back().find(" since_last_line="), std::string::npos);
  EXPECT_EQ(servers_stat_text(t), ", 64 unexpected DHCP servers, " +
                                      std::to_string(storm - server_table_max) +
                                      " answers of unexpected DHCP servers beyond the table");
  // The metrics: one sample per entry, and the rest in one number.
  const std::string m = servers_metrics_text(t, "eth0");
  // Two HELP and two TYPE lines, 64 samples and the untracked total give 69 lines, so the output
  // does not grow with the number of forged servers.
  EXPECT_EQ(static_cast<size_t>(std::count(m.begin(), m.end(), '\n')), 4 + server_table_max + 1);
  EXPECT_NE(m.find("velm_agent_dhcp_server_answers_untracked_total{interface=\"eth0\"} " +
                   std::to_string(storm - server_table_max + 1) + "\n"),
            std::string::npos);
}

// The two IPv6 answers have the same identity and share one sample with the value 2. The untracked
// total is written even at 0, so the series exists before the table first overflows.
TEST(ServerTable, MetricsLabelEachServerAndEscapeTheInterface) {
  server_table t;
  std::string why;
  t.allow = *parse_allow_list("fe80::1", why);
  note_server_answer(t, answer_from(v4_identity({}, server_ip, {})), {}, 0);
  note_server_answer(t, answer_from(v6_identity(server_duid, server_mac), 7), {}, 0);
  note_server_answer(t, answer_from(v6_identity(server_duid, server_mac), 7), {}, 0);
  // The interface name holds a quote, a backslash and a newline. Each must come out as two
  // characters in the label; a raw quote would end the label early, and a raw newline would split
  // the sample.
  EXPECT_EQ(servers_metrics_text(t, "a\"b\\c\nd"),
            "# HELP velm_agent_dhcp_server_answers_total DHCP server answers (DHCPv4 BOOTREPLY; "
            "DHCPv6 Advertise, Reply, Reconfigure, Relay-reply) seen on the segment, by server.\n"
            "# TYPE velm_agent_dhcp_server_answers_total counter\n"
            "velm_agent_dhcp_server_answers_total{interface=\"a\\\"b\\\\c\\nd\",family=\"ipv4\","
            "server=\"none\",address=\"192.0.2.1\",mac=\"none\",allowed=\"no\"} 1\n"
            "velm_agent_dhcp_server_answers_total{interface=\"a\\\"b\\\\c\\nd\",family=\"ipv6\","
            "server=\"" + hex(server_duid) + "\",address=\"fe80::1\",mac=\"02:00:5E:00:53:01\","
            "allowed=\"yes\"} 2\n"
            "# HELP velm_agent_dhcp_server_answers_untracked_total DHCP server answers of servers "
            "beyond the table of 64, counted together.\n"
            "# TYPE velm_agent_dhcp_server_answers_untracked_total counter\n"
            "velm_agent_dhcp_server_answers_untracked_total{interface=\"a\\\"b\\\\c\\nd\"} 0\n");
}

}  // namespace
