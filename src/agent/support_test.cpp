// Tests of the checksum, text, netmask and socket-buffer routines of lib.
//
// This binary is linked with --wrap=setsockopt and --wrap=calloc, so a test
// can script what the system answers and see what was asked of it. Without a
// script both calls pass through to the real ones.
#include "lib.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One intercepted call, copied by value, so a test can still inspect it after bigsockbuf has
// returned and its option variable is gone.
struct sockopt_call {
  int fd;
  int level;
  int optname;
  // Stays -1 when optlen is not four bytes, so an option of the wrong width shows up as a wrong
  // size.
  int32_t value;
  socklen_t optlen;
};

// setsockopt: while scripted, every call is recorded and answered by the
// next errno of answers (0 accepts), then by otherwise.
bool sockopt_scripted = false;
std::vector<int> sockopt_answers;
// Index of the next unused answer. It belongs to the current sockopt_answers and has to go back to
// 0 whenever they are replaced, as script() does.
size_t sockopt_next = 0;
int sockopt_otherwise = ENOBUFS;
std::vector<sockopt_call> sockopt_calls;

// calloc: while recording, the size of every request is kept; the next
// calloc_failures requests get null.
bool calloc_recording = false;
// Counts down whether or not recording is on, and applies to whichever calloc comes next. Tests
// therefore set it back to 0 right after the call under test, or a leftover refusal would hit an
// unrelated request.
int calloc_failures = 0;
std::vector<size_t> calloc_requests;

}  // namespace

// With --wrap the linker sends calls of setsockopt to the __wrap_ name and resolves the __real_
// name to the system's function. C linkage keeps both names unmangled, as the linker needs them.
extern "C" int __real_setsockopt(int fd, int level, int optname, const void* optval,
                                 socklen_t optlen);
extern "C" int __wrap_setsockopt(int fd, int level, int optname, const void* optval,
                                 socklen_t optlen) {
  if (!sockopt_scripted) return __real_setsockopt(fd, level, optname, optval, optlen);
  sockopt_call c{fd, level, optname, -1, optlen};
  // The length check keeps the copy from reading past a shorter option or overrunning value.
  if (optlen == sizeof c.value) std::memcpy(&c.value, optval, sizeof c.value);
  sockopt_calls.push_back(c);
  // The index moves only while answers remain, so from then on every call gets the same fallback.
  // With answers {ENOBUFS, 0}, the first call is refused, the second accepted and the third gets
  // sockopt_otherwise.
  const int err =
      sockopt_next < sockopt_answers.size() ? sockopt_answers[sockopt_next++] : sockopt_otherwise;
  if (err == 0) return 0;
  // Set after push_back, whose allocation could itself change errno.
  errno = err;
  return -1;
}

