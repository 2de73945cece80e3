// The agent's one configuration and state record, and (through lib.h) the
// support routines that the capture module calls.
#pragma once

#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/time.h>

#include "lib.h"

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
