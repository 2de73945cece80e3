// The agent's one configuration and state record, and the support routines
// that the capture module calls.
#pragma once

#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/time.h>

struct report_batch;
struct server_table;

struct agent_config {
  timeval program_start;
  timeval program_end;
  time_t start_t;
  time_t end_t;
  uint64_t frame_count;         // frames handed to the per-frame handler
  const char* password;         // key of the report checksum; never null in the loop
  pcap_t* pcap;                 // the open capture
  int32_t pcapfd;               // its selectable descriptor
  int32_t pcap_datalink;
  const char* source;           // the interface, or the saved capture's path
  uint8_t is_offline;           // reading a saved capture
  int32_t pcap_offset;          // network-layer offset of the capture's link type
  bpf_program pf;               // the compiled capture filter
  uint8_t link_type_idx;        // row of the link-type table that matched
  int32_t sockfd;               // unconnected UDP socket for the reports
  sockaddr_in servaddr;         // where every report goes
  int32_t pktlen;
  uint8_t* sendbuffer;          // the first of the batch's send buffers
  report_batch* reports;        // reports built and waiting to be sent together
  uint64_t frames_dropped;      // by the kernel or the interface, as the capture last said
  uint8_t is_verbose;           // write one fingerprint line per frame
  uint8_t dhcpv6;               // -6: DHCPv6 is captured and forwarded too
  uint64_t v6_forwarded;        // DHCPv6 client messages with a request option, forwarded
  uint64_t v6_server;           // DHCPv6 server messages (Advertise, Reply, ...), not forwarded
  uint64_t v6_too_deep;         // DHCPv6 relay chains past the limit, not forwarded
  server_table* servers;        // the servers that answered; null: not noted
  uint8_t servers_quiet;        // a new server's line is not written (-q)
  char pcap_errmsg[PCAP_ERRBUF_SIZE];  // why the capture could not be opened
};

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

// Writes the bytes of input before its first zero byte as decimal numbers
// separated by ", " into output, zero-terminated. output must hold five bytes
// per input byte (one byte when input is empty).
void string2num(const uint8_t* input, char* output);
