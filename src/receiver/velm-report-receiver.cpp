// The report receiver: binds a UDP address, checks every report datagram that
// arrives there as a VELM server would, and prints one line for each, on
// standard output or appended to a file; counts them for monitoring and
// tells a service manager that it is ready.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inventory-import.h"
#include "inventory-postgresql.h"
#include "inventory-sqlite.h"
#include "inventory-worker.h"
#include "line-output.h"
#include "metrics.h"
#include "notify.h"
#include "receiver-options.h"
#include "receiver-metrics.h"
#include "report-view.h"
#include "web-server.h"

#ifndef VELM_DEFAULT_PASSWORD
#error "VELM_DEFAULT_PASSWORD must be set by the build"
#endif

namespace {

constexpr const char* program = "velm-report-receiver";
constexpr const char* default_listen = "127.0.0.1:20001";
constexpr uint16_t default_port = 20001;
// The largest UDP payload over IPv4 fits.
constexpr size_t max_datagram = 65536;
// Datagrams taken from the socket with one call.
constexpr unsigned batch = 32;
// The lines of several batches read back to back go out together, with one
// write once there are this many bytes of them, and whenever the socket has
// nothing more to read: whoever reads them (a pipe to jq) sees each line as
// soon as the datagrams that came with it are read.
constexpr size_t flush_at = 64 * 1024;
// The receive buffer asked for: an agent's burst (a pass over its capture, a
// saved capture read at full speed) arrives within a millisecond, and the
// default buffer (about 200 KiB) holds some 150 reports of it.
constexpr int32_t receive_buffer = 8 * 1024 * 1024;
// The metrics file and the service manager's status text are brought up to
// date this often (node_exporter's textfile collector reads at its scrape).
constexpr std::chrono::seconds metrics_every{15};
// The web view's snapshot of the counts (-W) is made this often.
constexpr std::chrono::seconds web_every{1};

[[noreturn]] void usage(const char* name, int status) {
  std::FILE* out = status == 0 ? stdout : stderr;
  std::fprintf(out,
               "Receives VELM report datagrams, checks them and prints one line for each.\n"
               "Usage: %s [-l <host>:<port>] [-p <password> | -P <file>] [-j] [-o <file>]\n"
               "       [-M <file>] [-D <inventory>] [-W <host>:<port> [-U <file>] [-C <file> -K <file>]]\n"
               "       [-F <count>] [-L <count>] [-E <age>] [-Q <age>] [-O <age>]\n"
               "       [-n <count>] [-t <seconds>]\n"
               "       %s -D <inventory> -I <file>...\n"
               "\t-h print this help message\n"
               "\t-l <host>:<port> address to listen on (default %s)\n"
               "\t-p <password> communication password of the agents\n"
               "\t-P <file> read the password from the first line of a file\n"
               "\t-j print JSON Lines, one object per report\n"
               "\t-o <file> append the lines to a file, opened again on SIGHUP\n"
               "\t-M <file> write counters for node_exporter's textfile collector every 15 s\n"
               "\t-D <inventory> keep an inventory of devices in an SQLite file, or in\n"
               "\t   PostgreSQL (postgresql://...)\n"
               "\t-W <host>:<port> serve a read-only web view of the inventory and /metrics\n"
               "\t-U <file> the web view's user:password (needed off loopback)\n"
               "\t-C <file> -K <file> the web view's TLS certificate and key, PEM (needed off loopback)\n"
               "\t-I <file>... import JSON Lines files (plain or gzip) into the inventory and exit\n"
               "\t-F <count> new devices a minute through one agent and VLAN that make a flood\n"
               "\t   (default 600)\n"
               "\t-L <count> devices the inventory holds at most (default 1000000)\n"
               "\t-E <age> remove events older than this (default 180d; s, m, h, d or never)\n"
               "\t-Q <age> remove devices not seen for this (default 365d)\n"
               "\t-O <age> remove devices seen once and not since this (default 7d)\n"
               "\t-n <count> stop after this many datagrams\n"
               "\t-t <seconds> stop after this many seconds\n",
               name, name, default_listen);
  std::exit(status);
}

// A start-up failure: one line on standard error and status 255.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void refuse(const char* fmt, ...) {
  std::fprintf(stderr, "%s: ", program);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::exit(255);
}

