// The receiver's view of a report: what the carried frame holds, and the
// text and JSON lines that show a received datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "json-keys.h"
#include "report.h"

// The relay agent information option (82, RFC 3046): the bodies of its
// circuit id (sub-option 1) and remote id (2), nullopt when absent.
struct relay_agent_info {
  std::optional<std::vector<uint8_t>> circuit_id;
  std::optional<std::vector<uint8_t>> remote_id;
};

// The relay agent options of the DHCPv6 relay nearest the client (RFC 8415,
// section 21.18; RFC 4649): the bodies of its Interface-Id (18) and
// Remote-Id (37, the enterprise number and the id), nullopt when absent.
struct dhcpv6_relay_info {
  std::optional<std::vector<uint8_t>> interface_id;
  std::optional<std::vector<uint8_t>> remote_id;
};

// What a DHCPv6 frame holds besides the keys both families share.
struct dhcpv6_keys {
  // The Option Request Option's codes in wire order (an odd last byte is no
  // code); empty without one.
  std::vector<uint16_t> request_list;
  // The codes of the client message's options in wire order; nullopt when
  // one runs past the message.
  std::optional<std::vector<uint16_t>> options;
  std::optional<uint16_t> duid_type;    // the first two bytes of option 1
  std::optional<uint32_t> enterprise;   // of the Vendor Class option (16)
  // The link-address of the relay nearest the client whose header the frame
  // holds whole, also one whose Relay Message option is missing or cut
  // short; nullopt when not relayed or no relay's header is whole.
  std::optional<std::array<uint8_t, 16>> relay_address;
  // The address of the first IA Address (5) in the first IA_NA (3); nullopt
  // without one or when its body is shorter than its fixed 24 bytes.
  std::optional<std::array<uint8_t, 16>> requested_address;
  // Of the same relay as relay_address; nullopt likewise.
  std::optional<dhcpv6_relay_info> relay_agent;
};

// The link types a report's frame is tried at, in this order, and the name
// each gives the frame: the report does not carry the capture's link type.
// The likeliest come first (Ethernet; Linux cooked v1 and v2, as on "any").
// Raw IP stands for both its link types (12 and 228), which decode alike;
// OpenBSD's loopback (family in network byte order) comes before BSD
// loopback, which takes the family in either order.
struct link_guess {
  int32_t linktype;
  const char* name;
};
inline constexpr link_guess link_guesses[] = {
    {1, "ethernet"},   {113, "linux-cooked"}, {276, "linux-cooked-v2"},
    {12, "raw-ip"},    {108, "loop"},         {0, "null"},
    {6, "ieee802"},    {105, "ieee802-11"},   {127, "ieee802-11-radio"},
};

// The DHCP message in a report's frame, found with the agent's own code at the
// first link type of link_guesses at which the frame holds a BOOTP message
// with the magic cookie; failing that, at the first that holds a BOOTP
// message at all; failing that, at the first that holds a DHCPv6 message
// (family 6). For DHCPv6 the shared keys take their DHCPv6 meaning: chaddr
// the client's address as dhcpv6_source finds it, a Relay-forward cut short
// counted as a relay (so a relayed message never takes the frame's own
// source), relay zeros, the
// fingerprint and message type of the client's message inside any relays
// (message_type nullopt when the chain has none), client_id the DUID,
// vendor_class the first vendor-class-data item of option 16, fqdn the name
// of option 39 (RFC 4704) decoded as option 81's, hostname nullopt; the rest
// is in v6.
struct frame_summary {
  const char* link;               // the name from link_guesses
  std::array<uint8_t, 6> chaddr;  // first six bytes of the client hardware address
  std::array<uint8_t, 4> relay;   // giaddr
  std::string fingerprint;        // the parameter request list in decimal, or empty
  // The codes of the parameter request list up to its first zero code, the
  // same codes the fingerprint shows; empty without a list.
  std::vector<uint8_t> request_list;
  // The DHCP message type (option 53); nullopt unless its body is one byte.
  std::optional<uint8_t> message_type;
  // The bodies of the vendor class identifier (option 60) and the host name
  // (option 12) as the client sent them, any bytes at all; nullopt when the
  // option is missing or its body runs past the end of the message. Of an
  // option that comes twice, the first counts.
  std::optional<std::string> vendor_class;
  std::optional<std::string> hostname;
  // What tells devices apart besides the request list. Every option is the
  // first of its code, found like those above; a body of the wrong size or
  // shape gives nullopt, never a guess.
  // All option codes in wire order, PAD and END left out; nullopt when an
  // option runs past the end of the message (see option_codes).
  std::optional<std::vector<uint8_t>> options;
  std::optional<std::vector<uint8_t>> client_id;  // option 61, any bytes
  // The name of the client FQDN option (81, RFC 4702) behind its flags and
  // two RCODEs: as sent, or with flag E decoded from its labels to dotted
  // text (a dot or backslash inside a label escaped with a backslash).
  // nullopt for a body under three bytes and for a label that is longer than
  // 63, runs past the option or is followed by bytes behind the root label.
  std::optional<std::string> fqdn;
  // The requested IP address (option 50); nullopt unless its body is four bytes.
  std::optional<std::array<uint8_t, 4>> requested_address;
  // nullopt when option 82 is missing or a sub-option runs past its body.
  std::optional<relay_agent_info> relay_agent;
  // The VLAN ids of the frame's 802.1Q/802.1ad tags, outermost first.
  std::vector<uint16_t> vlan;
  // chaddr has the locally administered bit (IEEE 802, the second bit of its
  // first byte), so it is not all zeros either: a random or assigned
  // address, not a maker's.
  bool mac_local = false;
  uint8_t family = 4;              // 4 or 6
  std::optional<dhcpv6_keys> v6;   // set for family 6
};
// nullopt when no link type leads to a BOOTP message.
std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame);
// The same into s, which keeps the room its strings and lists had (a
// receiver summarizes frame after frame into one); false, s unspecified,
// for no message.
bool summarize_frame(std::span<const uint8_t> frame, frame_summary& s);

