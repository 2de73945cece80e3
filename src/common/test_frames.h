// Frames built by hand for the tests of the report datagram and of the
// receiver's view of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib.h"

namespace test_frames {

using bytes = std::vector<uint8_t>;

inline bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A BOOTP message of operation op (1 request, 2 reply) to or from chaddr,
// with giaddr and the given options behind the magic cookie, in IPv4 from
// src to the broadcast address and UDP (68 -> 67 for a request, 67 -> 68
// for a reply).
inline bytes bootp_ipv4(uint8_t op, const bytes& options, bool cookie, const bytes& chaddr,
                        const bytes& giaddr, const bytes& src) {
  bytes m(236, 0);
  m[0] = op;
  m[1] = 1;
  m[2] = 6;
  std::copy(giaddr.begin(), giaddr.end(), m.begin() + 24);
  std::copy(chaddr.begin(), chaddr.end(), m.begin() + 28);
  if (cookie) m = cat(m, {99, 130, 83, 99});
  m = cat(m, options);
  bytes ip(20, 0);
  ip[0] = 0x45;
  setUShort(ip.data(), 2, static_cast<int32_t>(28 + m.size()));
  ip[8] = 64;
  ip[9] = 17;
  std::copy(src.begin(), src.end(), ip.begin() + 12);
  setULong(ip.data(), 16, 0xFFFFFFFF);
  const bool reply = op == 2;
  bytes udp(8, 0);
  setUShort(udp.data(), 0, reply ? 67 : 68);
  setUShort(udp.data(), 2, reply ? 68 : 67);
  setUShort(udp.data(), 4, static_cast<int32_t>(8 + m.size()));
  return cat(cat(ip, udp), m);
}

// A DHCPDISCOVER from 02:00:5E:10:A0:FF (or chaddr) through relay 10.1.2.254
// with the given options behind the magic cookie, in IPv4 and UDP (68 -> 67).
inline bytes dhcp_ipv4(const bytes& options, bool cookie = true,
                       const bytes& chaddr = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF}) {
  return bootp_ipv4(1, options, cookie, chaddr, {10, 1, 2, 254}, {0, 0, 0, 0});
}

// The payload in an Ethernet broadcast from 02:00:5E:10:A0:FF, behind the
// given tags.
inline bytes ethernet(const bytes& payload, const bytes& tag = {}, bytes type = {0x08, 0x00}) {
  bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
  return cat(cat(cat(f, tag), type), payload);
}

// RFC 1042's LLC/SNAP header for IPv4, as 802.11 carries IP.
inline const bytes snap_ipv4 = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

// An 802.11 frame from 02:00:5E:10:A0:FF to the broadcast address through
// the access point 02:00:5E:00:00:01 with frame control fc0 fc1 (a data
// frame to the access point by default), then the payload behind llc. The
// fields between frame control and the body are those fc0 and fc1 call for:
// a fourth address when both DS bits are set, QoS control on a QoS frame
// (subtype bit 0x80), HT Control when a QoS frame has the order bit.
inline bytes wlan(const bytes& payload, uint8_t fc0 = 0x08, uint8_t fc1 = 0x01,
                  const bytes& llc = snap_ipv4) {
  const bytes ap = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const bytes sta = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF};
  bytes h = {fc0, fc1, 0x2C, 0x00};  // frame control, duration
  h = cat(cat(cat(h, ap), sta), bytes(6, 0xFF));
  h = cat(h, {0x50, 0x1A});  // sequence control
  const bool qos = (fc0 & 0x80) != 0;
  if ((fc1 & 0x03) == 0x03) h = cat(h, {0x02, 0x00, 0x5E, 0x00, 0x00, 0x02});
  if (qos) h = cat(h, {0x06, 0x00});  // TID 6
  if (qos && (fc1 & 0x80) != 0) h = cat(h, {0x0C, 0x00, 0x19, 0x40});
  return cat(cat(h, llc), payload);
}

// A radiotap header of it_len bytes (at least 8) in front of frame: no
// field present, the rest zeros, as a driver's unknown fields would read.
inline bytes radiotap(const bytes& frame, uint16_t it_len) {
  bytes h(it_len, 0);
  h[2] = static_cast<uint8_t>(it_len & 0xFF);
  h[3] = static_cast<uint8_t>(it_len >> 8);
  return cat(h, frame);
}

// A DHCPv6 option: 2-byte code, 2-byte length, body.
inline bytes opt6(uint16_t code, const bytes& body) {
  bytes o = {uint8_t(code >> 8), uint8_t(code), uint8_t(body.size() >> 8), uint8_t(body.size())};
  return cat(o, body);
}

// A DHCPv6 client or server message of type with transaction id 0x0A0B0C.
inline bytes dhcpv6(uint8_t type, const bytes& options) {
  return cat({type, 0x0A, 0x0B, 0x0C}, options);
}

// A Relay-forward around inner from link-address 2001:db8:0:<link>::1 and
// peer fe80::5e:10ff:fea0:ff, with its own options in front of the Relay
// Message option.
inline bytes relay_forw(const bytes& inner, uint8_t link, const bytes& options = {},
                        uint8_t hops = 0) {
  bytes m = {12, hops, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, link, 0, 0, 0, 0, 0, 0, 0, 1,
             0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x10, 0xFF, 0xFE, 0xA0, 0, 0xFF};
  return cat(cat(m, options), opt6(9, inner));
}

// IPv6 (fe80::5e:10ff:fea0:ff to ff02::1:2, or the given next header's
// extension headers first) and UDP (546 -> dport) around a DHCPv6 message.
inline bytes udp_ipv6(const bytes& msg, uint16_t dport = 547, const bytes& extensions = {},
                      uint8_t first_next = 17) {
  bytes udp(8, 0);
  setUShort(udp.data(), 0, 546);
  setUShort(udp.data(), 2, dport);
  setUShort(udp.data(), 4, static_cast<int32_t>(8 + msg.size()));
  bytes ip = {0x60, 0, 0, 0, 0, 0, first_next, 1};
  setUShort(ip.data(), 4, static_cast<int32_t>(extensions.size() + 8 + msg.size()));
  ip = cat(ip, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x10, 0xFF, 0xFE, 0xA0, 0, 0xFF});
  ip = cat(ip, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2});
  return cat(cat(cat(ip, extensions), udp), msg);
}

// A DHCPv6 message in IPv6 and UDP (udp_ipv6's defaults) in an Ethernet
// broadcast from 02:00:5E:10:A0:FF, behind the given tags.
inline bytes ethernet_ipv6(const bytes& msg, const bytes& tag = {}) {
  return ethernet(udp_ipv6(msg), tag, {0x86, 0xDD});
}

// RFC 1042's LLC/SNAP header for IPv6.
inline const bytes snap_ipv6 = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD};

}  // namespace test_frames