// The receive buffer as the system keeps it (Linux counts twice the size it
// was given, for its bookkeeping). Root may pass the system's limit
// (net.core.rmem_max); anybody else gets at most that limit.
int enlarge_receive_buffer(int fd) {
  if (bigsockbuf(fd, SO_RCVBUFFORCE, receive_buffer) <= 0) bigsockbuf(fd, SO_RCVBUF, receive_buffer);
  int size = 0;
  socklen_t len = sizeof size;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// The datagrams the kernel dropped for the socket so far: its count as the
// last datagram read carried it (SO_RXQ_OVFL), or the socket's own count, which
// also holds the drops since then.
uint64_t kernel_drops(int fd, uint32_t last_seen) {
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof(uint32_t))
    return std::max(last_seen, meminfo[SK_MEMINFO_DROPS]);
  return last_seen;
}

// "a.b.c.d:port" into text, which keeps its room from one datagram to the
// next.
void set_address_text(std::string& text, const sockaddr_in& a) {
  char s[INET_ADDRSTRLEN + 6] = {};
  inet_ntop(AF_INET, &a.sin_addr, s, INET_ADDRSTRLEN);
  const size_t host = std::strlen(s);
  s[host] = ':';
  const auto end = std::to_chars(s + host + 1, s + sizeof s, ntohs(a.sin_port)).ptr;
  text.assign(s, static_cast<size_t>(end - s));
}

// ---- What the steps share ----

struct settings {
  sockaddr_in address{};
  std::string where;                 // the address as the lines show it
  std::string password;
  bool json = false;
  std::optional<int32_t> count;      // -n
  std::optional<int32_t> seconds;    // -t
  std::optional<std::string> output; // -o
  std::optional<std::string> metrics_path;  // -M
  std::optional<std::string> inventory;     // -D, a relative path resolved
  std::vector<std::string> import_files;    // -I
  std::optional<web_settings> web;          // -W
  bounds_settings bounds;                   // -F, -L, -E, -Q, -O
};

int sock = -1;
line_output output;                  // standard output without -o
metrics_file metrics;                // dirfd -1 without -M
notify_status status;                // fd -1 without a service manager
receiver_counts counts;
agent_table agents;
std::unique_ptr<inventory_writer> inventory;  // with -D
// The room a batch's JSON line takes for the inventory at first: about the
// longest line of a client's usual request (they are 500 to 700 bytes).
constexpr size_t inventory_line_room = 768;
// A batch's good reports for the inventory, handed over together.
received_batch for_inventory;
web_server web;                      // serving with -W
report_tally tally;                  // the good reports a minute and an hour, for -W
// The kernel's count of drops as the last datagram read carried it.
uint32_t drops_seen = 0;
// The lines of the batches read back to back, written with one call.
std::string lines;
// The signals the receiver takes, read from a descriptor it waits on beside
// the socket; what they asked for is done between two batches.
int signals = -1;
bool stop_asked = false;
bool reopen_asked = false;

uint64_t total_read() {
  uint64_t n = 0;
  for (const uint64_t c : counts.by_status) n += c;
  return n;
}

// Writes the lines held so far. A reader of standard output that went away
// ends the receiver as it did when lines went through stdio (SIGPIPE); any
// other failure ends it with one line.
void flush_lines() {
  if (lines.empty()) return;
  if (const std::string why = output_write(output, lines); !why.empty()) refuse("%s", why.c_str());
  lines.clear();
}

// The counts as of now, with the kernel's drops read from the socket.
void update_drops() { counts.kernel_drops = kernel_drops(sock, drops_seen); }

// Writes the metrics file, when there is one; a failure is said once, when it
// starts, and again only after a write that worked.
void write_metrics() {
  if (metrics.dirfd < 0) return;
  const std::string why = metrics_write_text(metrics, receiver_metrics_text(counts, agents));
  if (!why.empty() && !metrics.failing) std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  metrics.failing = !why.empty();
}

// ---- The steps of main ----

