// The support library: field routines, checksums and text routines.
//
// The receiver reaches this header through a copy in the build (see this
// folder's CMakeLists.txt), so a guard, not #pragma once, keeps a unit that
// sees both files from reading it twice.
#ifndef VELM_LIB_H
#define VELM_LIB_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>

// Size of the buffer in which each report datagram is built.
inline constexpr int sendbuffer_size = 1024;
// Header of a report datagram: 1, 5, the frame length (16 bits) and the
// keyed checksum (32 bits), most significant byte first.
inline constexpr int report_header_size = 8;

// The diagnostic sink: accepts a printf-style message and discards it.
[[gnu::format(printf, 1, 2)]] inline void debug(const char*, ...) {}

// Big-endian field routines. The caller guarantees that the two or four bytes
// at data[offset] lie inside its area.
void setUShort(uint8_t* data, int32_t offset, int32_t value);
void setULong(uint8_t* data, int32_t offset, int64_t value);
int32_t getUShort(const uint8_t* data, int32_t offset);
int64_t getULong(const uint8_t* data, int32_t offset);

// CRC-32 of len bytes at s, each byte XORed with the next character of the
// password p (cycling, the terminator never used). Starts at 0xFFFFFFFF and
// has no final inversion. A null p gives 0 without reading s; the empty
// password keys nothing.
uint64_t crc32p(const uint8_t* s, const char* p, uint32_t len);

// crc32p of len bytes from their CRC register (crc_register started at
// 0xFFFFFFFF over the bytes, which may be fed in pieces): so that a reader
// checks a datagram with its checksum field taken as zeros, without a copy.
uint64_t crc32p_of_register(uint32_t reg, const char* p, uint32_t len);

// Writes the bytes of input before its first zero byte as decimal numbers
// separated by ", " into output, zero-terminated. output must hold five bytes
// per input byte (one byte when input is empty).
void string2num(const uint8_t* input, char* output);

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

// The CRC-16/ARC table (reflected polynomial 0xA001); every entry is below
// 0x10000.
inline constexpr std::array<uint32_t, 256> CRC16tbl = lib_detail::make_crc_table(0xA001u);
static_assert(CRC16tbl[1] == 0xC0C1u);
static_assert(CRC16tbl[255] == 0x4040u);

// The bare CRC-32 register (reflected, polynomial 0xEDB88320, no inversions)
// after the n bytes at s, starting from reg. Computed with carry-less
// multiplication where the processor has it.
uint32_t crc_register(uint32_t reg, const uint8_t* s, size_t n);

// The register after len bytes of the key stream of password p (p's
// characters over and over, without its terminator), starting from zero.
// Zero for the empty password. crc32p over (s, p, len) is
// crc_register(0xFFFFFFFF, s, len) XOR crc_key_register(p, len).
uint32_t crc_key_register(const char* p, size_t len);

// The same registers for every length from 0 to out.size() - 1 at once, one
// table step a byte: out[L] is crc_key_register(p, L).
void crc_key_registers(const char* p, std::span<uint32_t> out);

// The CRC-32 of IEEE 802.3 (as in Ethernet, gzip and PNG) over bytes_sz
// bytes at bytes. Note the count comes first.
uint32_t crc32(uint32_t bytes_sz, const uint8_t* bytes);

// CRC-16/ARC over idx_size bytes at idx (at most 255 per call).
uint16_t CRC16(const uint8_t* idx, uint8_t idx_size);

// As CRC16, and also traces the address, every byte and the result as one
// line on standard output.
uint16_t CRC16D(const uint8_t* idx, uint8_t idx_size);

// The number of one bits in the mask's address word: the prefix length of a
// contiguous netmask. Non-contiguous masks are not refused.
uint8_t mask2mlen(in_addr mask);

// Writes the bytes of input before its first zero byte as upper-case hex
// pairs into output, zero-terminated. output must hold 2n + 1 bytes; an empty
// input leaves output untouched.
void string2hexString(const uint8_t* input, char* output);

// Writes exactly length bytes at data[offset]: value's first characters (at
// most length) and zero bytes after them. No terminator when value fills it.
void setString(uint8_t* data, int32_t offset, const char* value, int32_t length);

// A zero-terminated copy of string on the heap, released by the caller with
// free. Null for a null string or when the heap has no room.
char* set_string(const char* string);

// Sets the socket buffer dir (SO_SNDBUF or SO_RCVBUF) of fd to size, stepping
// down while the system answers ENOBUFS; no size of 4096 or less is tried.
// Returns the size accepted, 0 when none was, or -1 with errno on another error.
int32_t bigsockbuf(int32_t fd, int32_t dir, int32_t size);

// The longest first line read_first_line takes: a report is at most this
// long, so no byte of a longer password would ever key a checksum.
inline constexpr size_t first_line_max = sendbuffer_size;

// The first line of the file at path, without its line end (LF or CR LF).
// nullopt, with the reason in why, when the file cannot be read or that line
// is empty, holds a zero byte or is longer than first_line_max bytes (the
// file is then read no further). For secrets: nothing of the file is kept
// but the line.
std::optional<std::string> read_first_line(const char* path, std::string& why);

// Parses "<host>[:<port>]": a dotted-quad IPv4 host and a decimal port from 1
// to 65535 (default_port when there is none). nullopt for anything else,
// a zero byte inside the text included.
std::optional<sockaddr_in> parse_address(std::string_view text, uint16_t default_port);

// Writes all of text to fd, going on after a short or interrupted write.
// false, with errno set (EIO for a write that took nothing), on a failure.
bool write_all(int fd, std::string_view text);

#endif  // VELM_LIB_H
