// Checks and shows the report datagrams that agents send: the receiver's
// side of the format that the capture module writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib.h"

// What became of one datagram.
enum class report_status : uint8_t { ok, bad_header, bad_length, bad_checksum };

// "ok", "bad header", "bad length" or "bad checksum".
const char* status_text(report_status s);

// Checks a datagram as a report: at least a header, whose first two bytes are
// 1 and 5, whose length field equals the number of bytes behind it, and whose
// checksum equals crc32p over the whole datagram with the checksum field zero,
// keyed with password.
report_status check_report(std::span<const uint8_t> datagram, const char* password);

// The DHCP message in a report's frame, found with the agent's own code. The
// frame's link type is not in the report, so Ethernet is tried first and
// Linux cooked capture second.
struct frame_summary {
  const char* link;               // "ethernet" or "linux-cooked"
  std::array<uint8_t, 6> chaddr;  // first six bytes of the client hardware address
  std::array<uint8_t, 4> relay;   // giaddr
  std::string fingerprint;        // the parameter request list in decimal, or empty
};
// nullopt when neither link type leads to a BOOTP message.
std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame);

// One received datagram as the receiver shows it. frame is only set for a
// good report that holds a DHCP message.
struct report_view {
  std::string sender;  // "a.b.c.d:port"
  size_t length;       // bytes in the datagram
  report_status status;
  std::optional<frame_summary> frame;
};

// The line for a report, without the newline: the sender, the length, the
// status and, for a good report, what the frame holds.
std::string text_line(const report_view& r);
// The same as one JSON object on one line, without the newline.
std::string json_line(const report_view& r);


// Parses a decimal number from 1 to INT32_MAX with nothing around it.
std::optional<int32_t> parse_positive(std::string_view text);
