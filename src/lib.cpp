#include "lib.h"

#include <charconv>
#include <cstring>

void setUShort(uint8_t* data, int32_t offset, int32_t value) {
  data[offset] = static_cast<uint8_t>(value >> 8);
  data[offset + 1] = static_cast<uint8_t>(value);
}

void setULong(uint8_t* data, int32_t offset, int64_t value) {
  data[offset] = static_cast<uint8_t>(value >> 24);
  data[offset + 1] = static_cast<uint8_t>(value >> 16);
  data[offset + 2] = static_cast<uint8_t>(value >> 8);
  data[offset + 3] = static_cast<uint8_t>(value);
}

int32_t getUShort(const uint8_t* data, int32_t offset) {
  return data[offset] * 256 + data[offset + 1];
}

int64_t getULong(const uint8_t* data, int32_t offset) {
  return int64_t{data[offset]} * 16777216 + int64_t{data[offset + 1]} * 65536 +
         int64_t{data[offset + 2]} * 256 + int64_t{data[offset + 3]};
}

namespace {
// The receiver of the reports uses the same two constants.
constexpr uint64_t crc32p_start = 0xFFFFFFFFu;
constexpr uint64_t crc32p_no_password = 0;

inline uint64_t crc_step(uint64_t crc, uint8_t byte) {
  return crctable[(byte ^ crc) & 0xFF] ^ (crc >> 8);
}
}  // namespace

uint64_t crc32p(const uint8_t* s, const char* p, uint32_t len) {
  if (p == nullptr) return crc32p_no_password;
  uint64_t crc32val = crc32p_start;
  const auto keylen = static_cast<int32_t>(std::strlen(p));
  if (keylen == 0) {
    // The empty password keys nothing: the bytes enter as they are.
    for (uint32_t i = 0; i < len; ++i) crc32val = crc_step(crc32val, s[i]);
    return crc32val;
  }
  int32_t key = 0;
  for (uint32_t i = 0; i < len; ++i) {
    const auto k = static_cast<uint8_t>(s[i] ^ static_cast<uint8_t>(p[key]));
    if (++key == keylen) key = 0;
    crc32val = crc_step(crc32val, k);
  }
  return crc32val;
}

void string2num(const uint8_t* input, char* output) {
  char* w = output;
  for (const uint8_t* b = input; *b != 0; ++b) {
    // Each item is the number and ", ": five bytes at most ("255, ").
    w = std::to_chars(w, w + 3, *b).ptr;
    *w++ = ',';
    *w++ = ' ';
  }
  // The terminator takes the place of the last item's comma.
  if (w == output)
    *output = '\0';
  else
    w[-2] = '\0';
}
