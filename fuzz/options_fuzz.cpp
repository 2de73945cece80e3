// The option parsers: both programs' command lines, the server and listen
// address ("<host>[:<port>]") and the positive numbers of -n and -t, held to
// what they must accept and what they must make of it.
//
// Input: the first byte's bit 0 chooses.
//   0: two bytes of default port (most significant first), then a text of
//      any bytes for parse_address and parse_positive;
//   1: a command line, its words separated by zero bytes, read by both
//      parse_agent_options and parse_receiver_options.
// The files that -P names are those of a small table below; every other
// name reads as missing, so no input reaches the machine's own files.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "lib.h"
#include "agent-options.h"
#include "options.h"
#include "receiver-options.h"

// ---- The files -P may name. The parsers' fopen is wrapped at link time
// (-Wl,--wrap=fopen); while a command line is read, a name of the table opens
// that file's content and any other name fails as missing.

namespace {

struct fixture {
  const char* name;
  const char* content;
  int fd;
};
fixture fixtures[] = {
    {"pw", "fixture-password\nsecond line\n", -1},
    {"crlf", "dos-password\r\nsecond line\r\n", -1},
    {"bare", "no-line-end", -1},
    {"empty", "", -1},
    {"blank", "\nsecond line\n", -1},
    {"cr", "\r\n", -1},
    // The longest first line taken, and one byte more.
    {"longest", "", -1},
    {"too-long", "", -1},
};
const std::string longest_line = std::string(1024, 'L') + "\r\nsecond line\n";
const std::string too_long_line = std::string(1025, 'L') + "\nsecond line\n";
bool reading_command_line = false;

// What read_first_line must make of the file named path: the line, or why
// there is none.
std::optional<std::string> fixture_line(std::string_view path, std::string& why) {
  for (const fixture& f : fixtures) {
    if (path != f.name) continue;
    std::string line(f.content, std::strcspn(f.content, "\n"));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1024) {
      why = "its first line is longer than 1024 bytes";
      return std::nullopt;
    }
    if (line.empty()) {
      why = "its first line is empty";
      return std::nullopt;
    }
    return line;
  }
  why = std::strerror(ENOENT);
  return std::nullopt;
}

}  // namespace

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);
extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!reading_command_line) return __real_fopen(path, mode);
  for (const fixture& f : fixtures) {
    if (std::strcmp(path, f.name) != 0) continue;
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", f.fd);
    return __real_fopen(fd_path, mode);
  }
  errno = ENOENT;
  return nullptr;
}

namespace {

// ---- The address and number routines.

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a string of digits, or nullopt above limit.
std::optional<uint64_t> value_of(std::string_view digits, uint64_t limit) {
  uint64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return std::nullopt;
  }
  return v;
}

