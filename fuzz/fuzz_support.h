// Shared pieces of the fuzzing harnesses: a check that stops the run with a
// message, input splitting, and the keyed checksum as the plain byte loop
// that docs/report.md gives, to hold the fast one against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Stops the run when cond is false: libFuzzer saves the input that led here.
// Not assert(): the build may define NDEBUG.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The same, also showing the text that was checked.
#define FUZZ_CHECK_SHOWING(cond, text)                                                 \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  on: %s\n", __FILE__, __LINE__, \
                   #cond, std::string(text).c_str());                                  \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// Reads the input front to back; every read that runs out gives what is left.
struct reader {
  std::span<const uint8_t> rest;

  uint8_t byte() {
    if (rest.empty()) return 0;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = n < rest.size() ? n : rest.size();
    const auto piece = rest.first(n);
    rest = rest.subspan(n);
    return piece;
  }
  // A piece whose length is the next byte.
  std::string counted_string() {
    const auto piece = take(byte());
    return std::string(piece.begin(), piece.end());
  }
};

// The reflected CRC-32 table (polynomial 0xEDB88320), built here bit by bit
// rather than taken from the code under test.
inline const std::array<uint32_t, 256>& reference_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t k = 0; k < 256; ++k) {
      uint32_t c = k;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[k] = c;
    }
    return t;
  }();
  return table;
}

// One table step per byte, starting from reg; each byte is first XORed with
// the key stream, the password's characters over and over (none when the
// password is empty).
inline uint32_t reference_register(uint32_t reg, std::span<const uint8_t> data,
                                   std::string_view password) {
  const auto& t = reference_table();
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = data[i];
    if (!password.empty()) b ^= static_cast<uint8_t>(password[i % password.size()]);
    reg = t[(reg ^ b) & 0xFF] ^ (reg >> 8);
  }
  return reg;
}

// The keyed checksum of docs/report.md: start 0xFFFFFFFF, no final inversion. The
// password is a C string: it ends at its first zero byte.
inline uint32_t reference_checksum(std::span<const uint8_t> data, const char* password) {
  return reference_register(0xFFFFFFFFu, data, std::string_view(password));
}

// The checksum a report datagram must carry: the keyed checksum over the
// datagram with its checksum field (bytes 4 to 7) zero.
inline uint32_t reference_report_checksum(std::span<const uint8_t> datagram,
                                          const char* password) {
  std::string copy(datagram.begin(), datagram.end());
  for (size_t i = 4; i < 8 && i < copy.size(); ++i) copy[i] = 0;
  return reference_checksum(
      std::span(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()), password);
}

inline uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 |
         uint32_t{d[at + 3]};
}

// True when the bytes of inner all lie inside outer.
inline bool inside(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// The addresses as the lines show them, written apart from the agent's own
// formatting: "02:00:5E:10:A0:FF" and "10.1.2.254".
inline std::string mac_text(const std::array<uint8_t, 6>& a) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ':';
    s += hex[a[i] >> 4];
    s += hex[a[i] & 0x0F];
  }
  return s;
}

inline std::string ipv4_text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// DHCPv6 options (2-byte code, 2-byte length, body) in m[begin, end), read by
// index: the offsets of the body of the first whole option of code, or
// nullopt when there is none before an option runs past end.
struct span_at {
  size_t begin;
  size_t end;
};
inline std::optional<span_at> option6(std::span<const uint8_t> m, size_t begin, size_t end,
                                      size_t code) {
  size_t i = begin;
  while (i < end) {
    if (end - i < 4) return std::nullopt;
    const size_t c = size_t{m[i]} << 8 | m[i + 1];
    const size_t len = size_t{m[i + 2]} << 8 | m[i + 3];
    if (end - i - 4 < len) return std::nullopt;
    if (c == code) return span_at{i + 4, i + 4 + len};
    i += 4 + len;
  }
  return std::nullopt;
}

}  // namespace fuzz
