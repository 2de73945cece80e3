// Frame decoding: finds the DHCP message in a captured frame, reads its
// addresses and walks its options. Plain byte work on spans, shared by the
// capture and the report receiver; it knows nothing of libpcap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A row of the link-type table.
struct DLT {
  int32_t linktype;          // libpcap link type; -1 on the last row
  int32_t offset_link;       // offset of the link-level protocol field, -1 if none
  int32_t offset_nl;         // where the network-layer header begins
  int32_t offset_nl_nosnap;  // the same behind an LLC header without SNAP
  const char* descr;
};

// The link types the agent captures on and the receiver decodes, looked up by
// pcap_start and by the receiver for each report's link type. The 802.11 rows
// give the offsets of a plain data frame (behind a 64-byte radiotap header);
// find_bootp locates the headers of each frame instead.
inline constexpr DLT dlt[] = {
    {0, 0, 4, 4, "NULL"},
    {1, 12, 14, 17, "EN10MB"},
    {6, 14, 22, 17, "IEEE802"},
    {12, -1, 0, 0, "RAW"},
    {105, 24, 32, 27, "IEEE802_11"},
    {127, 88, 96, 91, "IEEE802_11_RADIO"},
    {113, 14, 16, 16, "LINUX_SLL"},   // Linux cooked capture, as on "any"
    {276, 0, 20, 20, "LINUX_SLL2"},
    {228, -1, 0, 0, "IPV4"},          // raw IPv4 under its own link type
    {108, 0, 4, 4, "LOOP"},           // OpenBSD loopback: the family in network byte order
    {-1, -1, -1, -1, "UNKNOWN"},
};
inline constexpr uint8_t dlt_ethernet = 1;
inline constexpr uint8_t dlt_linux_sll = 6;

// The row of dlt for linktype; the last (unknown) row for one it lacks.
constexpr uint8_t dlt_row(int32_t linktype) {
  uint8_t i = 0;
  while (dlt[i].linktype != linktype && dlt[i].linktype != -1) ++i;
  return i;
}
static_assert(dlt_row(1) == dlt_ethernet && dlt_row(113) == dlt_linux_sll);


// Bounds-checked reads from captured bytes. A read that does not fit gives
// nullopt; nothing ever reads past the end of the view.
struct frame_view {
  std::span<const uint8_t> bytes;

  std::optional<uint8_t> u8(size_t off) const {
    if (off >= bytes.size()) return std::nullopt;
    return bytes[off];
  }
  std::optional<uint16_t> u16(size_t off) const {
    if (off > bytes.size() || bytes.size() - off < 2) return std::nullopt;
    return static_cast<uint16_t>(bytes[off] << 8 | bytes[off + 1]);
  }
  // Little-endian, as radiotap's fields are.
  std::optional<uint16_t> u16le(size_t off) const {
    if (off > bytes.size() || bytes.size() - off < 2) return std::nullopt;
    return static_cast<uint16_t>(bytes[off] | bytes[off + 1] << 8);
  }
  std::optional<std::span<const uint8_t>> sub(size_t off, size_t n) const {
    if (off > bytes.size() || bytes.size() - off < n) return std::nullopt;
    return bytes.subspan(off, n);
  }
  // The bytes from off to the end, possibly none.
  std::optional<std::span<const uint8_t>> from(size_t off) const {
    if (off > bytes.size()) return std::nullopt;
    return bytes.subspan(off);
  }
};

// Finds the BOOTP message (RFC 2131) in a frame of the link type of row:
// behind the link-layer header and any 802.1Q/802.1ad tags (802.11 frames:
// behind the radiotap header of its own length, an 802.11 data header of the
// length its frame control gives, and LLC/SNAP naming IPv4), an IPv4 header,
// protocol UDP, first fragment, and the UDP header. The message ends with the
// IPv4 datagram or the captured bytes. nullopt when the frame holds no such
// message of at least 34 bytes (up to chaddr's first six).
std::optional<std::span<const uint8_t>> find_bootp(std::span<const uint8_t> frame, const DLT& row);

// The VLAN ids (the low 12 bits of each tag's TCI) of the 802.1Q/802.1ad tags
// that find_bootp or find_dhcpv6 steps over in a frame of row's link type,
// outermost first; empty when there are none or the frame carries neither
// IPv4 nor IPv6 behind them.
std::vector<uint16_t> vlan_ids(std::span<const uint8_t> frame, const DLT& row);

// The relay address (giaddr) and the first six bytes of the client hardware
// address (chaddr) of a message that find_bootp gave; zeros without one.
struct bootp_addresses {
  std::array<uint8_t, 4> relay{};
  std::array<uint8_t, 6> chaddr{};
};
bootp_addresses addresses_of(std::optional<std::span<const uint8_t>> msg);