// A dotted quad as inet_pton takes it: four decimal parts from 0 to 255,
// none with a leading zero.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = host.find('.', at);
    const std::string_view part = host.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (*value_of(part, 999) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

std::optional<int32_t> model_positive(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  const auto v = value_of(text, 0x7FFFFFFF);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// An age: "never", or digits and one of s, m, h, d, from a minute to
// 36500 days.
std::optional<int64_t> model_age(std::string_view text) {
  if (text == "never") return 0;
  if (text.empty()) return std::nullopt;
  const std::string_view units = "smhd";
  const int64_t sizes[] = {1, 60, 3600, 86400};
  const size_t unit = units.find(text.back());
  const std::string_view number = text.substr(0, text.size() - 1);
  if (unit == std::string_view::npos || !all_digits(number)) return std::nullopt;
  const auto v = value_of(number, static_cast<uint64_t>(36500ll * 86400 / sizes[unit]));
  if (!v || *v < 1 || static_cast<int64_t>(*v) * sizes[unit] < 60) return std::nullopt;
  return static_cast<int64_t>(*v) * sizes[unit];
}

void check_parse_positive(std::string_view text) { FUZZ_CHECK(parse_positive(text) == model_positive(text)); }

void check_parse_address(std::string_view text, uint16_t default_port) {
  const auto got = parse_address(text, default_port);

  const size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  std::optional<uint16_t> port = default_port;
  if (colon != std::string_view::npos) {
    const std::string_view p = text.substr(colon + 1);
    const auto v = all_digits(p) ? value_of(p, 65535) : std::nullopt;
    port = v && *v >= 1 ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  const bool valid = port.has_value() && is_dotted_quad(host);
  FUZZ_CHECK(got.has_value() == valid);
  if (!got) return;

  FUZZ_CHECK(got->sin_family == AF_INET);
  FUZZ_CHECK(ntohs(got->sin_port) == *port);
  // The canonical text of the address is the host as written.
  char back[INET_ADDRSTRLEN] = {};
  FUZZ_CHECK(inet_ntop(AF_INET, &got->sin_addr, back, sizeof back) != nullptr);
  FUZZ_CHECK(host == back);
  const sockaddr_in zero{};
  FUZZ_CHECK(std::equal(std::begin(got->sin_zero), std::end(got->sin_zero), std::begin(zero.sin_zero)));
}

// ---- The command lines.

// What getopt (glibc, argument permutation on) hands out for a command line:
// the option characters in order, each with where its argument lies, and
// the words that are no options, in their order.
struct option_seen {
  char code;    // the option, or '?' (unknown; missing argument without a leading ':'), or ':'
  char option;  // the option character itself (optopt)
  size_t word = 0, offset = 0;  // where the argument starts
  bool has_argument = false;
};
struct scan {
  std::vector<option_seen> options;
  std::vector<size_t> operands;
};

scan model_getopt(const std::vector<std::string>& words, std::string_view optstring) {
  const bool colon_mode = !optstring.empty() && optstring[0] == ':';
  if (colon_mode) optstring.remove_prefix(1);
  scan s;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      for (size_t j = i + 1; j < words.size(); ++j) s.operands.push_back(j);
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      s.operands.push_back(i);
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      const char ch = w[k];
      const size_t at = optstring.find(ch);
      if (ch == ':' || ch == ';' || at == std::string_view::npos) {
        s.options.push_back({'?', ch});
        continue;
      }
      if (at + 1 < optstring.size() && optstring[at + 1] == ':') {
        if (k + 1 < w.size()) {
          s.options.push_back({ch, ch, i, k + 1, true});  // the rest of the word
        } else if (i + 1 < words.size()) {
          ++i;
          s.options.push_back({ch, ch, i, 0, true});  // the next word, whatever it is
        } else {
          s.options.push_back({colon_mode ? ':' : '?', ch});  // missing
        }
        break;
      }
      s.options.push_back({ch, ch});
    }
  }
  return s;
}

std::string argument(const std::vector<std::string>& words, const option_seen& o) {
  return words[o.word].substr(o.offset);
}

// The words as a mutable argument vector, as the system hands it to main.
struct command_line {
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;

  explicit command_line(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
      storage.emplace_back(w.begin(), w.end());
      storage.back().push_back('\0');
    }
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv.size() - 1); }
  // The words as they are now, whatever getopt did to the order of argv.
  std::vector<std::string> words() const {
    std::vector<std::string> w;
    for (const auto& s : storage) w.emplace_back(s.data(), s.size() - 1);
    return w;
  }
};

// The words after the passwords of the options in passwords were overwritten.
std::vector<std::string> hidden(std::vector<std::string> words, const std::vector<option_seen>& passwords) {
  for (const option_seen& o : passwords)
    std::fill(words[o.word].begin() + static_cast<std::ptrdiff_t>(o.offset), words[o.word].end(), 'x');
  return words;
}

