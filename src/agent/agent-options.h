// The agent's command line, read into a plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "servers.h"

// The agent's options. The texts are copies of the arguments; a repeated
// option replaces the earlier value.
struct agent_options {
  bool help = false;                        // -h: usage and status 255
  uint8_t is_quiet = 0;                     // -q; -v clears it again
  uint8_t is_verbose = 0;                   // -v
  uint8_t is_daemon = 0;                    // -d
  bool dhcpv6 = false;                      // -6: DHCPv6 too
  std::optional<std::string> password;      // -p, or the first line of -P's file
  std::optional<std::string> destination;   // -s
  std::optional<std::string> interface;     // -i
  std::optional<std::string> saved_capture; // -r
  std::optional<uint32_t> report_rate;      // -R: -r's reports a second, 0 unpaced
  std::optional<std::string> user;          // -Z
  std::optional<std::string> metrics;       // -M
  std::optional<allow_list> allowed;        // -A: the servers expected on the segment
  std::string refusal;                      // why the agent must not start; empty if none
};

// Reads the agent's command line with getopt, from its start. -p's argument
// is overwritten in argv once copied, so the password does not show in the
// process list. An unknown option or a missing argument draws getopt's
// complaint on standard error and is otherwise ignored. Reading stops at -h
// and at a -P file that gives no password (refusal then says why).
agent_options parse_agent_options(int argc, char** argv);
