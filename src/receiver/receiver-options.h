// The receiver's command line, read into a plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

// The receiver's options.
struct receiver_options {
  bool help = false;                        // -h: usage and status 0
  bool json = false;                        // -j
  std::optional<std::string> listen;        // -l
  std::optional<std::string> password;      // -p, or the first line of -P's file
  std::optional<int32_t> count;             // -n
  std::optional<int32_t> seconds;           // -t
  std::optional<std::string> output;        // -o: the file the lines are appended to
  std::optional<std::string> metrics;       // -M: the metrics file
  std::optional<std::string> inventory;     // -D: the inventory's file or database
  std::optional<std::string> web;           // -W: the web view's address:port
  std::optional<std::string> web_password;  // -U: its password file (user:password)
  std::optional<std::string> web_certificate;  // -C: its TLS certificate (PEM)
  std::optional<std::string> web_key;       // -K: its TLS key (PEM)
  std::vector<std::string> import_files;    // -I and the arguments behind the options
  // What keeps the inventory bounded (unset: the defaults of flood.h,
  // probation.h and retention.h). Ages in seconds, 0 for ever.
  std::optional<int32_t> flood_threshold;   // -F: new devices a minute through one agent and VLAN
  std::optional<int32_t> device_limit;      // -L: devices the inventory holds at most
  std::optional<int64_t> events_age;        // -E: events older than this are removed
  std::optional<int64_t> devices_age;       // -Q: devices not seen (quiet) for this are removed
  std::optional<int64_t> seen_once_age;     // -O: devices seen once, not since this
  std::string refusal;                      // one line on why it must not start
};

// Reads the receiver's command line with getopt, from its start, and says
// nothing itself: every complaint is the refusal. -p's argument is
// overwritten in argv once copied. Reading stops at -h and at the first
// refusal; arguments left behind the options are refused too, but for
// -I's, which are further files to import.
receiver_options parse_receiver_options(int argc, char** argv);

// An age as -E, -K and -O take it: a number and its unit (s, m, h or d),
// from one minute to 36500 days, or "never" (0: kept for ever). In seconds.
std::optional<int64_t> parse_age(std::string_view text);