// The allow list of -A as its description reads: comma-separated entries,
// spaces and tabs around each ignored; two-digit hex groups with ':' or '-'
// between them are bytes, otherwise an IPv4 address, an IPv6 address, or
// plain hex digits in pairs; bytes are 3 to 130 of them. The counts of
// IPv4, IPv6 and byte entries, or nullopt for a malformed one.
std::optional<std::array<size_t, 3>> model_allow_list(const std::string& text) {
  std::array<size_t, 3> n{};
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string e = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(0, 1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
    const auto hexd = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Pairs with one separator between each: length 3k - 1, separators at 2, 5, 8...
    bool pairs = e.size() > 2 && (e[2] == ':' || e[2] == '-') && e.size() % 3 == 2;
    for (size_t i = 0; pairs && i < e.size(); ++i)
      pairs = (i % 3 == 2) ? (e[i] == ':' || e[i] == '-') : hexd(e[i]);
    bool plain = !pairs && !e.empty() && e.size() % 2 == 0;
    for (size_t i = 0; plain && i < e.size(); ++i) plain = hexd(e[i]);
    unsigned char addr[16];
    const bool nul = e.find('\0') != std::string::npos;
    if (pairs) {
      const size_t bytes = (e.size() + 1) / 3;
      if (bytes < 3 || bytes > 130) return std::nullopt;
      ++n[2];
    } else if (!nul && inet_pton(AF_INET, e.c_str(), addr) == 1) {
      ++n[0];
    } else if (!nul && inet_pton(AF_INET6, e.c_str(), addr) == 1) {
      ++n[1];
    } else if (plain && e.size() / 2 >= 3 && e.size() / 2 <= 130) {
      ++n[2];
    } else {
      return std::nullopt;
    }
    if (comma == std::string::npos) return n;
    start = comma + 1;
  }
}

void check_agent(const std::vector<std::string>& words) {
  agent_options want;
  std::vector<option_seen> passwords;
  std::optional<std::array<size_t, 3>> allowed;
  for (const option_seen& o : model_getopt(words, "hqdv6p:P:s:i:r:R:Z:M:A:").options) {
    if (o.code == 'h') {
      want.help = true;
      break;
    }
    if (o.code == 'q') want.is_quiet = 1;
    if (o.code == 'v') {
      want.is_verbose = 1;
      want.is_quiet = 0;
    }
    if (o.code == 'd') want.is_daemon = 1;
    if (o.code == '6') want.dhcpv6 = true;
    if (o.code == 'p') {
      want.password = argument(words, o);
      passwords.push_back(o);
    }
    if (o.code == 's') want.destination = argument(words, o);
    if (o.code == 'i') want.interface = argument(words, o);
    if (o.code == 'r') want.saved_capture = argument(words, o);
    if (o.code == 'Z') want.user = argument(words, o);
    if (o.code == 'M') want.metrics = argument(words, o);
    if (o.code == 'A') {
      const std::string text = argument(words, o);
      allowed = model_allow_list(text);
      if (!allowed) {
        std::string e = text.substr(0, text.find(','));
        // The refusal names the first malformed entry: found again by the
        // model, entry by entry.
        size_t start = 0;
        for (;;) {
          const size_t comma = text.find(',', start);
          const std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (!model_allow_list(one)) {
            e = one;
            break;
          }
          start = comma + 1;
        }
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(0, 1);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
        want.refusal = "invalid -A entry '" + e + "': expected an IPv4 or IPv6 address, a "
                       "link-layer address or a DUID of 3 to 130 bytes in hex";
        break;
      }
    }
    if (o.code == 'R') {
      // "0", or 1 to 2147483647 in decimal digits alone (leading zeros too).
      const std::string text = argument(words, o);
      bool digits = !text.empty();
      for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
      const std::string value = digits ? text.substr(std::min(text.find_first_not_of('0'), text.size())) : "";
      const long long n = digits && value.size() <= 10 && !value.empty() ? std::stoll(value) : -1;
      if (text == "0" || (n >= 1 && n <= 2147483647)) {
        want.report_rate = static_cast<uint32_t>(text == "0" ? 0 : n);
      } else {
        want.refusal = "invalid rate '" + text + "': expected reports per second from 0 to 2147483647";
        break;
      }
    }
    if (o.code == 'P') {
      const std::string path = argument(words, o);
      std::string why;
      want.password = fixture_line(path, why);
      if (!want.password) {
        want.refusal = "cannot read a password from '" + path + "': " + why;
        break;
      }
    }
  }

  command_line cl(words);
  reading_command_line = true;
  const agent_options got = parse_agent_options(cl.argc(), cl.argv.data());
  reading_command_line = false;
  FUZZ_CHECK(got.refusal == want.refusal);
  FUZZ_CHECK(got.help == want.help);
  // Every -p argument read is overwritten in place; nothing else changed.
  FUZZ_CHECK(cl.words() == hidden(words, passwords));
  if (!got.refusal.empty()) return;  // the agent does not start: the rest is not used
  FUZZ_CHECK(got.is_quiet == want.is_quiet);
  FUZZ_CHECK(got.is_verbose == want.is_verbose);
  FUZZ_CHECK(got.is_daemon == want.is_daemon);
  FUZZ_CHECK(got.dhcpv6 == want.dhcpv6);
  FUZZ_CHECK(got.password == want.password);
  FUZZ_CHECK(got.destination == want.destination);
  FUZZ_CHECK(got.interface == want.interface);
  FUZZ_CHECK(got.saved_capture == want.saved_capture);
  FUZZ_CHECK(got.user == want.user);
  FUZZ_CHECK(got.metrics == want.metrics);
  FUZZ_CHECK(got.report_rate == want.report_rate);
  FUZZ_CHECK(got.allowed.has_value() == allowed.has_value());
  if (allowed) {
    FUZZ_CHECK(got.allowed->active);
    FUZZ_CHECK(got.allowed->ipv4.size() == (*allowed)[0]);
    FUZZ_CHECK(got.allowed->ipv6.size() == (*allowed)[1]);
    FUZZ_CHECK(got.allowed->hex.size() == (*allowed)[2]);
  }
}

