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

// A DHCPDISCOVER from 02:00:5E:10:A0:FF (or chaddr) through relay 10.1.2.254
// with the given options behind the magic cookie, in IPv4 and UDP (68 -> 67).
inline bytes dhcp_ipv4(const bytes& options, bool cookie = true,
                       const bytes& chaddr = {0x02, 0x00, 0x5E, 0x10, 0xA0, 0xFF}) {
  bytes m(236, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  const bytes giaddr = {10, 1, 2, 254};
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

}  // namespace test_frames
