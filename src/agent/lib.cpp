#include "lib.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <libdeflate.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr uint32_t crc32p_start = 0xFFFFFFFFu;
constexpr uint64_t crc32p_no_password = 0;
}  // namespace

uint32_t crc_register(uint32_t reg, const uint8_t* s, size_t n) {
  if (n == 0) return reg;  // libdeflate answers a null area with its own start value
  // libdeflate keeps the standard CRC's inversions at both ends; undoing them
  // leaves the bare register.
  return ~libdeflate_crc32(~reg, s, n);
}

uint32_t crc_key_register(const char* p, size_t len) {
  const size_t keylen = std::strlen(p);
  if (keylen == 0) return 0;  // the empty password keys nothing
  // The key stream (the password over and over) is laid out in a scratch
  // area one piece at a time and fed to the fast CRC like any other data.
  std::array<uint8_t, 1024> chunk;
  uint32_t reg = 0;
  size_t at = 0;  // where in the password the next piece begins
  while (len > 0) {
    const size_t n = std::min(len, chunk.size());
    // One period from the current phase on, then doubled: a stretch that is
    // a whole number of periods long repeats as it stands.
    size_t filled = std::min(n, keylen - at);
    std::memcpy(chunk.data(), p + at, filled);
    if (filled < n) {
      const size_t head = std::min(n - filled, at);
      std::memcpy(chunk.data() + filled, p, head);
      filled += head;
    }
    while (filled < n) {
      const size_t more = std::min(filled, n - filled);
      std::memcpy(chunk.data() + filled, chunk.data(), more);
      filled += more;
    }
    reg = crc_register(reg, chunk.data(), n);
    at = (at + n) % keylen;
    len -= n;
  }
  return reg;
}

void crc_key_registers(const char* p, std::span<uint32_t> out) {
  if (out.empty()) return;
  // K(L + 1) follows from K(L) by one table step over the key stream's byte L.
  const size_t keylen = std::strlen(p);
  uint32_t reg = 0;
  out[0] = 0;
  for (size_t len = 1; len < out.size(); ++len) {
    if (keylen > 0) {
      const auto k = static_cast<uint8_t>(p[(len - 1) % keylen]);
      reg = crctable[(reg ^ k) & 0xFF] ^ (reg >> 8);
    }
    out[len] = reg;
  }
}

namespace {

// The key-stream registers of the last password crc32p was given, for the
// lengths a report can have: a server checks every report with the same
// password, and then each check costs one lookup for the key.
struct key_cache {
  std::string password;
  bool filled = false;
  std::array<uint32_t, 1025> registers;
};

uint32_t cached_key_register(const char* p, uint32_t len) {
  thread_local key_cache cache;
  if (len >= cache.registers.size()) return crc_key_register(p, len);
  if (!cache.filled || cache.password != p) {
    cache.password = p;
    crc_key_registers(p, cache.registers);
    cache.filled = true;
  }
  return cache.registers[len];
}

}  // namespace

uint64_t crc32p(const uint8_t* s, const char* p, uint32_t len) {
  if (p == nullptr) return crc32p_no_password;
  // The CRC register is affine in the data: the register over the keyed bytes
  // (s XOR key stream) equals the register over s, started as usual, XORed
  // with the register over the key stream alone, started from zero.
  return crc_register(crc32p_start, s, len) ^ cached_key_register(p, len);
}