extern "C" void* __real_calloc(size_t n, size_t size);
extern "C" void* __wrap_calloc(size_t n, size_t size) {
  // Recorded before the refusal below, so a request that gets null is counted too. The product is
  // kept, so it does not matter how a caller splits the size between the two arguments.
  if (calloc_recording) calloc_requests.push_back(n * size);
  if (calloc_failures > 0) {
    --calloc_failures;
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(n, size);
}

namespace {

// Goes by the string's length, not by a terminator, so zero bytes inside the data survive.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Bit-at-a-time forms of the two checksums, independent of the tables.
uint32_t crc32_bitwise(const std::vector<uint8_t>& d, size_t n) {
  // The register starts as all ones and is inverted at the end, so no input at all gives
  // ~0xFFFFFFFF = 0, the value in the "nothing" row.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

uint16_t crc16_bitwise(const std::vector<uint8_t>& d, size_t n) {
  // Starts at zero with no final inversion, so leading zero bytes leave no trace: one zero byte
  // gives 0x0000, the same as no data.
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
  }
  return static_cast<uint16_t>(c);
}

// 255 bytes that take every value but zero, in a scrambled order.
std::vector<uint8_t> scrambled_bytes() {
  std::vector<uint8_t> d(255);
  // 37 and 255 share no factor, so the remainders for i = 0 to 254 are all different, and adding 1
  // moves them from 0..254 to 1..255. The sequence starts 12, 49, and i = 7 gives 270 % 255 + 1 =
  // 16.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i * 37 + 11) % 255 + 1);
  return d;
}

TEST(Checksums, KnownValues) {
  struct row {
    const char* name;
    std::string data;
    uint32_t crc32;
    uint16_t crc16;
  };
  const row rows[] = {
      {"check string", "123456789", 0xCBF43926u, 0xBB3D},
      {"nothing", "", 0, 0},
      {"one zero byte", std::string(1, '\0'), 0xD202EF8Du, 0x0000},
      {"one letter", "A", 0xD3D99E8Bu, 0x30C0},
      {"sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339u, 0xFCDF},
      {"high bytes", "\xAB\x0F", 0x9C956A4Cu, 0x343F},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto d = bytes_of(r.data);
    // The two routines take their arguments in opposite order, and CRC16 has an 8-bit count. In
    // the empty row data() may be null, with a count of 0.
    EXPECT_EQ(crc32(static_cast<uint32_t>(d.size()), d.data()), r.crc32);
    EXPECT_EQ(CRC16(d.data(), static_cast<uint8_t>(d.size())), r.crc16);
  }
}

TEST(Checksums, MatchBitwiseFormOverEveryLength) {
  const auto d = scrambled_bytes();
  // Runs from 0 up to and including 255, the largest count CRC16 can be given; 256 would turn into
  // 0 in the cast.
  for (size_t n = 0; n <= d.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(crc32(static_cast<uint32_t>(n), d.data()), crc32_bitwise(d, n));
    EXPECT_EQ(CRC16(d.data(), static_cast<uint8_t>(n)), crc16_bitwise(d, n));
  }
}

TEST(Checksums, Crc16CountOf255CoversExactly255Bytes) {
  // One byte more than the count, so the byte just past it exists and can be changed to see
  // whether it is read.
  std::vector<uint8_t> d(256);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  const uint16_t full = CRC16(d.data(), 255);
  EXPECT_EQ(full, 0x9258);  // CRC-16/ARC of the bytes 0 to 254
  EXPECT_EQ(full, crc16_bitwise(d, 255));
  d[255] ^= 0xFF;  // past the count: must not matter
  EXPECT_EQ(CRC16(d.data(), 255), full);
  d[254] ^= 0xFF;  // the last byte counted: must matter
  EXPECT_NE(CRC16(d.data(), 255), full);
}

TEST(Checksums, Crc16DTracesOneLineAndReturnsTheChecksum) {
  struct row {
    const char* name;
    std::string data;
    // Each byte is followed by a space and the result by " = ", so two spaces stand before the
    // equals sign, and the empty row reads ":  = 0000".
    const char* bytes_text;
    uint16_t crc;
  };
  const row rows[] = {
      {"check string", "123456789", "31 32 33 34 35 36 37 38 39 ", 0xBB3D},
      {"nothing", "", "", 0},
      {"lower-case hex", "\xAB\x0F", "ab 0f ", 0x343F},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto d = bytes_of(r.data);
    char addr[32];
    // The expected address is formatted from the same pointer the routine receives, since it
    // differs from run to run.
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(d.data()));
    char result[16];
    std::snprintf(result, sizeof result, "%04x", r.crc);
    const std::string want =
        std::string("CRC16 for ") + addr + ": " + r.bytes_text + " = " + result + "\n";

    testing::internal::CaptureStdout();
    const uint16_t got = CRC16D(d.data(), static_cast<uint8_t>(d.size()));
    // The line may still sit in stdio's buffer; it has to reach the captured stream before that is
    // read back. The comparisons wait until the capture has ended, so their failure messages are
    // not swallowed by it.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(got, r.crc);
    EXPECT_EQ(out, want);
  }
}

TEST(Mask2Mlen, CountsEveryOneBit) {
  struct row {
    const char* mask;
    uint8_t mlen;
  };
  // In the last row each byte has four one bits, 10101010, 01010101, 00001111 and 11110000, which
  // makes 16.
  const row rows[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
      {"255.255.255.128", 25}, {"128.0.0.0", 1},
      // Not contiguous: still every one bit counts.
      {"255.0.255.0", 16}, {"0.0.0.1", 1}, {"170.85.15.240", 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mask);
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, r.mask, &a), 1);
    EXPECT_EQ(mask2mlen(a), r.mlen);
    // The count does not depend on the word's byte order.
    in_addr swapped{};
    // On a little-endian machine this reverses the bytes; on a big-endian one it changes nothing
    // and the check simply repeats.
    swapped.s_addr = ntohl(a.s_addr);
    EXPECT_EQ(mask2mlen(swapped), r.mlen);
  }
}