// One received datagram as the receiver shows it. frame is only set for a
// good report that holds a DHCP message.
struct report_view {
  std::string sender;  // "a.b.c.d:port"
  size_t length;       // bytes in the datagram
  report_status status;
  std::optional<frame_summary> frame;
  timespec arrived;    // CLOCK_REALTIME when the receiver read the datagram
};

// The line for a report, without the newline: the sender, the length, the
// status and, for a good report, what the frame holds.
std::string text_line(const report_view& r);
// The same as one JSON object on one line, without the newline, with the
// arrival time and the frame's options besides.
std::string json_line(const report_view& r);
// The same lines appended to out, so that a receiver formats a batch of
// them into one buffer it keeps.
void append_text_line(std::string& out, const report_view& r);
// With spans, also where each key's value went in the line (from the
// line's start, which is out's size at the call).
void append_json_line(std::string& out, const report_view& r, line_spans* spans = nullptr);

// A JSON string of any bytes, so that a line parses whatever a client put in
// its options. The quote and the backslash get a backslash; the control
// characters (C0, DEL and C1) become \u00XX; other valid UTF-8 passes through
// unchanged; every byte that is not part of a valid UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF included) becomes \u00XX
// of its own value.
// Length of the valid UTF-8 sequence at the start of s (well-formed as the
// Unicode standard's table has it: no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0 when its first byte starts none.
size_t utf8_sequence(std::string_view s);
std::string json_string(std::string_view bytes);
void append_json_string(std::string& out, std::string_view bytes);

// t in RFC 3339, UTC, to the millisecond: "2026-12-15T13:11:27.042Z".
std::string rfc3339_utc(const timespec& t);

// One good report that holds a DHCP message, as the inventory takes it: the
// texts are those of the report's JSON line, strings from the wire in the
// JSON's escaped form without the quotes (so they are valid UTF-8 without a
// NUL byte, the same in every store, and the same whether the report came
// live or from an imported line).
struct device_report {
  std::string time;        // RFC 3339, UTC, milliseconds: the JSON's "time"
  std::string agent;       // the sender's address without the port
  uint8_t family = 4;      // 4 or 6
  std::string address;     // "AA:BB:CC:DD:EE:FF"; empty when all zeros
  std::string duid;        // DHCPv6: the client's DUID in hex; empty without one
  std::string fingerprint; // empty without a request list
  std::optional<std::string> hostname;
  std::optional<std::string> fqdn;
  std::optional<std::string> vendor_class;
  std::optional<uint32_t> enterprise;
  std::optional<std::string> client_id;      // hex: option 61, or the DUID
  bool mac_local = false;
  std::string vlan;                          // "100,7", outermost first; "" untagged
  std::optional<std::string> relay_address;  // nullopt when not relayed
};

// One key's value, as the JSON line writes it (its JSON text: a string with
// its quotes, null, a number, an array), into the device report's field
// that json_keys gives it; the key's null and its none clear the field.
// false for a value that is not what the key writes, and for no value in a
// field every report has.
bool device_report_take(device_report& d, const json_key& k, std::string_view value);
// What the device report takes of two keys together (the DUID: the client
// id of a DHCPv6 report), once every key is taken.
void device_report_finish(device_report& d);
// The device report of a good report's JSON line from the values' places
// that append_json_line gave: the text the line made, taken as it is.
// nullopt when a value is not what its key writes.
std::optional<device_report> device_report_of_values(std::string_view line, const line_spans& spans);
// The device report of a report, from its JSON line. nullopt for a report
// that is not good or holds no DHCP message.
std::optional<device_report> device_report_of(const report_view& r);