uint64_t crc32p_of_register(uint32_t reg, const char* p, uint32_t len) {
  if (p == nullptr) return crc32p_no_password;
  return reg ^ cached_key_register(p, len);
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

uint32_t crc32(uint32_t bytes_sz, const uint8_t* bytes) {
  return libdeflate_crc32(0, bytes, bytes_sz);
}

namespace {
inline uint16_t crc16_step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>(CRC16tbl[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}
}  // namespace

uint16_t CRC16(const uint8_t* idx, uint8_t idx_size) {
  uint16_t crc = 0;
  for (uint8_t i = 0; i < idx_size; ++i) crc = crc16_step(crc, idx[i]);
  return crc;
}

uint16_t CRC16D(const uint8_t* idx, uint8_t idx_size) {
  std::printf("CRC16 for %p: ", static_cast<const void*>(idx));
  uint16_t crc = 0;
  for (uint8_t i = 0; i < idx_size; ++i) {
    std::printf("%02x ", idx[i]);
    crc = crc16_step(crc, idx[i]);
  }
  std::printf(" = %04x\n", crc);
  return crc;
}

uint8_t mask2mlen(in_addr mask) {
  uint8_t mlen = 0;
  for (int bit = 0; bit < 32; ++bit)
    if ((mask.s_addr >> bit) & 1u) ++mlen;
  return mlen;
}

void string2hexString(const uint8_t* input, char* output) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (size_t k = 0; input[k] != 0; ++k) {
    // Each pair is terminated; the next pair overwrites the terminator.
    output[2 * k] = digits[input[k] >> 4];
    output[2 * k + 1] = digits[input[k] & 0x0F];
    output[2 * k + 2] = '\0';
  }
}

namespace {
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
}  // namespace

void setString(uint8_t* data, int32_t offset, const char* value, int32_t length) {
  const auto n = static_cast<size_t>(length);
  // The field is built aside and copied whole, so a value that overlaps the
  // field is read before any of it is overwritten. Without room for the
  // scratch area the field is built in place; memmove keeps an overlap safe.
  std::unique_ptr<uint8_t, free_deleter> scratch(static_cast<uint8_t*>(std::calloc(n, 1)));
  uint8_t* field = scratch ? scratch.get() : data + offset;
  const size_t used = strnlen(value, n);
  std::memmove(field, value, used);
  std::memset(field + used, 0, n - used);
  if (scratch) std::memcpy(data + offset, scratch.get(), n);
}

char* set_string(const char* string) {
  if (string == nullptr) return nullptr;
  const size_t n = std::strlen(string) + 1;
  auto* copy = static_cast<char*>(std::calloc(n, 1));
  if (copy != nullptr) std::memcpy(copy, string, n);
  return copy;
}

int32_t bigsockbuf(int32_t fd, int32_t dir, int32_t size) {
  constexpr int32_t floor = 4096;  // never tried
  constexpr int32_t big_step = 1048576;
  constexpr int32_t small_step = 2048;
  for (int32_t cur = size; cur > floor;) {
    if (setsockopt(fd, SOL_SOCKET, dir, &cur, sizeof cur) == 0) return cur;
    if (errno != ENOBUFS) return -1;
    // Above 1 MiB the size drops by whole MiB, which keeps the remainder of
    // an odd size; from 1 MiB down it drops by 2 KiB.
    cur -= cur > big_step ? big_step : small_step;
  }
  return 0;
}

std::optional<std::string> read_first_line(const char* path, std::string& why) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // A file whose first line never ends (/dev/zero, a capture named by
  // mistake) is read no further than one byte past the longest line and a
  // CR, so a wrong file is refused at once instead of filling the memory.
  std::string line;
  int ch = EOF;
  while (line.size() <= first_line_max + 1 && (ch = std::fgetc(f.get())) != EOF && ch != '\n')
    line += static_cast<char>(ch);
  const bool ended_by_lf = ch == '\n';
  if (std::ferror(f.get())) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // A zero byte would end the password wherever it is used as text.
  if (line.find('\0') != std::string::npos) {
    why = "its first line holds a zero byte";
    return std::nullopt;
  }
  // The line end is LF or CR LF; a CR with no LF behind it (the last byte of
  // the file) is part of the password.
  if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > first_line_max) {
    why = "its first line is longer than " + std::to_string(first_line_max) + " bytes";
    return std::nullopt;
  }
  if (line.empty()) {
    why = "its first line is empty";
    return std::nullopt;
  }
  return line;
}

std::optional<sockaddr_in> parse_address(std::string_view text, uint16_t default_port) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const size_t colon = text.find(':');
  const std::string host(text.substr(0, colon));
  uint16_t port = default_port;
  if (colon != std::string_view::npos) {
    const std::string_view p = text.substr(colon + 1);
    int value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || value < 1 || value > 65535)
      return std::nullopt;
    port = static_cast<uint16_t>(value);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  sa.sin_port = htons(port);
  return sa;
}

bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