// The command line as settings; refuses (one line, status 255) what cannot
// run, and prints the usage for -h.
settings read_settings(int argc, char** argv) {
  const receiver_options options = parse_receiver_options(argc, argv);
  if (options.help) usage(argv[0], 0);
  if (!options.refusal.empty()) refuse("%s", options.refusal.c_str());
  settings s;
  const char* listen = options.listen ? options.listen->c_str() : default_listen;
  const auto addr = parse_address(listen, default_port);
  if (!addr)
    refuse("invalid listen address '%s': expected an IPv4 address and a port from 1 to 65535",
           listen);
  s.address = *addr;
  set_address_text(s.where, s.address);
  s.password = options.password.value_or(VELM_DEFAULT_PASSWORD);
  s.json = options.json;
  s.count = options.count;
  s.seconds = options.seconds;
  s.output = options.output;
  s.metrics_path = options.metrics;
  s.inventory = options.inventory;
  // Under systemd a relative file lands in the unit's state directory.
  if (s.inventory && !s.inventory->empty() && (*s.inventory)[0] != '/' &&
      s.inventory->find("://") == std::string::npos)
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
      // STATE_DIRECTORY may list several, separated by colons: the first.
      const std::string dir(state, std::strcspn(state, ":"));
      s.inventory = dir + "/" + *s.inventory;
    }
  s.import_files = options.import_files;
  if (options.flood_threshold) s.bounds.flood_threshold = static_cast<uint32_t>(*options.flood_threshold);
  if (options.device_limit) s.bounds.device_limit = static_cast<uint64_t>(*options.device_limit);
  retention_settings& r = s.bounds.retention;
  if (options.events_age) r.events_age = *options.events_age;
  if (options.devices_age) r.devices_age = *options.devices_age;
  if (options.seen_once_age) r.seen_once_age = *options.seen_once_age;
  // The devices seen once are kept no longer than the others.
  if (r.devices_age != 0 && (r.seen_once_age == 0 || r.seen_once_age > r.devices_age))
    r.seen_once_age = r.devices_age;
  if (options.web) {
    web_settings w;
    const auto a = parse_address(options.web->c_str(), 0);
    if (!a || a->sin_port == 0)
      refuse("invalid web view address '%s': expected an IPv4 address and a port from 1 to 65535",
             options.web->c_str());
    w.address = *a;
    set_address_text(w.where, w.address);
    w.password_file = options.web_password;
    w.certificate = options.web_certificate;
    w.key = options.web_key;
    w.inventory = s.inventory;
    if (const std::string why = web_settings_refusal(w); !why.empty()) refuse("%s", why.c_str());
    s.web = std::move(w);
  }
  return s;
}

// Binds the UDP socket with a large receive buffer and the kernel's drop
// count on every datagram, or refuses. Returns the buffer's size as the
// system counts it.
int open_socket(const settings& s) {
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) refuse("cannot make a UDP socket: %s", std::strerror(errno));
  // Receivers started on one address share it: the kernel hands each of
  // them the datagrams of some senders (by address and port).
  const int share = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &share, sizeof share);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&s.address), sizeof s.address) != 0)
    refuse("cannot listen on %s: %s", s.where.c_str(), std::strerror(errno));
  const int buffer = enlarge_receive_buffer(sock);
  // Every datagram read then carries the socket's count of datagrams the
  // kernel dropped for want of room.
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return buffer;
}

// Opens the file of the lines (-o) and the metrics directory (-M), and
// writes the metrics file once, so that a file the receiver cannot write is
// refused at the start rather than found out later.
void open_output(const settings& s) {
  if (s.output)
    if (const std::string why = output_open(output, *s.output); !why.empty())
      refuse("%s", why.c_str());
  if (s.metrics_path) {
    if (const std::string why = metrics_open(metrics, s.metrics_path->c_str(), ""); !why.empty())
      refuse("%s", why.c_str());
    if (const std::string why = metrics_write_text(metrics, receiver_metrics_text(counts, agents));
        !why.empty())
      refuse("%s", why.c_str());
  }
}

// The inventory's store for -D: a PostgreSQL URI or an SQLite file.
std::unique_ptr<inventory_store> make_store(const std::string& target) {
  if (!is_postgresql_target(target)) return make_sqlite_store(target);
  std::string why;
  std::unique_ptr<inventory_store> store = make_postgresql_store(target, why);
  if (!store) refuse("%s", why.c_str());
  return store;
}

// Where the identification rules and the IEEE registry are read from:
// identify.h's places, or the lists (separated by ':') in
// VELM_IDENTIFICATION_RULES and VELM_IEEE_DATA (for tests and for trying
// rules out; velm-report-receiver(1)).
identifier_places identification_places() {
  identifier_places places;
  const auto list = [](const char* name, std::vector<std::string>& out) {
    const char* value = std::getenv(name);
    if (!value || !*value) return;
    out.clear();
    std::string_view v(value);
    for (size_t at = 0; at <= v.size();) {
      const size_t end = std::min(v.find(':', at), v.size());
      if (end > at) out.emplace_back(v.substr(at, end - at));
      at = end + 1;
    }
  };
  list("VELM_IDENTIFICATION_RULES", places.rules);
  list("VELM_IEEE_DATA", places.registry);
  return places;
}

