/*
 * Turns the receiver's command line into a receiver_options, or into one line that says why it is
 * refused. The getopt loop stores each option and checks its value by itself; rules that tie
 * options together wait until the loop is over, so the order of options on the command line does
 * not matter to them. The first fault ends the parsing, and the text in refusal is how the caller
 * learns of it. getopt keeps its state in globals, so two threads must not parse at once.
 */
#include "receiver-options.h"

#include <charconv>
#include <string>

#include <unistd.h>

// An age in seconds: 90m is 90 * 60 = 5400. 0 stands for never and is a valid result, so callers
// must test the optional and not its number.
std::optional<int64_t> parse_age(std::string_view text) {
  if (text == "never") return 0;
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3'600;
      break;
    case 'd':
      unit = 86'400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view number = text.substr(0, text.size() - 1);
  int64_t value = 0;
  // from_chars skips no spaces and stops at the first character that is no digit, so 1.5h is
  // refused by the end check. The upper bound, 36500 days, is divided by the unit and tested
  // before the multiplication, which therefore cannot overflow.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size() || value < 1 ||
      value > int64_t{36'500} * 86'400 / unit)
    return std::nullopt;
  const int64_t seconds = value * unit;
  // The least age is a minute in whatever unit: 59s is refused, 60s is taken.
  if (seconds < 60) return std::nullopt;
  return seconds;
}

receiver_options parse_receiver_options(int argc, char** argv) {
  receiver_options o;
  // With glibc, 0 makes getopt start afresh, so the function can be called more than once in a
  // process.
  optind = 0;
  const int complaints = opterr;
  opterr = 0;  // complaints are the receiver's own, one line each
  // Returns a copy of o with the values read so far; only the refusal in it counts.
  auto refuse = [&o](std::string why) {
    o.refusal = std::move(why);
    return o;
  };
  // Puts opterr back on every way out, the early returns included.
  struct restore {
    int value;
    ~restore() { opterr = value; }
  } restore_opterr{complaints};

  int c;
  // The leading colon makes getopt return ':' for a missing argument, which gets a message of its
  // own below.
  while ((c = getopt(argc, argv, ":hjl:n:C:D:E:F:I:K:L:M:o:O:p:P:Q:t:U:W:")) != -1) {
    switch (c) {
      case 'h':
        o.help = true;
        // Ends the parsing at once: later options and the rules after the loop go unchecked.
        return o;
      case 'C':
        o.web_certificate = optarg;
        break;
      case 'D':
        o.inventory = optarg;
        break;
      case 'K':
        o.web_key = optarg;
        break;
      case 'U':
        o.web_password = optarg;
        break;
      case 'W':
        o.web = optarg;
        break;
      case 'E':
      case 'O':
      case 'Q': {
        std::optional<int64_t>& age =
            c == 'E' ? o.events_age : c == 'Q' ? o.devices_age : o.seen_once_age;
        age = parse_age(optarg);
        if (!age)
          return refuse(std::string("invalid age '") + optarg + "' for -" + static_cast<char>(c) +
                        ": expected a number and its unit (s, m, h or d), from 1m to 36500d, "
                        "or never");
        break;
      }
      case 'F':
        o.flood_threshold = parse_positive(optarg);
        if (!o.flood_threshold)
          return refuse(std::string("invalid flood threshold '") + optarg +
                        "': expected new devices a minute from 1 to 2147483647");
        break;
      case 'I':
        o.import_files.push_back(optarg);
        break;
      case 'L':
        o.device_limit = parse_positive(optarg);
        if (!o.device_limit)
          return refuse(std::string("invalid device limit '") + optarg +
                        "': expected devices from 1 to 2147483647");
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
        // take_password is handed o.refusal itself, so on false o is returned as it stands, not by
        // way of refuse.
        if (!take_password(c, optarg, o.password, o.refusal)) return o;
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
  // After -I the loop above has used up the rest; without it a leftover argument is refused.
  if (optind < argc) return refuse(std::string("unexpected argument '") + argv[optind] + "'; -h for help");
  if (!o.import_files.empty() && !o.inventory) return refuse("-I needs the inventory to import into (-D)");
  // Tests whether an option was given, not its value: -E never holds 0 and still needs -D.
  if (!o.inventory && (o.flood_threshold || o.device_limit || o.events_age || o.devices_age ||
                       o.seen_once_age))
    return refuse("-E, -F, -L, -O and -Q need the inventory (-D)");
  // A device seen once that outlives the others is a setting's slip.
  if (o.seen_once_age && o.devices_age && *o.devices_age != 0 &&
      (*o.seen_once_age == 0 || *o.seen_once_age > *o.devices_age))
    return refuse("-O's age is longer than -Q's: a device seen once would be kept longer than "
                  "one seen often");
  if (!o.web && (o.web_password || o.web_certificate || o.web_key))
    return refuse("-U, -C and -K are settings of the web view, which -W turns on");
  return o;
}
