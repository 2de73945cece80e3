// The report datagram, both sides of it: how the agent writes its reports and
// sends them in batches, and how a server checks and shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include "dhcp-frame.h"
#include "lib.h"

// The registers of a password's key stream for every datagram length that
// fits a send buffer, so that keying a report costs one lookup (4 KiB).
struct report_key {
  const char* password;
  std::array<uint32_t, sendbuffer_size + 1> stream;
};
void report_key_init(report_key& key, const char* password);

// crc32p over the datagram keyed with key's password, computed with the fast
// CRC and the table of key stream registers.
uint32_t report_checksum(const report_key& key, std::span<const uint8_t> datagram);

// Writes the report of frame into buf: 1, 5, the frame length and the keyed
// checksum, then the frame, cut to what fits behind the header. Returns the
// datagram's length.
size_t write_report(std::span<uint8_t, sendbuffer_size> buf, std::span<const uint8_t> frame,
                    const report_key& key);

// Reports waiting to be sent together: a ring of send buffers, flushed with
// sendmmsg when it is full and at the end of every pass over the capture.
// Runs of reports of one length (a storm's are) go as one UDP GSO message,
// which the kernel cuts into the same datagrams: one trip through the stack
// for the run instead of one a report. A run is cut where it would carry more
// than one UDP message may (65,507 bytes), whatever the reports' length.
inline constexpr size_t report_batch_slots = 64;
struct report_batch {
  int32_t fd;                     // the unconnected UDP socket
  sockaddr_in to;                 // where every report goes
  size_t queued;                  // reports built and not yet sent
  uint64_t sent;                  // reports the system took
  uint64_t unsent;                // reports the system refused; never retried
  bool gso;                       // runs go as GSO messages, until the system refuses one
  report_key key;
  std::array<std::array<uint8_t, sendbuffer_size>, report_batch_slots> ring;
  std::array<iovec, report_batch_slots> iov;
  std::array<mmsghdr, report_batch_slots> msgs;
  // Room for each message's segment-size control message.
  std::array<std::array<uint8_t, 32>, report_batch_slots> control;
};

// Prepares an empty batch that sends to `to` through fd, keyed with password.
// GSO is used where the kernel has it.
void report_batch_init(report_batch& b, int32_t fd, const sockaddr_in& to, const char* password);

// Builds the report of frame in the next free buffer; sends the batch first
// when no buffer is free.
void report_queue(report_batch& b, std::span<const uint8_t> frame);

// Sends the waiting reports in order, resuming after a partial send. A report
// the system refuses (full buffer, no route, any error) is counted in unsent
// and skipped: the sends never wait and never block the capture. When the
// system refuses a GSO message as such, the batch falls back to one message
// a report from there on ("Message too long" included).
void report_flush(report_batch& b);

// What became of one datagram.
enum class report_status : uint8_t { ok, bad_header, bad_length, bad_checksum };

// "ok", "bad header", "bad length" or "bad checksum".
const char* status_text(report_status s);

// Checks a datagram as a report: at least a header, whose first two bytes are
// 1 and 5, whose length field equals the number of bytes behind it, and whose
// checksum equals crc32p over the whole datagram with the checksum field zero,
// keyed with password.
report_status check_report(std::span<const uint8_t> datagram, const char* password);

// The link types a report's frame is tried at, in this order, and the name
// each gives the frame: the report does not carry the capture's link type.
// The likeliest come first (Ethernet; Linux cooked v1 and v2, as on "any").
// Raw IP stands for both its link types (12 and 228), which decode alike;
// OpenBSD's loopback (family in network byte order) comes before BSD
// loopback, which takes the family in either order.
struct link_guess {
  int32_t linktype;
  const char* name;
};
inline constexpr link_guess link_guesses[] = {
    {1, "ethernet"},   {113, "linux-cooked"}, {276, "linux-cooked-v2"},
    {12, "raw-ip"},    {108, "loop"},         {0, "null"},
    {6, "ieee802"},    {105, "ieee802-11"},   {127, "ieee802-11-radio"},
};

// The DHCP message in a report's frame, found with the agent's own code at the
// first link type of link_guesses at which the frame holds a BOOTP message
// with the magic cookie; failing that, at the first that holds a BOOTP
// message at all.
struct frame_summary {
  const char* link;               // the name from link_guesses
  std::array<uint8_t, 6> chaddr;  // first six bytes of the client hardware address
  std::array<uint8_t, 4> relay;   // giaddr
  std::string fingerprint;        // the parameter request list in decimal, or empty
  // The codes of the parameter request list up to its first zero code, the
  // same codes the fingerprint shows; empty without a list.
  std::vector<uint8_t> request_list;
  // The DHCP message type (option 53); nullopt unless its body is one byte.
  std::optional<uint8_t> message_type;
  // The bodies of the vendor class identifier (option 60) and the host name
  // (option 12) as the client sent them, any bytes at all; nullopt when the
  // option is missing or its body runs past the end of the message. Of an
  // option that comes twice, the first counts.
  std::optional<std::string> vendor_class;
  std::optional<std::string> hostname;
};
// nullopt when no link type leads to a BOOTP message.
std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame);

// One received datagram as the receiver shows it. frame is only set for a
// good report that holds a DHCP message.
struct report_view {
  std::string sender;  // "a.b.c.d:port"
  size_t length;       // bytes in the datagram
  report_status status;
  std::optional<frame_summary> frame;
  timespec arrived;    // CLOCK_REALTIME when the receiver read the datagram
};

// The line for a report, without the newline: the sender, the length, the
// status and, for a good report, what the frame holds.
std::string text_line(const report_view& r);
// The same as one JSON object on one line, without the newline, with the
// arrival time and the frame's options besides.
std::string json_line(const report_view& r);

// A JSON string of any bytes, so that a line parses whatever a client put in
// its options. The quote and the backslash get a backslash; the control
// characters (C0, DEL and C1) become \u00XX; other valid UTF-8 passes through
// unchanged; every byte that is not part of a valid UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF included) becomes \u00XX
// of its own value.
std::string json_string(std::string_view bytes);

// t in RFC 3339, UTC, to the millisecond: "2026-12-15T13:11:27.042Z".
std::string rfc3339_utc(const timespec& t);

// Parses a decimal number from 1 to INT32_MAX with nothing around it.
std::optional<int32_t> parse_positive(std::string_view text);
