// The receiver's command line, read into a plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  std::string refusal;                      // one line on why it must not start
};

// Reads the receiver's command line with getopt, from its start, and says
// nothing itself: every complaint is the refusal. -p's argument is
// overwritten in argv once copied. Reading stops at -h and at the first
// refusal; arguments left behind the options are refused too, but for
// -I's, which are further files to import.
receiver_options parse_receiver_options(int argc, char** argv);
