// The fast checksums against the plain byte loop: crc32p and the report
// checksum with its table of key-stream registers (both branches: lengths
// that the table holds and longer ones), the bare register, the key stream's
// register, the standard CRC-32 and CRC-16/ARC.
//
// Input: a length byte and the password (a C string: it ends at a zero
// byte), then the data.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lib.h"
#include "report.h"

namespace {

// CRC-16/ARC bit by bit (reflected polynomial 0xA001, start 0, no inversion).
uint16_t reference_crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (const uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1);
  }
  return crc;
}

report_key key;  // 4 KiB; made anew for every input's password

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The harness's own table is the standard one.
  FUZZ_CHECK(std::equal(crctable.begin(), crctable.end(), fuzz::reference_table().begin()));
  const std::string check = "123456789";
  const std::span digits(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  FUZZ_CHECK(fuzz::reference_checksum(digits, "") == 0x340BC6D9u);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in{std::span(data, size)};
  const std::string password_bytes = in.counted_string();
  const char* const password = password_bytes.c_str();
  const std::span<const uint8_t> d = in.rest;
  const auto len = static_cast<uint32_t>(d.size());

  const uint32_t want = fuzz::reference_checksum(d, password);
  FUZZ_CHECK(crc32p(d.data(), password, len) == want);
  FUZZ_CHECK(crc32p(d.data(), nullptr, len) == 0);

  report_key_init(key, password);
  FUZZ_CHECK(report_checksum(key, d) == want);

  // The key stream's register alone, from zero: the register over zero bytes
  // keyed with the password.
  const std::vector<uint8_t> zeros(d.size(), 0);
  const uint32_t key_reg = fuzz::reference_register(0, zeros, password);
  FUZZ_CHECK(crc_key_register(password, d.size()) == key_reg);
  const size_t held = std::min(d.size(), key.stream.size() - 1);
  FUZZ_CHECK(key.stream[held] == fuzz::reference_register(0, std::span(zeros).first(held), password));

  // The bare register from a start of the input's choosing.
  const uint32_t start = fuzz::reference_register(0xFFFFFFFFu, std::span(data, size).first(std::min<size_t>(size, 4)), "");
  FUZZ_CHECK(crc_register(start, d.data(), d.size()) == fuzz::reference_register(start, d, ""));
  FUZZ_CHECK(crc32(len, d.data()) == ~fuzz::reference_register(0xFFFFFFFFu, d, ""));

  const auto n16 = static_cast<uint8_t>(std::min<size_t>(d.size(), 255));
  FUZZ_CHECK(CRC16(d.data(), n16) == reference_crc16(d.first(n16)));
  return 0;
}
