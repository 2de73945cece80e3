/*
 * Checks the byte-order field routines, the keyed checksum and the decimal list writer of the
 * library against fixed expected bytes, known CRC values and a second CRC implementation. The
 * tables of cases run in loops that start each case with a fresh area, so one case cannot affect
 * another. The expected results cover the bytes around a field as well as the field itself, which
 * catches a write that strays.
 */
#include "lib.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The terminator is left out, so "123456789" gives exactly nine bytes, the length the CRC check
// value is defined for.
std::vector<uint8_t> bytes_of(const char* s) {
  return std::vector<uint8_t>(s, s + std::strlen(s));
}

// Bit-by-bit reflected CRC-32 register steps, written independently of the
// table, to check crc32p's keying and register handling.
uint32_t slow_crc_register(const std::vector<uint8_t>& data, const std::string& key) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = data[i];
    // The key index wraps at the key's length: with "velm", bytes 0, 4 and 8 are all XORed with
    // 'v'.
    if (!key.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(key[i % key.size()]));
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

}  // namespace

TEST(FieldRoutines, WriteMostSignificantByteFirstAndIgnoreHighBits) {
  struct Case {
    const char* name;
    int32_t offset;
    int64_t value;
    bool is_long;
    std::array<uint8_t, 8> want;
  };
  // The wanted area is given whole, zeros included. Bits above the field are dropped: 2^32 + 5
  // leaves 5 in four bytes, and 2^16 + 5 leaves 5 in two. 980 is 3 * 256 + 212.
  const Case cases[] = {
      {"long 2^32+5 at 4", 4, (int64_t{1} << 32) + 5, true, {0, 0, 0, 0, 0, 0, 0, 5}},
      {"long -1", 0, -1, true, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"long 0x12345678 at 1", 1, 0x12345678, true, {0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0}},
      {"short 1024 at 2", 2, 1024, false, {0, 0, 0x04, 0x00, 0, 0, 0, 0}},
      {"short 2^16+5", 2, 65536 + 5, false, {0, 0, 0x00, 0x05, 0, 0, 0, 0}},
      {"short 980", 0, 980, false, {3, 212, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 8> area{};
    if (c.is_long)
      setULong(area.data(), c.offset, c.value);
    else
      setUShort(area.data(), c.offset, static_cast<int32_t>(c.value));
    EXPECT_EQ(area, c.want);
  }
}

TEST(FieldRoutines, ReadUnsignedMostSignificantByteFirst) {
  const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t v256[] = {0x00, 0x00, 0x01, 0x00};
  const uint8_t mixed[] = {0x80, 0x01, 0x02, 0x03};
  // The result is 64 bits wide, so a field with its top bit set reads as a positive number and not
  // as -1.
  EXPECT_EQ(getULong(ones, 0), 4294967295);
  EXPECT_EQ(getULong(v256, 0), 256);
  EXPECT_EQ(getULong(mixed, 0), 0x80010203);
  EXPECT_EQ(getUShort(ones, 2), 65535);
  EXPECT_EQ(getUShort(mixed, 1), 0x0102);
}

TEST(FieldRoutines, ReadBackWhatWasWritten) {
  uint8_t area[6] = {};
  // The two fields adjoin, the long in bytes 2 to 5 and the short in bytes 0 and 1, so an overrun
  // of the second write would spoil the first.
  setULong(area, 2, 0xDEADBEEF);
  setUShort(area, 0, 0xCAFE);
  EXPECT_EQ(getULong(area, 2), 0xDEADBEEF);
  EXPECT_EQ(getUShort(area, 0), 0xCAFE);
}

TEST(Crc32p, EmptyPasswordIsStandardCrc32WithoutFinalInversion) {
  const auto digits = bytes_of("123456789");
  const uint64_t r = crc32p(digits.data(), "", static_cast<uint32_t>(digits.size()));
  EXPECT_EQ(r, 0x340BC6D9u);
  EXPECT_EQ(r ^ 0xFFFFFFFFu, 0xCBF43926u);  // the CRC-32 check value
}

TEST(Crc32p, KeysEachByteWithThePasswordInTurn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* password;
  };
  // 988 bytes stay below the 1025 cached key registers, so this case takes its key register from
  // the cache.
  std::vector<uint8_t> frame(988);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
  const Case cases[] = {
      {"digits, short key", bytes_of("123456789"), "velm"},
      {"one-character key", bytes_of("123456789"), "k"},
      {"key longer than the data", bytes_of("abc"), "a-much-longer-password"},
      {"whole datagram", frame, "s3cret!"},
      {"high bytes in key", bytes_of("123456789"), "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32p(c.data.data(), c.password, static_cast<uint32_t>(c.data.size())),
              slow_crc_register(c.data, c.password));
  }
}

TEST(Crc32p, KeyMatters) {
  const auto digits = bytes_of("123456789");
  const auto n = static_cast<uint32_t>(digits.size());
  // The passwords differ in their fourth character, which nine bytes of data reach. Each change of
  // password also makes crc32p refill its cache, so a stale key would show here.
  EXPECT_NE(crc32p(digits.data(), "velm", n), crc32p(digits.data(), "velN", n));
  EXPECT_NE(crc32p(digits.data(), "velm", n), crc32p(digits.data(), "", n));
  // A password longer than the data: only its first len characters count.
  EXPECT_EQ(crc32p(digits.data(), "123456789abc", n), crc32p(digits.data(), "123456789xyz", n));
}

TEST(Crc32p, NoDataAndNoPassword) {
  const uint8_t one = 0x55;
  // Without data the register never moves, and the key register for length 0 is zero, so the XOR
  // leaves the start value.
  EXPECT_EQ(crc32p(&one, "velm", 0), 0xFFFFFFFFu);  // the start value
  EXPECT_EQ(crc32p(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(crc32p(nullptr, nullptr, 1000), 0u);  // s is not read
  EXPECT_EQ(crc32p(&one, nullptr, 1), 0u);
}

TEST(String2num, CommaSeparatedDecimalUpToFirstZero) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;  // without its terminator
    const char* want;
  };
  const Case cases[] = {
      {"typical list", {1, 3, 6, 15, 119, 252}, "1, 3, 6, 15, 119, 252"},
      {"single code", {55}, "55"},
      {"high bytes are unsigned", {128, 200, 255}, "128, 200, 255"},
      {"zero ends the input", {1, 0, 3}, "1"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = c.input;
    in.push_back(0);
    // The filler '#' makes a missing terminator visible, since a fresh string of zeros would hide
    // it.
    std::string out(5 * in.size() + 1, '#');
    string2num(in.data(), out.data());
    EXPECT_STREQ(out.c_str(), c.want);
  }
}

TEST(String2num, WritesNoMoreThanFiveBytesPerCode) {
  // 255 takes three digits, the widest item. The 255 items fill 1275 bytes, and the terminator
  // replaces the last comma at index 1273, which is therefore the text's length.
  std::vector<uint8_t> in(255, 255);
  in.push_back(0);
  std::string out(5 * 255 + 8, '#');
  string2num(in.data(), out.data());
  EXPECT_EQ(std::strlen(out.c_str()), 5u * 255 - 2);
  EXPECT_EQ(out[5 * 255 - 1], ' ');  // the last item's space stays behind the terminator
  EXPECT_EQ(out[5 * 255], '#');      // nothing beyond the five bytes a code
}
