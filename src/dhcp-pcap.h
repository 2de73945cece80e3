// The capture module: opens the live capture, finds the DHCP message in each
// captured frame, prints its fingerprint and forwards the frame to the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config.h"

// A row of the link-type table.
struct DLT {
  int32_t linktype;          // libpcap link type; -1 on the last row
  int32_t offset_link;       // offset of the link-level protocol field, -1 if none
  int32_t offset_nl;         // where the network-layer header begins
  int32_t offset_nl_nosnap;  // the same behind an LLC header without SNAP
  const char* descr;
};

inline constexpr DLT dlt[] = {
    {0, 0, 4, 4, "NULL"},
    {1, 12, 14, 17, "EN10MB"},
    {6, 14, 22, 17, "IEEE802"},
    {12, -1, 0, 0, "RAW"},
    {105, 24, 32, 27, "IEEE802_11"},
    {127, 88, 96, 91, "IEEE802_11_RADIO"},
    {113, 14, 16, 16, "LINUX_SLL"},   // Linux cooked capture, as on "any"
    {276, 0, 20, 20, "LINUX_SLL2"},
    {-1, -1, -1, -1, "UNKNOWN"},
};
inline constexpr uint8_t dlt_ethernet = 1;
inline constexpr uint8_t dlt_linux_sll = 6;

// The capture filter.
extern const char* const rule;

// Opens, configures, filters and makes non-blocking the live capture on
// interface. Returns 0, or -1 with the reason in ac->pcap_errmsg. Waits 10 s
// between attempts for as long as the capture handle cannot be created.
int32_t pcap_start(agent_config* ac, const char* interface);

// Handler of the capture watch: hands every waiting frame to ds_pcap_callback.
void pcap_callback(int32_t fd, int16_t event, void* arg);

// Handles one captured frame: counts it, writes the fingerprint line in
// verbose mode and sends the report when the option walk ended on the
// parameter request list. args is the agent_config.
void ds_pcap_callback(u_char* args, const pcap_pkthdr* hdr, const u_char* packet);

// Replaces every find in str by replace, in place; returns str.
char* replace_char(char* str, char find, char replace);

// Bounds-checked reads from captured bytes. A read that does not fit gives
// nullopt; nothing ever reads past the end of the view.
struct frame_view {
  std::span<const uint8_t> bytes;

  std::optional<uint8_t> u8(size_t off) const {
    if (off >= bytes.size()) return std::nullopt;
    return bytes[off];
  }
  std::optional<uint16_t> u16(size_t off) const {
    if (off > bytes.size() || bytes.size() - off < 2) return std::nullopt;
    return static_cast<uint16_t>(bytes[off] << 8 | bytes[off + 1]);
  }
  std::optional<std::span<const uint8_t>> sub(size_t off, size_t n) const {
    if (off > bytes.size() || bytes.size() - off < n) return std::nullopt;
    return bytes.subspan(off, n);
  }
  // The bytes from off to the end, possibly none.
  std::optional<std::span<const uint8_t>> from(size_t off) const {
    if (off > bytes.size()) return std::nullopt;
    return bytes.subspan(off);
  }
};

// Finds the BOOTP message (RFC 2131) in a frame of the link type of row
// link_row of dlt: behind the link-layer header and any 802.1Q/802.1ad tags,
// an IPv4 header, protocol UDP, first fragment, and the UDP header. The
// message ends with the IPv4 datagram or the captured bytes. nullopt when the
// frame holds no such message of at least 34 bytes (up to chaddr's first six).
std::optional<std::span<const uint8_t>> find_bootp(std::span<const uint8_t> frame,
                                                   uint8_t link_row);

// The relay address (giaddr) and the first six bytes of the client hardware
// address (chaddr) of a message that find_bootp gave; zeros without one.
struct bootp_addresses {
  std::array<uint8_t, 4> relay{};
  std::array<uint8_t, 6> chaddr{};
};
bootp_addresses addresses_of(std::optional<std::span<const uint8_t>> msg);

// Where the walk of a message's options stopped.
struct option_walk {
  uint8_t opt = 0;                  // code of the last option read, 0 if none
  std::span<const uint8_t> prl;     // the parameter request list's body, cut at the end
};

// Walks the options behind the magic cookie of a BOOTP message (RFC 2132):
// PAD is one byte, END ends the walk, the parameter request list (55) with a
// body ends it too. A message without the cookie has no options.
option_walk walk_options(std::span<const uint8_t> msg);

// The fingerprint text of a parameter request list: its codes in decimal,
// separated by ", ", up to its first zero code.
std::string fingerprint_text(std::span<const uint8_t> prl);

// Splits a time of day into whole seconds and milliseconds rounded to the
// nearest (halfway to even); 999.5 ms and above carry into the next second.
struct split_time {
  time_t sec;
  int millisec;
};
split_time round_millis(timeval tv);
