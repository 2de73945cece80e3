// The support library: field routines, checksums and text routines.
#pragma once

#include <array>
#include <cstdint>

#include "config.h"

namespace lib_detail {
// Table of a reflected CRC: entry k is k shifted right eight times, XORed
// with poly whenever a one bit falls out.
constexpr std::array<uint32_t, 256> make_crc_table(uint32_t poly) {
  std::array<uint32_t, 256> t{};
  for (uint32_t k = 0; k < 256; ++k) {
    uint32_t c = k;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[k] = c;
  }
  return t;
}
}  // namespace lib_detail

// The CRC-32 table of IEEE 802.3 (reflected polynomial 0xEDB88320).
inline constexpr std::array<uint32_t, 256> crctable = lib_detail::make_crc_table(0xEDB88320u);
static_assert(crctable[1] == 0x77073096u);
static_assert(crctable[255] == 0x2D02EF8Du);