void check_receiver(const std::vector<std::string>& words) {
  receiver_options want;
  std::vector<option_seen> passwords;
  const scan s = model_getopt(words, ":hjl:n:C:D:E:F:I:K:L:M:o:O:p:P:Q:t:U:W:");
  bool stopped = false;
  for (const option_seen& o : s.options) {
    stopped = true;
    if (o.code == 'h') {
      want.help = true;
      break;
    }
    if (o.code == ':') {
      want.refusal = std::string("option -") + o.option + " needs an argument; -h for help";
      break;
    }
    if (o.code == '?') {
      want.refusal = std::string("invalid option -") + o.option + "; -h for help";
      break;
    }
    if (o.code == 'j') want.json = true;
    if (o.code == 'l') want.listen = argument(words, o);
    if (o.code == 'o') want.output = argument(words, o);
    if (o.code == 'M') want.metrics = argument(words, o);
    if (o.code == 'D') want.inventory = argument(words, o);
    if (o.code == 'W') want.web = argument(words, o);
    if (o.code == 'U') want.web_password = argument(words, o);
    if (o.code == 'C') want.web_certificate = argument(words, o);
    if (o.code == 'K') want.web_key = argument(words, o);
    if (o.code == 'I') want.import_files.push_back(argument(words, o));
    if (o.code == 'p') {
      want.password = argument(words, o);
      passwords.push_back(o);
    }
    if (o.code == 'n' || o.code == 't') {
      const std::string text = argument(words, o);
      const auto v = model_positive(text);
      if (!v) {
        want.refusal = o.code == 'n'
                           ? "invalid count '" + text + "': expected a number from 1 to 2147483647"
                           : "invalid time '" + text + "': expected seconds from 1 to 2147483647";
        break;
      }
      (o.code == 'n' ? want.count : want.seconds) = v;
    }
    if (o.code == 'F' || o.code == 'L') {
      const std::string text = argument(words, o);
      const auto v = model_positive(text);
      if (!v) {
        want.refusal = o.code == 'F' ? "invalid flood threshold '" + text +
                                           "': expected new devices a minute from 1 to 2147483647"
                                     : "invalid device limit '" + text +
                                           "': expected devices from 1 to 2147483647";
        break;
      }
      (o.code == 'F' ? want.flood_threshold : want.device_limit) = v;
    }
    if (o.code == 'E' || o.code == 'Q' || o.code == 'O') {
      const std::string text = argument(words, o);
      const auto v = model_age(text);
      if (!v) {
        want.refusal = "invalid age '" + text + "' for -" + o.option +
                       ": expected a number and its unit (s, m, h or d), from 1m to 36500d, or "
                       "never";
        break;
      }
      (o.code == 'E' ? want.events_age : o.code == 'Q' ? want.devices_age : want.seen_once_age) = v;
    }
    if (o.code == 'P') {
      const std::string path = argument(words, o);
      std::string why;
      want.password = fixture_line(path, why);
      if (!want.password) {
        want.refusal = "cannot read a password from '" + path + "': " + why;
        break;
      }
    }
    stopped = false;
  }
  // With -I the operands are further files to import; without it, one is
  // refused. -I needs -D.
  if (!stopped && !want.import_files.empty())
    for (const size_t i : s.operands) want.import_files.push_back(words[i]);
  else if (!stopped && !s.operands.empty())
    want.refusal = "unexpected argument '" + words[s.operands.front()] + "'; -h for help";
  if (!stopped && want.refusal.empty() && !want.import_files.empty() && !want.inventory)
    want.refusal = "-I needs the inventory to import into (-D)";
  const bool bounds = want.flood_threshold || want.device_limit || want.events_age ||
                      want.devices_age || want.seen_once_age;
  if (!stopped && want.refusal.empty() && bounds && !want.inventory)
    want.refusal = "-E, -F, -L, -O and -Q need the inventory (-D)";
  if (!stopped && want.refusal.empty() && want.seen_once_age && want.devices_age &&
      *want.devices_age > 0 && (*want.seen_once_age == 0 || *want.seen_once_age > *want.devices_age))
    want.refusal = "-O's age is longer than -Q's: a device seen once would be kept longer than "
                   "one seen often";
  if (!stopped && want.refusal.empty() && !want.web &&
      (want.web_password || want.web_certificate || want.web_key))
    want.refusal = "-U, -C and -K are settings of the web view, which -W turns on";

  command_line cl(words);
  reading_command_line = true;
  const receiver_options got = parse_receiver_options(cl.argc(), cl.argv.data());
  reading_command_line = false;
  FUZZ_CHECK(got.refusal == want.refusal);
  FUZZ_CHECK(got.help == want.help);
  FUZZ_CHECK(cl.words() == hidden(words, passwords));
  if (!got.refusal.empty()) return;  // the receiver does not start: the rest is not used
  FUZZ_CHECK(got.json == want.json);
  FUZZ_CHECK(got.listen == want.listen);
  FUZZ_CHECK(got.password == want.password);
  FUZZ_CHECK(got.count == want.count);
  FUZZ_CHECK(got.seconds == want.seconds);
  FUZZ_CHECK(got.output == want.output);
  FUZZ_CHECK(got.metrics == want.metrics);
  FUZZ_CHECK(got.inventory == want.inventory);
  FUZZ_CHECK(got.import_files == want.import_files);
  FUZZ_CHECK(got.flood_threshold == want.flood_threshold);
  FUZZ_CHECK(got.device_limit == want.device_limit);
  FUZZ_CHECK(got.events_age == want.events_age);
  FUZZ_CHECK(got.devices_age == want.devices_age);
  FUZZ_CHECK(got.seen_once_age == want.seen_once_age);
  FUZZ_CHECK(got.web == want.web);
  FUZZ_CHECK(got.web_password == want.web_password);
  FUZZ_CHECK(got.web_certificate == want.web_certificate);
  FUZZ_CHECK(got.web_key == want.web_key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // getopt permutes the arguments unless this is set; the model expects it to.
  unsetenv("POSIXLY_CORRECT");
  // The agent's parser leaves getopt's complaints on; they are not wanted here.
  opterr = 0;
  for (fixture& f : fixtures) {
    if (std::strcmp(f.name, "longest") == 0) f.content = longest_line.c_str();
    if (std::strcmp(f.name, "too-long") == 0) f.content = too_long_line.c_str();
    f.fd = memfd_create(f.name, 0);
    const size_t n = std::strlen(f.content);
    if (f.fd < 0 || write(f.fd, f.content, n) != static_cast<ssize_t>(n)) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in{std::span(data, size)};
  const uint8_t choice = in.byte();

  if ((choice & 1) == 0) {
    const uint8_t hi = in.byte();
    const uint8_t lo = in.byte();
    const std::string text(in.rest.begin(), in.rest.end());
    check_parse_positive(text);
    check_parse_address(text, static_cast<uint16_t>(hi << 8 | lo));
    return 0;
  }

  // The program name, then the words between zero bytes.
  std::vector<std::string> words = {"velm"};
  if (!in.rest.empty()) {
    std::string word;
    for (const uint8_t b : in.rest) {
      if (b == 0) {
        words.push_back(word);
        word.clear();
      } else {
        word += static_cast<char>(b);
      }
    }
    words.push_back(word);
  }
  check_agent(words);
  check_receiver(words);
  // opterr is as the harness set it: the receiver's parser put it back.
  FUZZ_CHECK(opterr == 0);
  return 0;
}