// The rules and the registry, each line loading says on standard error.
std::shared_ptr<const identifier> load_identification() {
  const identifier_places places = identification_places();
  std::vector<std::string> said;
  std::shared_ptr<const identifier> id = load_identifier(said, places.rules, places.registry);
  for (const std::string& line : said) std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  return id;
}

// Opens the inventory and starts its writer, or refuses.
void open_inventory(const settings& s) {
  if (!s.inventory) return;
  inventory = std::make_unique<inventory_writer>(make_store(*s.inventory), stderr, program);
  inventory->configure(s.bounds);
  if (const std::string why = inventory->start(); !why.empty()) refuse("%s", why.c_str());
  counts.inventory.emplace();
}

// Hands the writer what names devices, once nothing can refuse the start any
// more (so that a refusal stays one line): a missing file is a line, never a
// refusal.
void start_identification() {
  if (inventory) inventory->set_identifier(load_identification());
}

// The inventory's counts as the metrics and the status text show them.
void update_inventory_figures() {
  if (!inventory) return;
  inventory_figures& f = *counts.inventory;
  const inventory_counts& c = inventory->counts;
  f.devices = c.devices;
  for (size_t k = 0; k < event_kinds; ++k) f.events[k] = c.events[k];
  f.pending = c.pending;
  f.lost = c.lost;
  f.unkeyed = c.unkeyed;
  f.unrecorded = c.unrecorded;
  f.behind = c.behind;
  f.by_class = inventory->classes();
  const bounds_figures& b = inventory->bounds();
  f.refused = b.refused;
  for (size_t k = 0; k < prune_targets; ++k) f.removed[k] = b.removed[k];
  f.new_devices_a_minute = b.new_devices_a_minute();
  static_assert(std::tuple_size_v<decltype(f.probation)> == probation_outcomes);
  for (size_t k = 0; k < probation_outcomes; ++k) f.probation[k] = b.probation[k];
  f.probation_waiting = b.waiting;
  f.longest_prune_batch_ms = b.longest_batch_ms;
}

// The web view's snapshot of the counts: the metrics text and what the
// overview shows, filled in a slot of the receiving thread's own and handed
// over with one atomic exchange.
void publish_web() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  web_snapshot& snap = web.next_snapshot();
  snap.metrics_text = receiver_metrics_text(counts, agents);
  tally.note(counts.by_status[0],
             static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9, snap);
  snap.inventory = counts.inventory.has_value();
  snap.behind = counts.inventory && counts.inventory->behind;
  snap.pending = counts.inventory ? counts.inventory->pending : 0;
  web.publish();
}

// Starts the web view once the inventory is open (its SQLite file is made
// by then), or refuses.
void open_web(const settings& s) {
  if (!s.web) return;
  update_inventory_figures();
  publish_web();
  if (const std::string why = web.start(*s.web); !why.empty()) refuse("%s", why.c_str());
  std::fprintf(stderr, "%s: web view on %s://%s/\n", program, s.web->certificate ? "https" : "http",
               s.web->where.c_str());
}

// -I: the files into the inventory, then the closing line and the exit.
[[noreturn]] void import(const settings& s) {
  std::string why;
  {
    inventory_writer writer(make_store(*s.inventory), stderr, program);
    if (why = writer.open(); !why.empty()) refuse("%s", why.c_str());
    writer.set_identifier(load_identification());
    writer.configure(s.bounds);
    import_counts c;
    why = import_files(writer, s.import_files, c, stderr, program);
    writer.end_of_lines();
    std::fprintf(stderr, "%s: import: %llu lines taken, %llu skipped, %llu bad\n", program,
                 static_cast<unsigned long long>(c.taken),
                 static_cast<unsigned long long>(c.skipped),
                 static_cast<unsigned long long>(c.bad));
  }  // the store closed, so the file holds its WAL's writes and no WAL is left
  if (!why.empty()) refuse("%s", why.c_str());
  std::exit(0);
}

// SIGINT and SIGTERM end the run like -n and -t do; SIGHUP reopens the file
// of -o and loads the identification of -D again, and is ignored without
// either. They are blocked and read from a
// signalfd that the loop waits on with the socket: ppoll's signal mask would
// not do, as a ppoll that finds the socket readable returns without taking a
// pending signal, and a stream that never lets the socket run dry would hold
// a stop or a reopen back for as long as it lasts.
void watch_signals(const settings& s) {
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  if (s.output || s.inventory) sigaddset(&caught, SIGHUP);
  else signal(SIGHUP, SIG_IGN);
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  signals = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) refuse("cannot watch for signals: %s", std::strerror(errno));
}

