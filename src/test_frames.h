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

}  // namespace test_frames