// Where the walk of a message's options stopped.
struct option_walk {
  uint8_t opt = 0;                  // code of the last option read, 0 if none
  std::span<const uint8_t> prl;     // the parameter request list's body, cut at the end
};

// DHCP option codes (RFC 2132).
inline constexpr uint8_t opt_pad = 0;    // section 3.1
inline constexpr uint8_t opt_prl = 55;   // section 9.8, parameter request list
inline constexpr uint8_t opt_end = 255;  // section 3.2

// Whether a BOOTP message carries the magic cookie 99.130.83.99 where its
// options begin.
bool has_magic_cookie(std::span<const uint8_t> msg);

// Walks the options behind the magic cookie of a BOOTP message (RFC 2132):
// PAD is one byte, END ends the walk, the parameter request list (55) with a
// body ends it too. A message without the cookie has no options.
option_walk walk_options(std::span<const uint8_t> msg);

// The body of the first option code among a message's options, found with the
// same rules as the walk (PAD is one byte, END ends the search); nullopt when
// there is none, or the search meets an option that runs past the end first.
std::optional<std::span<const uint8_t>> find_option(std::span<const uint8_t> msg, uint8_t code);

// One walk of a message's options that finds what walk_options, find_option
// and option_codes find with a walk each: prl as walk_options gives it;
// bodies[i] the first body of code wanted[i] as find_option gives it
// (nullopt for none); and, when codes is given, the codes in order (it is
// cleared first). Returns false where option_codes gives nullopt: no cookie,
// or an option whose length byte or body runs past the end.
bool scan_options(std::span<const uint8_t> msg, std::span<const uint8_t> wanted,
                  std::span<std::optional<std::span<const uint8_t>>> bodies,
                  std::span<const uint8_t>& prl, std::vector<uint8_t>* codes);

// The codes of a message's options in the order they come, PAD and END left
// out, read with the walk's rules up to END or the end of the message.
// nullopt without the cookie, and when an option's length byte or body runs
// past the end: the order would be incomplete.
std::optional<std::vector<uint8_t>> option_codes(std::span<const uint8_t> msg);

// The fingerprint text of a parameter request list: its codes in decimal,
// separated by ", ", up to its first zero code.
std::string fingerprint_text(std::span<const uint8_t> prl);

// ---- DHCPv6 (RFC 8415)

// Message types (RFC 8415, section 7.3) and option codes the agent reads.
inline constexpr uint8_t dhcpv6_relay_forw = 12;
inline constexpr uint8_t dhcpv6_relay_repl = 13;
inline constexpr uint16_t opt6_client_id = 1;     // section 21.2
inline constexpr uint16_t opt6_oro = 6;           // section 21.7
inline constexpr uint16_t opt6_relay_msg = 9;     // section 21.10
inline constexpr uint16_t opt6_client_linklayer = 79;  // RFC 6939, section 4
// A chain of more Relay-forward messages than this is not followed
// (HOP_COUNT_LIMIT, RFC 8415, section 7.6).
inline constexpr uint8_t dhcpv6_max_relays = 8;
// The fixed part of a relay message: type, hop count, link and peer address.
inline constexpr size_t dhcpv6_relay_header = 34;
// The fixed part of a client or server message: type and transaction id.
inline constexpr size_t dhcpv6_header = 4;

// Finds the DHCPv6 message in a frame of the link type of row: behind the
// link-layer header and the same tags as find_bootp (the link layer naming
// IPv6: EtherType 0x86DD, the BSD loopback families 24, 28 and 30, version 6
// in raw IP), an IPv6 header, at most four Hop-by-Hop, Routing or
// Destination Options headers, and a UDP header whose destination port is
// 547 or 546. The message ends with the IPv6 payload or the captured bytes.
// nullopt when the frame holds no such message of at least 4 bytes.
std::optional<std::span<const uint8_t>> find_dhcpv6(std::span<const uint8_t> frame, const DLT& row);

// What following a DHCPv6 message's relay chain came to.
enum class dhcpv6_outcome : uint8_t {
  forward,    // a client message whose options hold a whole Option Request Option
  no_request, // a client message without one, or an option running past the message first
  server,     // Advertise, Reply, Reconfigure or Relay-reply
  other,      // a type neither a client nor a server sends this way (leasequery, ...)
  too_deep,   // more than dhcpv6_max_relays Relay-forward messages
  cut,        // a Relay-forward without a whole Relay Message option, or too short
};

// A DHCPv6 message with its Relay-forward messages (RFC 8415, section 9)
// taken off, iteratively.
struct dhcpv6_chain {
  dhcpv6_outcome outcome = dhcpv6_outcome::cut;
  std::span<const uint8_t> inner;          // the innermost message reached
  uint8_t type = 0;                        // its type (0 when none was reached)
  uint8_t relays = 0;                      // Relay-forward messages around it
  std::span<const uint8_t> nearest_relay;  // the one nearest the client; empty when none
  std::span<const uint8_t> oro;            // the Option Request Option's body when forwarded
};
dhcpv6_chain follow_dhcpv6(std::span<const uint8_t> msg);