TEST(String2HexString, WritesUpperCasePairsAndOneTerminator) {
  struct row {
    const char* name;
    std::string input;  // the routine sees it up to its first zero byte
    std::string text;
  };
  const row rows[] = {
      {"letters", "\x41\x7A", "417A"},
      {"high and low", "\xFF\x01", "FF01"},
      {"0x80 is unsigned", "\x80", "80"},
      {"high bytes", "\x9C\xAB\xFE", "9CABFE"},
      {"stops at a zero byte", std::string("\x41\0\x42", 3), "41"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> in = bytes_of(r.input);
    // The vector carries no terminator of its own, and the routine finds the end of its input by
    // the zero byte.
    in.push_back(0);
    char out[16];
    std::memset(out, '#', sizeof out);
    string2hexString(in.data(), out);
    // Built with an explicit length, so a missing terminator fails the next check instead of
    // causing a read past the array.
    EXPECT_EQ(std::string(out, r.text.size()), r.text);
    EXPECT_EQ(out[r.text.size()], '\0');
    // Nothing is written past the terminator.
    for (size_t i = r.text.size() + 1; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << "at " << i;
  }
}

// Not even a terminator is written for empty input, so a caller that reads the area as text must
// have put one there beforehand. The 0x41 after the first zero must not show up either.
TEST(String2HexString, EmptyInputLeavesTheAreaAsItWas) {
  const uint8_t in[] = {0, 0x41, 0};
  char out[8];
  std::memset(out, '#', sizeof out);
  string2hexString(in, out);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
}

TEST(String2HexString, EveryNonZeroByte) {
  std::vector<uint8_t> in;
  std::string want;
  for (int b = 1; b <= 255; ++b) {
    in.push_back(static_cast<uint8_t>(b));
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    want += pair;
  }
  in.push_back(0);
  // Two digits for each of 255 bytes plus the terminator: 511 characters. A smaller area would be
  // overrun.
  std::vector<char> out(want.size() + 1, '#');
  string2hexString(in.data(), out.data());
  EXPECT_EQ(std::string(out.data()), want);
}

// The field goes at offset 3 of a 16-byte area full of 0xEE; the bytes
// around the field must keep that value.
constexpr int32_t field_offset = 3;
// Differs from the zero padding and from every letter the rows write, so a stray write of either
// is noticed.
constexpr uint8_t guard = 0xEE;

// Taking the array by reference keeps its size of 16 for sizeof. With a five-byte field, bytes 0
// to 2 and 8 to 15 must still hold the guard.
void expect_field(const uint8_t (&area)[16], const std::string& field) {
  for (int32_t i = 0; i < field_offset; ++i) EXPECT_EQ(area[i], guard) << "before, at " << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area) + field_offset, field.size()), field);
  for (size_t i = field_offset + field.size(); i < sizeof area; ++i)
    EXPECT_EQ(area[i], guard) << "after, at " << i;
}

struct setstring_row {
  const char* name;
  const char* value;
  int32_t length;
  // Exactly length bytes, hence the explicit counts in the rows: without them a string literal
  // would end at its first zero and lose the padding.
  std::string field;
};

TEST(SetString, WritesExactlyTheFieldWidth) {
  const setstring_row rows[] = {
      {"shorter value is zero-padded", "abc", 5, std::string("abc\0\0", 5)},
      {"longer value is cut, no terminator", "abcdefg", 5, "abcde"},
      {"value exactly as wide, no terminator", "abcde", 5, "abcde"},
      {"empty value gives zeros", "", 3, std::string(3, '\0')},
      {"zero width writes nothing", "abc", 0, ""},
      {"zero width, empty value", "", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t area[16];
    std::memset(area, guard, sizeof area);
    setString(area, field_offset, r.value, r.length);
    expect_field(area, r.field);
  }
}

TEST(SetString, HeapWithoutRoomStillWritesTheField) {
  const setstring_row rows[] = {
      {"shorter", "abc", 5, std::string("abc\0\0", 5)},
      {"longer", "abcdefg", 5, "abcde"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t area[16];
    std::memset(area, guard, sizeof area);
    calloc_failures = 1;
    setString(area, field_offset, r.value, r.length);
    // Saved and cleared before any check runs, so a refusal that was not used up cannot reach a
    // later calloc. A remaining 1 means setString never called calloc and the row proved nothing.
    const int unused_failures = calloc_failures;
    calloc_failures = 0;
    EXPECT_EQ(unused_failures, 0) << "the scratch area was never asked for";
    expect_field(area, r.field);
  }
}

TEST(SetString, ValueOverlappingTheField) {
  struct row {
    const char* name;
    int heap_failures;
  };
  const row rows[] = {{"with scratch area", 0}, {"heap without room", 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t area[16] = "abcdefghij";
    // The field is area[2..7); the value is the text at area[0].
    calloc_failures = r.heap_failures;
    // The five bytes "abcde" land at offset 2 between "ab" and "hij", giving "ababcdehij". A plain
    // front-to-back copy would read bytes it had already overwritten and give "abababahij".
    setString(area, 2, reinterpret_cast<const char*>(area), 5);
    calloc_failures = 0;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), 10), "ababcdehij");
  }
}