// Says where the receiver listens, on standard error and to the service
// manager (READY=1), once the socket and the output are open.
void announce_ready(const settings& s, int buffer) {
  std::fprintf(stderr, "%s: listening on %s, receive buffer %d bytes\n", program, s.where.c_str(),
               buffer);
  status.fd = notify_open(std::getenv("NOTIFY_SOCKET"));
  notify_status_update(status, "listening on " + s.where, "READY=1\n");
}

// ---- The receive loop ----

// Buffers for one batch, touched only as far as datagrams fill them.
struct batch_buffers {
  std::unique_ptr<uint8_t[]> data{new uint8_t[batch * max_datagram]};
  std::array<iovec, batch> iov{};
  std::array<sockaddr_in, batch> from{};
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint32_t))>, batch> control{};
  std::array<mmsghdr, batch> msgs{};
  // The view of one datagram keeps its room from one to the next, and so
  // does the summary of its frame, moved into the view and back.
  report_view view{{}, 0, report_status::ok, std::nullopt, {}};
  frame_summary summary{};
};

// Reads up to want datagrams with one call, checks each, appends its line to
// lines and counts it. Returns how many were read (0 when none waited).
unsigned receive_batch(batch_buffers& b, unsigned want, const settings& s) {
  for (unsigned i = 0; i < want; ++i) {
    b.iov[i] = iovec{b.data.get() + i * max_datagram, max_datagram};
    b.msgs[i] = mmsghdr{};
    msghdr& h = b.msgs[i].msg_hdr;
    h.msg_name = &b.from[i];
    h.msg_namelen = sizeof b.from[i];
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i].data();
    h.msg_controllen = b.control[i].size();
  }
  const int n = recvmmsg(sock, b.msgs.data(), want, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;  // nothing after all, or an error report of the socket
  if (inventory) {
    // The batch handed over last left one in its place without room when
    // the writer had none to give back: the room comes at once, not by
    // doubling line after line.
    for_inventory.reports.reserve(static_cast<size_t>(n));
    for_inventory.lines.reserve(static_cast<size_t>(n) * inventory_line_room);
  }
  // The wall clock, not the steady one: the time is for people and logs.
  timespec arrived{};
  clock_gettime(CLOCK_REALTIME, &arrived);

  report_view& r = b.view;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    msghdr& h = b.msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        drops_seen = std::max(drops_seen, drops);
      }
    }
    const std::span<const uint8_t> datagram(static_cast<const uint8_t*>(b.iov[i].iov_base),
                                            b.msgs[i].msg_len);
    set_address_text(r.sender, b.from[i]);
    r.length = datagram.size();
    r.status = check_report(datagram, s.password.c_str());
    r.arrived = arrived;
    r.frame.reset();
    ++counts.by_status[static_cast<size_t>(r.status)];
    if (r.status == report_status::ok) {
      agent_count(agents, b.from[i].sin_addr.s_addr, arrived);
      if (summarize_frame(datagram.subspan(report_header_size), b.summary))
        r.frame = std::move(b.summary);
    }
    // A good report's JSON line goes to the inventory as it stands, with
    // where its values sit: made once, also without -j.
    const bool keep = inventory && r.frame;
    received_report* kept = nullptr;
    if (keep) {
      kept = &for_inventory.reports.emplace_back();
      kept->line = static_cast<uint32_t>(for_inventory.lines.size());
    }
    if (s.json) {
      const size_t start = lines.size();
      append_json_line(lines, r, kept ? &kept->values : nullptr);
      if (keep) for_inventory.lines.append(lines, start, lines.size() - start);
    } else {
      append_text_line(lines, r);
      if (keep) append_json_line(for_inventory.lines, r, &kept->values);
    }
    lines += '\n';
    if (r.frame) {
      b.summary = std::move(*r.frame);
      r.frame.reset();
    }
  }
  if (!for_inventory.reports.empty()) inventory->add_batch(for_inventory);
  return static_cast<unsigned>(n);
}

// After a SIGHUP: the lines held go to the old file, then the path is opened
// afresh. A failure keeps the old file and is said once, until a reopen
// works again.
void reopen_output() {
  flush_lines();
  const std::string why = output_reopen(output);
  if (!why.empty() && !output.reopen_failing) std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  output.reopen_failing = !why.empty();
}

