// The DHCP servers that answer on the segment: the allow list (-A), the
// bounded table of the servers seen, the lines said about them, their
// counters for the metrics file and the console. No libpcap; the capture
// hands it each server answer that dhcp-frame decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dhcp-frame.h"

// The servers an operator expects (-A): IPv4 and IPv6 addresses, and
// link-layer addresses and DUIDs as hex bytes.
struct allow_list {
  bool active = false;  // -A was given: servers are checked
  std::vector<std::array<uint8_t, 4>> ipv4;
  std::vector<std::array<uint8_t, 16>> ipv6;
  std::vector<std::vector<uint8_t>> hex;  // six bytes: a link-layer address (or a DUID of six bytes)
};

// Parses -A's comma-separated entries, spaces around each ignored: an IPv4
// address (dotted quad), an IPv6 address (RFC 4291 text), or hex bytes, two
// digits each, with or without ':' or '-' between them, of six bytes (a
// link-layer address) or duid_min to duid_max bytes (a DUID). nullopt, with
// one line in why, for the first entry that is none of these (an empty one
// too).
std::optional<allow_list> parse_allow_list(std::string_view text, std::string& why);

// How a server stands against the allow list.
enum class server_check : uint8_t { unchecked, allowed, unexpected };

// unchecked without -A; allowed when the server identifier, the address or
// the link-layer address is in the list (a DUID against the hex entries, an
// IPv4 server identifier against the IPv4 ones); unexpected otherwise.
server_check check_server(const allow_list& allow, const server_identity& id);

// The most servers the table tells apart; the answers of the others are
// counted together.
inline constexpr size_t server_table_max = 64;
// An unexpected server that goes on answering is said again at most this
// often.
inline constexpr int64_t unexpected_repeat_ns = int64_t{3600} * 1'000'000'000;

struct server_entry {
  server_identity id;
  server_check check = server_check::unchecked;
  uint64_t answers = 0;
  uint64_t since_line = 0;  // answers since the last line said about it
  int64_t line_ns = 0;      // when that line was said
};

struct server_table {
  allow_list allow;
  std::vector<server_entry> entries;  // at most server_table_max, in the order first seen
  uint64_t unexpected = 0;            // entries that are unexpected
  uint64_t untracked = 0;             // answers of servers beyond the table
  bool full_said = false;
  // Unexpected answers beyond the table, said as one server at most hourly.
  uint64_t untracked_unexpected = 0;
  uint64_t untracked_since_line = 0;
  bool untracked_said = false;
  int64_t untracked_line_ns = 0;
};

// What noting an answer has to say: each empty, or one line without its
// line end. out is for standard output (a server's first answer), err for
// standard error (an unexpected server, a full table).
struct server_lines {
  std::string out;
  std::string err;
};

// Counts an answer (vlans: the tags of its frame, outermost first) at
// now_ns (any clock that does not go back) and says what is to be said: a
// new server's first answer, an unexpected server's first answer and then
// at most one line per unexpected_repeat_ns while it answers, the first
// answer beyond a full table. Allocates only for a new entry and a line.
server_lines note_server_answer(server_table& t, const server_answer& a,
                                const std::vector<uint16_t>& vlans, int64_t now_ns);

// The identity as lines and labels show it: family, server, address and mac
// as key=value words ("none" for what the answer lacks).
std::string identity_text(const server_identity& id);

// ", N unexpected DHCP servers" once any server (or an answer beyond the
// table) was unexpected; empty otherwise.
std::string servers_stat_text(const server_table& t);

// The console's lines about the servers, one per server, each ending in a
// line end, and one for the answers beyond the table when there were any.
std::string servers_console_text(const server_table& t);

// The metric velm_agent_dhcp_server_answers_total, a sample per server
// labelled interface, family, server, address, mac and allowed (yes, no,
// unchecked), and velm_agent_dhcp_server_answers_untracked_total, with their
// HELP and TYPE lines.
std::string servers_metrics_text(const server_table& t, const std::string& interface);