// The copy's memory comes from calloc, so it must go back through free, not delete.
struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_deleter>;

TEST(SetStringCopy, CopiesIntoAnAreaOfLengthPlusOne) {
  const char* rows[] = {"", "x", "velm agent", "\xC3\xA9t\xC3\xA9"};
  for (const char* text : rows) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    calloc_requests.clear();
    calloc_recording = true;
    // Recording covers this call alone, so allocations made by the test itself are not mistaken
    // for set_string's.
    owned_text copy(set_string(text));
    calloc_recording = false;
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), text);
    EXPECT_STREQ(copy.get(), text);
    // The braces make a list of one element, so exactly one request is expected. Its size counts
    // bytes, not characters: the last row has three characters in five bytes and needs 6.
    EXPECT_EQ(calloc_requests, std::vector<size_t>{std::strlen(text) + 1});
  }
}

TEST(SetStringCopy, NullGivesNullAndAllocatesNothing) {
  calloc_requests.clear();
  calloc_recording = true;
  char* copy = set_string(nullptr);
  calloc_recording = false;
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(calloc_requests.empty());
}

TEST(SetStringCopy, HeapWithoutRoomGivesNull) {
  calloc_failures = 1;
  char* copy = set_string("velm");
  const int unused_failures = calloc_failures;
  calloc_failures = 0;
  EXPECT_EQ(unused_failures, 0);
  EXPECT_EQ(copy, nullptr);
  // Does nothing for the expected null; it releases the copy if the check above has failed.
  std::free(copy);
}

// Every test starts with setsockopt scripted to refuse with ENOBUFS; the
// real call is back after each test.
class BigSockBuf : public testing::Test {
 protected:
  void SetUp() override { script({}, ENOBUFS); }
  void TearDown() override { sockopt_scripted = false; }

  // Replaces the whole script and forgets earlier calls, so a test can use it again for each row
  // without seeing the previous row's sizes.
  static void script(std::vector<int> answers, int otherwise) {
    sockopt_answers = std::move(answers);
    sockopt_next = 0;
    sockopt_otherwise = otherwise;
    sockopt_calls.clear();
    sockopt_scripted = true;
  }

  static std::vector<int32_t> sizes_tried() {
    std::vector<int32_t> v;
    for (const auto& c : sockopt_calls) v.push_back(c.value);
    return v;
  }

  static constexpr int test_fd = 42;  // never a real descriptor here: every call is scripted
};

constexpr int32_t KiB = 1024;
constexpr int32_t MiB = 1024 * KiB;

