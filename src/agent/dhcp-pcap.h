// The capture module: opens the live capture, finds the DHCP message in each
// captured frame, prints its fingerprint and queues the frame's report.
#pragma once

#include <cstdint>
#include <string>

#include "config.h"
#include "dhcp-frame.h"

// The capture filter, and the one for Ethernet captures, which also admits
// the same frames behind one or two VLAN tags.
extern const char* const rule;
extern const char* const rule_ethernet;
// The same with DHCPv6 (-6): IPv6 with UDP to port 547 or 546 besides.
extern const char* const rule6;
extern const char* const rule6_ethernet;

// The filter a capture of linktype gets, live or saved: rule_ethernet on
// Ethernet; on 802.11 (with or without radiotap) rule's test written by
// offsets behind an 802.11 data header of any length and LLC/SNAP; in a
// saved Linux cooked capture (v1, v2) rule and the same test behind one and
// two VLAN tags kept in the frame; rule elsewhere. With dhcpv6, each admits
// DHCPv6 besides (rule6, rule6_ethernet, the same tests by offsets).
std::string capture_rule(int32_t linktype, bool saved, bool dhcpv6 = false);

// Opens, configures, filters and makes non-blocking the live capture on
// interface. Returns 0, or -1 with the reason in ac->pcap_errmsg. Waits 10 s
// between attempts for as long as the capture handle cannot be created.
int32_t pcap_start(agent_config* ac, const char* interface);

// Opens a saved capture (pcap or pcapng) at path with the same filter and
// link types. Returns 0, or -1 with the reason in ac->pcap_errmsg.
int32_t pcap_start_file(agent_config* ac, const char* path);

// Handles the next frames of a saved capture (at most a pass of them, and no
// more once max_reports of them were forwarded) and sends their reports.
// Returns how many it took: 0 at the end of the file, -1 with the reason in
// ac->pcap_errmsg when the file cannot be read on. max_reports is at least 1.
int32_t pcap_read_file_pass(agent_config* ac, uint64_t max_reports = UINT64_MAX);

// The pace of a saved capture's reports: report k (from 0) goes no earlier
// than k / rate seconds after the first, so they are spread evenly over the
// time the rate gives and not sent in bursts. The clock starts at the first
// allowance asked for.
struct report_pacing {
  uint32_t rate = 0;      // reports a second; 0: as fast as the agent can
  bool started = false;
  int64_t start_ns = 0;   // the monotonic clock's time of the first report
  uint64_t released = 0;  // reports that went so far
};

// How many more reports may go at now_ns (monotonic); UINT64_MAX unpaced. At
// most 2 ms of reports (rate / 500, at least one): a caller that comes late
// moves the schedule on rather than send more at once.
uint64_t pacing_allowance(report_pacing& p, int64_t now_ns);

// Nanoseconds from now_ns until the next millisecond's reports (rate / 1000,
// at least one) may go; 0 unpaced or when they may go at once.
int64_t pacing_wait(const report_pacing& p, int64_t now_ns);

// Handler of the capture watch: hands every waiting frame to ds_pcap_callback,
// then sends the reports they queued. Ends the agent with status 255 when
// the capture's interface has vanished.
void pcap_callback(int32_t fd, int16_t event, void* arg);

// Handles one captured frame: counts it, writes the fingerprint line in
// verbose mode (stamped with the capture time when reading a file) and queues the report in ac->reports when the option walk
// ended on the parameter request list. With ac->dhcpv6, a frame without DHCPv4
// that holds a DHCPv6 message is handled as follow_dhcpv6 finds it: a client
// message with its Option Request Option gets a "raw6:" line and its report,
// server messages and too deep relay chains are counted in ac. With
// ac->servers, a server's answer (a BOOTREPLY; with -6 a DHCPv6 server
// message) is noted there too and its lines written; forwarding is as
// without it. args is the agent_config.
void ds_pcap_callback(u_char* args, const pcap_pkthdr* hdr, const u_char* packet);

// Brings ac->frames_dropped up to date from the capture's statistics: frames
// the kernel dropped for want of room, and frames the interface dropped.
void update_drops(agent_config* ac);

// "processed N frames", followed by ", D dropped by the kernel",
// ", U reports not sent" and ", R reports refused" where those counts are not
// zero.
std::string stat_text(uint64_t frames, uint64_t dropped, uint64_t unsent, uint64_t refused);

// What -6 adds behind stat_text: ", S DHCPv6 server messages" and ", D DHCPv6
// relay chains too deep" where those counts are not zero; empty otherwise.
std::string dhcpv6_stat_text(uint64_t server, uint64_t too_deep);

// Replaces every find in str by replace, in place; returns str.
char* replace_char(char* str, char find, char replace);

// Splits a time of day into whole seconds and milliseconds rounded to the
// nearest (halfway to even); 999.5 ms and above carry into the next second.
// Microseconds outside 0..999999 (a saved capture may hold any) are folded
// into the seconds first.
struct split_time {
  time_t sec;
  int millisec;
};
split_time round_millis(timeval tv);

// What a fingerprint line shows for a time the calendar cannot print as
// "DD-MM-YYYY HH:MM:SS.mmm" (a saved capture may hold any 64-bit time): day
// and month zero are no date, and the line keeps its shape.
inline constexpr const char* unprintable_time = "00-00-0000 00:00:00.000";

// The local time of tv as the fingerprint line shows it, "DD-MM-YYYY
// HH:MM:SS.mmm" rounded as round_millis does, or unprintable_time when its
// year is not one of 0 to 9999.
std::string time_text(timeval tv);