// The options of a DHCPv6 message: behind its 4-byte header, or the 34 bytes
// of a relay message. Empty when the message is shorter.
std::span<const uint8_t> dhcpv6_options(std::span<const uint8_t> msg);

// The body of the first option code in a DHCPv6 option area (2-byte code,
// 2-byte length, body); nullopt when there is none before an option that
// runs past the area.
std::optional<std::span<const uint8_t>> find_option6(std::span<const uint8_t> options, uint16_t code);

// The codes of an option area in wire order; nullopt when an option runs
// past the area (the order would be incomplete).
std::optional<std::vector<uint16_t>> option_codes6(std::span<const uint8_t> options);

// The codes of an Option Request Option's body in wire order; an odd last
// byte is no code.
std::vector<uint16_t> oro_codes(std::span<const uint8_t> oro);

// The fingerprint text of an Option Request Option: its codes in decimal,
// separated by ", ".
std::string fingerprint_text6(std::span<const uint8_t> oro);

// The client's link-layer address for a DHCPv6 message, in this order: the
// Client Link-Layer Address option (79) of the relay nearest the client
// (hardware type 1); a client DUID (option 1) of type 1 or 3 with hardware
// type 1; the frame's own link-layer source when the message was not
// relayed (Ethernet, Linux cooked, 802.11); zeros.
std::array<uint8_t, 6> dhcpv6_source(const dhcpv6_chain& chain, std::span<const uint8_t> frame,
                                     const DLT& row);

// The link-address of the relay nearest the client (zeros when not relayed).
std::array<uint8_t, 16> dhcpv6_relay_address(const dhcpv6_chain& chain);

// An IPv6 address as RFC 5952 text ("2001:db8::1", "::").
std::string ipv6_text(const std::array<uint8_t, 16>& a);

// ---- The servers that answer

// A DUID is a 2-byte type and 1 to 128 bytes (RFC 8415, section 11.1).
inline constexpr size_t duid_min = 3;
inline constexpr size_t duid_max = 130;
inline constexpr uint8_t opt_message_type = 53;  // RFC 2132, section 9.6
inline constexpr uint8_t opt_server_id = 54;     // RFC 2132, section 9.7
inline constexpr uint16_t opt6_server_id = 2;    // RFC 8415, section 21.3

// Who answered, as a server's answer shows it. Fixed-size, so that noting
// an answer allocates nothing.
struct server_identity {
  uint8_t family = 0;                       // 4 or 6
  uint8_t server_len = 0;                   // bytes in server; 0: none
  std::array<uint8_t, duid_max> server{};   // option 54's address, or the server's DUID
  std::array<uint8_t, 16> address{};        // the IP source (IPv4 in the first four bytes)
  bool has_mac = false;                     // false: no link-layer source, or zero or multicast
  std::array<uint8_t, 6> mac{};
  bool operator==(const server_identity&) const = default;
};

// A server's answer: its identity and what it answered to whom.
struct server_answer {
  server_identity id;
  uint8_t type = 0;     // DHCPv4: option 53 (0 when missing); DHCPv6: the innermost message's type
  bool relayed = false; // DHCPv4: giaddr is set; DHCPv6: the answer is a Relay-reply
  std::array<uint8_t, 16> relay{};  // giaddr (first four bytes), or the outermost Relay-reply's link-address
  uint8_t client_len = 0;           // bytes in client; 0: none
  std::array<uint8_t, duid_max> client{};  // chaddr's first six bytes, or the client's DUID
};

// The answer a BOOTREPLY (op 2, RFC 2131, section 2) that find_bootp found in
// frame makes: the server identifier is option 54 when there is exactly one
// and it has four bytes (none otherwise, or when the message has no options);
// the address is the IPv4 source; the link-layer source where the link type
// has one and it is neither zero nor multicast. nullopt for a BOOTREQUEST.
std::optional<server_answer> server_answer_v4(std::span<const uint8_t> frame, const DLT& row,
                                              std::span<const uint8_t> msg);

// The answer a DHCPv6 server message (Advertise, Reply, Reconfigure or
// Relay-reply) that find_dhcpv6 found in frame makes: Relay-reply messages
// are taken off up to dhcpv6_max_relays deep; the server identifier is the
// innermost message's option 2 when there is exactly one and it is a DUID
// of duid_min to duid_max bytes (none otherwise, and when the chain is cut
// or too deep); the address is the IPv6 source; the link-layer source as for
// DHCPv4. nullopt for any other message type.
std::optional<server_answer> server_answer_v6(std::span<const uint8_t> frame, const DLT& row,
                                              std::span<const uint8_t> msg);