// Reads the signals that arrived into what they ask for.
void take_signals() {
  signalfd_siginfo info{};
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP)
      reopen_asked = true;
    else
      stop_asked = true;
  }
}

// Every metrics_every: the metrics file and the status text, both cheap
// enough for the interval and both skipped when not asked for.
void tick() {
  update_drops();
  update_inventory_figures();
  write_metrics();
  if (status.fd >= 0) notify_status_update(status, receiver_status_text(counts, agents));
}

// Receives until a stop signal, -n datagrams or -t seconds; the lines of
// datagrams read back to back go out together, and always before a wait.
void receive(const settings& s) {
  using clock = std::chrono::steady_clock;
  // Without -t the run has no end of its own.
  const auto deadline = s.seconds ? clock::now() + std::chrono::seconds(*s.seconds)
                                  : clock::time_point::max();
  auto next_tick = clock::now() + metrics_every;
  // Without -W there is no web tick: the wait is as it was.
  auto next_web = s.web ? clock::now() + web_every : clock::time_point::max();
  batch_buffers b;

  // The last batch filled every buffer: the socket may hold more, so the
  // lines wait for the next batch, and the wait for it does not block.
  bool more = false;
  while (!stop_asked && (!s.count || total_read() < static_cast<uint64_t>(*s.count))) {
    if (reopen_asked) {
      reopen_asked = false;
      if (s.output) reopen_output();
      // Loaded on the writer's thread, which then names every device again.
      if (inventory) inventory->reload_identifier(identification_places());
    }
    const auto now = clock::now();
    if (now >= next_tick) {
      tick();
      next_tick = now + metrics_every;
    }
    if (now >= next_web) {
      update_drops();
      update_inventory_figures();
      publish_web();
      next_web = now + web_every;
    }
    if (now >= deadline) break;
    timespec wait{};
    if (!more) {
      const auto until = std::min({deadline, next_tick, next_web});
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      // Nothing more to read: out with the lines before waiting.
      flush_lines();
    }
    pollfd p[] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
    const int ready = ppoll(p, 2, &wait, nullptr);
    if (ready < 0 && errno != EINTR) refuse("cannot wait for datagrams: %s", std::strerror(errno));
    more = false;
    if (ready <= 0) continue;
    if (p[1].revents != 0) {
      take_signals();
      continue;  // a stop or a reopen comes before the next batch
    }
    if (p[0].revents == 0) continue;

    // No more than -n still allows, so the count stops at its datagram.
    const unsigned want =
        s.count ? static_cast<unsigned>(std::min<uint64_t>(
                      batch, static_cast<uint64_t>(*s.count) - total_read()))
                : batch;
    more = receive_batch(b, want, s) == want;
    if (lines.size() >= flush_at) flush_lines();
  }
  flush_lines();
}

// The orderly stop: the lines are out, the service manager is told, the
// metrics file is written a last time, and the closing line says the counts
// in the agent's wording, the drops only once something was lost.
void finish() {
  flush_lines();
  notify_send(status.fd, "STOPPING=1");
  web.stop();
  if (inventory) inventory->stop();
  update_drops();
  update_inventory_figures();
  write_metrics();
  const uint64_t rejected = total_read() - counts.by_status[0];
  const std::string lost = counts.kernel_drops != 0
                               ? ", " + std::to_string(counts.kernel_drops) + " dropped by the kernel"
                               : "";
  std::fprintf(stderr, "%s: %llu good, %llu rejected%s\n", program,
               static_cast<unsigned long long>(counts.by_status[0]),
               static_cast<unsigned long long>(rejected), lost.c_str());
  if (inventory) {
    const inventory_counts& c = inventory->counts;
    uint64_t events = 0;
    for (const auto& e : c.events) events += e;
    std::fprintf(stderr, "%s: inventory: %llu devices, %llu events noted\n", program,
                 static_cast<unsigned long long>(c.devices.load()),
                 static_cast<unsigned long long>(events));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const settings s = read_settings(argc, argv);
  if (!s.import_files.empty()) import(s);
  timespec started{};
  clock_gettime(CLOCK_REALTIME, &started);
  counts.start_time = static_cast<double>(started.tv_sec) + static_cast<double>(started.tv_nsec) / 1e9;
  const int buffer = open_socket(s);
  open_inventory(s);
  open_output(s);
  open_web(s);
  start_identification();
  watch_signals(s);
  announce_ready(s, buffer);
  receive(s);
  finish();
  return 0;
}
