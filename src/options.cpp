/*
 * Turns the command lines of the agent and the receiver into option structs by way of getopt. Each
 * parser returns early at -h or at an argument it can't accept, the latter with refusal set, so a
 * caller must look at help and refusal before it relies on the other fields. An unknown option is
 * refused by the receiver, while the agent's parser carries on after getopt's own message. getopt
 * keeps its state in globals, so two parses must not run at once, and argv must be writable
 * because -p's argument is overwritten.
 */
#include "options.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "lib.h"

namespace {

// -p, copied and then overwritten where it stood, or -P, the first line of
// its file. A -P file that gives no password sets refusal instead.
void take_password(int option, char* arg, std::optional<std::string>& password,
                   std::string& refusal) {
  if (option == 'p') {
    password = arg;
    // The length comes from the copy, so "abc" becomes "xxx" and the terminator stays in place.
    std::memset(arg, 'x', password->size());
    return;
  }
  std::string why;
  password = read_first_line(arg, why);
  if (!password) refusal = std::string("cannot read a password from '") + arg + "': " + why;
}

// -R's reports a second: 0 (no pacing) or what parse_positive takes.
std::optional<uint32_t> parse_rate(const char* text) {
  // Zero is matched as text because parse_positive refuses it; "00" is therefore refused.
  if (std::strcmp(text, "0") == 0) return 0;
  const auto n = parse_positive(text);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

agent_options parse_agent_options(int argc, char** argv) {
  agent_options o;
  // A parse that returned inside a cluster such as -hq leaves getopt in the middle of a word; 0,
  // unlike 1, makes glibc drop that place as well.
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
        // The order counts: -q -v ends up not quiet, while -v -q leaves both set.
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
        take_password(c, optarg, o.password, o.refusal);
        if (!o.refusal.empty()) return o;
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
        // This tests for a missing value, not for zero: -R 0 yields an optional that holds 0 and
        // passes.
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

receiver_options parse_receiver_options(int argc, char** argv) {
  receiver_options o;
  optind = 0;
  const int complaints = opterr;
  opterr = 0;  // complaints are the receiver's own, one line each
  auto refuse = [&o](std::string why) {
    o.refusal = std::move(why);
    return o;
  };
  struct restore {
    int value;
    // Running in the destructor, this puts the caller's opterr back on whichever return is taken.
    ~restore() { opterr = value; }
  } restore_opterr{complaints};

  int c;
  // The leading colon makes getopt return ':' for a missing argument, which it would otherwise
  // report as '?' like an unknown option. In both cases optopt holds the letter.
  while ((c = getopt(argc, argv, ":hjl:n:D:I:M:o:p:P:t:")) != -1) {
    switch (c) {
      case 'h':
        o.help = true;
        return o;
      case 'D':
        o.inventory = optarg;
        break;
      case 'I':
        o.import_files.push_back(optarg);
        break;
      case 'j':
        o.json = true;
        break;
      case 'l':
        o.listen = optarg;
        break;
      case 'M':
        o.metrics = optarg;
        break;
      case 'o':
        o.output = optarg;
        break;
      case 'n':
        o.count = parse_positive(optarg);
        if (!o.count)
          return refuse(std::string("invalid count '") + optarg +
                        "': expected a number from 1 to 2147483647");
        break;
      case 'p':
      case 'P':
        take_password(c, optarg, o.password, o.refusal);
        if (!o.refusal.empty()) return o;
        break;
      case 't':
        o.seconds = parse_positive(optarg);
        if (!o.seconds)
          return refuse(std::string("invalid time '") + optarg +
                        "': expected seconds from 1 to 2147483647");
        break;
      case ':':
        return refuse(std::string("option -") + static_cast<char>(optopt) +
                      " needs an argument; -h for help");
      default:
        return refuse(std::string("invalid option -") + static_cast<char>(optopt) +
                      "; -h for help");
    }
  }
  // -I's further files follow the options.
  if (!o.import_files.empty())
    for (; optind < argc; ++optind) o.import_files.push_back(argv[optind]);
  // With -I the loop above has used up the rest of the line, so an argument can be left over here
  // only without it.
  if (optind < argc) return refuse(std::string("unexpected argument '") + argv[optind] + "'; -h for help");
  if (!o.import_files.empty() && !o.inventory) return refuse("-I needs the inventory to import into (-D)");
  return o;
}

std::optional<int32_t> parse_positive(std::string_view text) {
  int64_t value = 0;
  // from_chars takes no leading space or plus sign. It stops at the first other character, so "5s"
  // fails the test of end, and "-5" is read but fails value < 1. The 64-bit value lets 4294967297
  // be read whole and refused by range, not wrapped to 1.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}