TEST_F(BigSockBuf, StepSequences) {
  struct row {
    const char* name;
    int dir;
    int32_t size;
    std::vector<int> answers;  // then ENOBUFS
    std::vector<int32_t> tried;
    int32_t result;
    int err;  // errno after a -1
  };
  // The rows expect steps of 1 MiB above 1 MiB, then of 2 KiB, and only sizes above 4096 tried. So
  // 8 KiB goes to 6 KiB and ends before 4 KiB, while 3 MiB + 5000 comes down to 5000, whose next
  // step, 2952, is too small. Running out of sizes gives 0, not -1.
  const row rows[] = {
      {"4096 is never tried", SO_SNDBUF, 4096, {}, {}, 0, 0},
      {"zero tries nothing", SO_SNDBUF, 0, {}, {}, 0, 0},
      {"negative tries nothing", SO_RCVBUF, -1, {}, {}, 0, 0},
      {"first try accepted", SO_SNDBUF, 256 * KiB, {0}, {256 * KiB}, 256 * KiB, 0},
      {"first try accepted, receive side", SO_RCVBUF, 4 * MiB, {0}, {4 * MiB}, 4 * MiB, 0},
      {"4097 is tried once", SO_RCVBUF, 4097, {}, {4097}, 0, 0},
      {"6 KiB is the last size tried", SO_SNDBUF, 6 * KiB, {}, {6 * KiB}, 0, 0},
      {"accepted after a 2 KiB step", SO_SNDBUF, 8 * KiB, {ENOBUFS, 0}, {8 * KiB, 6 * KiB},
       6 * KiB, 0},
      {"1 MiB + 1 drops below the floor", SO_SNDBUF, MiB + 1, {}, {MiB + 1}, 0, 0},
      {"whole-MiB steps keep the remainder", SO_RCVBUF, 3 * MiB + 5000, {},
       {3 * MiB + 5000, 2 * MiB + 5000, MiB + 5000, 5000}, 0, 0},
      {"1 MiB itself steps by 2 KiB", SO_SNDBUF, MiB, {ENOBUFS, ENOBUFS, 0},
       {MiB, MiB - 2 * KiB, MiB - 4 * KiB}, MiB - 4 * KiB, 0},
      {"another error ends with -1", SO_SNDBUF, 2 * MiB, {ENOBUFS, EPERM}, {2 * MiB, MiB}, -1,
       EPERM},
      {"another error on the first try", SO_RCVBUF, 64 * KiB, {EINVAL}, {64 * KiB}, -1, EINVAL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    script(r.answers, ENOBUFS);
    errno = 0;
    const int32_t got = bigsockbuf(test_fd, r.dir, r.size);
    // Saved at once, because the checks below may change errno. It is compared only for -1: a size
    // accepted after a refusal leaves ENOBUFS behind.
    const int err = errno;
    EXPECT_EQ(got, r.result);
    if (r.result == -1) {
      EXPECT_EQ(err, r.err);
    }
    EXPECT_EQ(sizes_tried(), r.tried);
    for (const auto& c : sockopt_calls) {
      EXPECT_EQ(c.fd, test_fd);
      EXPECT_EQ(c.level, SOL_SOCKET);
      EXPECT_EQ(c.optname, r.dir);
      EXPECT_EQ(c.optlen, sizeof(int32_t));
    }
  }
}

TEST_F(BigSockBuf, FourMiBAllRefusedTries513Sizes) {
  script({}, ENOBUFS);
  EXPECT_EQ(bigsockbuf(test_fd, SO_SNDBUF, 4 * MiB), 0);
  const auto tried = sizes_tried();
  // 4, 3 and 2 MiB make three tries; from 1024 KiB down to 6 KiB in steps of 2 KiB there are (1024
  // - 6) / 2 + 1 = 510 more. An assertion, since the lines below index into the list.
  ASSERT_EQ(tried.size(), 513u);
  EXPECT_EQ(std::vector<int32_t>(tried.begin(), tried.begin() + 5),
            (std::vector<int32_t>{4 * MiB, 3 * MiB, 2 * MiB, MiB, MiB - 2 * KiB}));
  for (size_t i = 5; i < tried.size(); ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    EXPECT_EQ(tried[i], tried[i - 1] - 2 * KiB);
  }
  EXPECT_EQ(tried.back(), 6 * KiB);
}

TEST_F(BigSockBuf, RealSocketTakesTheSize) {
  sockopt_scripted = false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int ref = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_GE(ref, 0);
  int before = 0;
  socklen_t len = sizeof before;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &before, &len), 0);

  EXPECT_EQ(bigsockbuf(fd, SO_RCVBUF, 8 * KiB), 8 * KiB);

  // The system keeps its own figure for the size (Linux doubles it), so
  // compare with a socket given the same size directly.
  const int32_t direct = 8 * KiB;
  ASSERT_EQ(setsockopt(ref, SOL_SOCKET, SO_RCVBUF, &direct, sizeof direct), 0);
  int after = 0;
  int want = 0;
  // getsockopt writes the length it used back into len, so it is set again before each call.
  len = sizeof after;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &after, &len), 0);
  len = sizeof want;
  ASSERT_EQ(getsockopt(ref, SOL_SOCKET, SO_RCVBUF, &want, &len), 0);
  EXPECT_EQ(after, want);
  // Shows that the call really changed the buffer; equality with the reference socket alone would
  // also hold if both had kept their default.
  EXPECT_NE(after, before);
  close(fd);
  close(ref);
}

TEST_F(BigSockBuf, RealBadDescriptorGivesMinusOneWithErrno) {
  sockopt_scripted = false;
  errno = 0;
  // The real call fails with EBADF, which is not the ENOBUFS that leads to a smaller size, so the
  // result is -1 and errno still tells the caller why.
  EXPECT_EQ(bigsockbuf(-1, SO_SNDBUF, 64 * KiB), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
