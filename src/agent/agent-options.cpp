/*
 * Reads the agent's command line with getopt into one agent_options, a later option overriding an
 * earlier one of its kind. Parsing stops at -h or at the first refused argument and returns what
 * was read so far, so help and refusal must be looked at before the rest.
 */
#include "agent-options.h"

#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace {

// -R's reports a second: 0 (no pacing) or what parse_positive takes.
std::optional<uint32_t> parse_rate(const char* text) {
  // Only this exact text means 0: "00" goes to parse_positive, which starts at 1, and is refused.
  if (std::strcmp(text, "0") == 0) return 0;
  const auto n = parse_positive(text);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

agent_options parse_agent_options(int argc, char** argv) {
  agent_options o;
  optind = 0;  // getopt starts afresh (glibc)
  int c;
  while ((c = getopt(argc, argv, "hqdv6p:P:s:i:r:R:Z:M:A:")) != -1) {
    switch (c) {
      case 'h':
        o.help = true;
        return o;
      case 'q':
        o.is_quiet = 1;
        break;
      case 'v':
        o.is_verbose = 1;
        // The order counts: "-q -v" ends with is_quiet 0, "-v -q" with both at 1.
        o.is_quiet = 0;
        break;
      case 'd':
        o.is_daemon = 1;
        break;
      case '6':
        o.dhcpv6 = true;
        break;
      case 'p':
      case 'P':
        // A -p argument is overwritten in place, so argv must be writable.
        if (!take_password(c, optarg, o.password, o.refusal)) return o;
        break;
      case 's':
        o.destination = optarg;
        break;
      case 'i':
        o.interface = optarg;
        break;
      case 'r':
        o.saved_capture = optarg;
        break;
      case 'R':
        o.report_rate = parse_rate(optarg);
        // Tests for a missing value; a rate of 0 passes.
        if (!o.report_rate) {
          o.refusal = std::string("invalid rate '") + optarg +
                      "': expected reports per second from 0 to 2147483647";
          return o;
        }
        break;
      case 'Z':
        o.user = optarg;
        break;
      case 'M':
        o.metrics = optarg;
        break;
      case 'A':
        o.allowed = parse_allow_list(optarg, o.refusal);
        if (!o.allowed) return o;
        break;
      default:  // getopt has already complained on standard error
        break;
    }
  }
  return o;
}
