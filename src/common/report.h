// The report datagram, both sides of it: how the agent writes its reports and
// sends them in batches, and how a server checks them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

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
  int32_t fd;                     // the UDP socket
  sockaddr_in to;                 // where every report goes
  size_t queued;                  // reports built and not yet sent
  uint64_t sent;                  // reports the system took
  uint64_t unsent;                // reports the system refused; never retried
  uint64_t refused;               // reports an ICMP error came back for
  bool gso;                       // runs go as GSO messages, until the system refuses one
  report_key key;
  std::array<std::array<uint8_t, sendbuffer_size>, report_batch_slots> ring;
  std::array<iovec, report_batch_slots> iov;
  std::array<mmsghdr, report_batch_slots> msgs;
  // Room for each message's segment-size control message.
  std::array<std::array<uint8_t, 32>, report_batch_slots> control;
};

// Prepares an empty batch that sends to `to` through fd, keyed with password.
// GSO is used where the kernel has it. The socket is asked to queue the ICMP
// errors that come back for its datagrams (IP_RECVERR), for
// report_read_errors.
void report_batch_init(report_batch& b, int32_t fd, const sockaddr_in& to, const char* password);

// Builds the report of frame in the next free buffer; sends the batch first
// when no buffer is free.
void report_queue(report_batch& b, std::span<const uint8_t> frame);

// Sends the waiting reports in order, resuming after a partial send. A report
// the system refuses (full buffer, no route, any error) is counted in unsent
// and skipped: the sends never wait and never block the capture. When the
// system refuses a GSO message as such, the batch falls back to one message
// a report from there on ("Message too long" included). An ICMP error for
// an earlier report fails the next send once with its errno (the socket's
// pending error, which that send clears): a message refused with such an
// errno is sent once more before it counts as unsent.
void report_flush(report_batch& b);

// What an ICMP error for a report said: its type and code, and who sent it
// (zero when the kernel did not say).
struct report_refusal {
  uint8_t type;
  uint8_t code;
  in_addr from;
};

// The refusal an error-queue message holds: a control message of level
// SOL_IP and type IP_RECVERR whose sock_extended_err comes from ICMP
// (destination unreachable, time exceeded, parameter problem). nullopt for
// anything else: no such control message, one cut short, or an error of
// another origin (the local stack's own).
std::optional<report_refusal> parse_refusal(const msghdr& h);

// The reason in words: "port unreachable", "communication administratively
// prohibited", "time to live exceeded in transit", or "ICMP type T code C"
// for a pair without a name.
std::string refusal_reason(uint8_t type, uint8_t code);

// Reads the socket's error queue without waiting and counts each refusal in
// b.refused; last gets the latest. Datagrams that arrived on the socket (it
// expects none) are read and dropped, so the socket does not stay readable.
// Returns the refusals read.
uint64_t report_read_errors(report_batch& b, report_refusal& last);

// What the operator has been told of refusals: standard error hears of the
// first at once, then at most once a minute while they go on.
struct refusal_log {
  bool said = false;
  int64_t last_ns = 0;     // monotonic time of the last line
  uint64_t since = 0;      // refusals not yet in a line
  report_refusal last{};   // the latest refusal read, which the next line names
};
inline constexpr int64_t refusal_line_every_ns = int64_t{60} * 1'000'000'000;

// Counts n more refusals (the latest being last; ignored when n is 0) at
// now_ns and returns the line to write, or an empty text: "reports to
// <server> are refused: <reason> (from <address>)" for the latest refusal
// read on any turn, and on later lines ", <N> since the last line" behind it.
std::string refusal_notice(refusal_log& log, uint64_t n, const report_refusal& last,
                           const sockaddr_in& server, int64_t now_ns);

// What became of one datagram.
enum class report_status : uint8_t { ok, bad_header, bad_length, bad_checksum };

// "ok", "bad header", "bad length" or "bad checksum".
const char* status_text(report_status s);

// Checks a datagram as a report: at least a header, whose first two bytes are
// 1 and 5, whose length field equals the number of bytes behind it, and whose
// checksum equals crc32p over the whole datagram with the checksum field zero,
// keyed with password.
report_status check_report(std::span<const uint8_t> datagram, const char* password);
