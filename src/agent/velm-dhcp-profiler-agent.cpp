// The agent's process frame: options, start-up, the event loop with its
// watches (frames, console, service manager, metrics), and the orderly stop.
// main() at the end reads as the start's steps, in order; each source of
// events is wired next to the callbacks it installs.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <event.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "config.h"
#include "confine.h"
#include "dhcp-pcap.h"
#include "lib.h"
#include "metrics.h"
#include "notify.h"
#include "agent-options.h"
#include "report.h"
#include "servers.h"

#ifndef VELM_DEFAULT_PASSWORD
#error "VELM_DEFAULT_PASSWORD must be set by the build"
#endif

namespace {
constexpr const char* program = "velm-dhcp-profiler-agent";
constexpr uint16_t default_port = 20001;
constexpr int32_t report_sndbuf = 4 * 1024 * 1024;
constexpr const char* default_user = "nobody";
// How often the service manager hears the counters (when they changed) and
// the metrics file is written again.
constexpr timeval status_every = {10, 0};
constexpr timeval metrics_every = {15, 0};
}  // namespace

struct clientfd {
  int32_t fd;
  event ev;
};

const char* const revision = VELM_VERSION;  // debian/changelog's latest entry (CMakeLists.txt)
const char* destination = "127.0.0.1";
const char* interface = "any";
const char* const default_password = VELM_DEFAULT_PASSWORD;
uint8_t is_daemon = 0;
uint8_t is_quiet = 0;
agent_config* ac = nullptr;
event_base* base = nullptr;
timeval pcap_tv = {0, 0};
clientfd client[2] = {};

namespace {
// The first two lines of the usage text.
void banner() {
  std::printf("DHCP profiler agent for VELM, version %s\n", revision);
  std::printf("Captures DHCP requests and forwards their fingerprints to a VELM server.\n");
}
}  // namespace

[[noreturn]] void usage(const char* param) {
  banner();
  std::printf("Usage: %s <parameters>\n", param);
  std::printf("\t-h print this help message\n");
  std::printf("\t-q be quiet and don't output anything\n");
  std::printf("\t-v be verbose\n");
  std::printf("\t-d become a daemon (detach from terminal)\n");
  std::printf("\t-a allow interaction (stdin)\n");
  std::printf("\t-p <password> communication password\n");
  std::printf("\t-s <host> VELM server address\n");
  std::printf("\t-i <ifname> capture interface\n");
  std::printf("\t-P <file> read the communication password from the first line of a file\n");
  std::printf("\t-r <file> read frames from a saved capture instead of an interface\n");
  std::printf("\t-Z <user> user to run as once the capture is open (default nobody)\n");
  std::printf("\t-M <file> write the counters to a file for Prometheus (textfile collector)\n");
  std::printf("\t-R <rate> reports per second sent from a -r file (default 10000, 0 unpaced)\n");
  std::printf("\t-6 capture and forward DHCPv6 requests too (UDP 546 and 547 over IPv6)\n");
  std::printf("\t-A <list> the DHCP servers allowed to answer: IPv4, IPv6, link-layer addresses, DUIDs\n");
  std::printf("\n");
  std::exit(255);
}

namespace {
// The counters: frames handled, and what was lost on the way (by the kernel
// before the agent saw a frame, or by the system refusing a report).
std::string current_stat_text() {
  update_drops(ac);
  const report_batch& b = *ac->reports;
  // With -6, the DHCPv6 frames taken but not forwarded, and why.
  // And the servers that should not be answering.
  return stat_text(ac->frame_count, ac->frames_dropped, b.unsent, b.refused) +
         dhcpv6_stat_text(ac->v6_server, ac->v6_too_deep) + servers_stat_text(*ac->servers);
}
}  // namespace

void rc_stat() { std::printf("%s", current_stat_text().c_str()); }

namespace {

// ---- The console ----

// What standard input is, looked at before any descriptor is opened.
enum class console_kind : uint8_t {
  none,   // closed, or nothing epoll can watch (/dev/null, most devices)
  watch,  // a terminal, pipe or socket: commands as they arrive
  file,   // a regular file: read through as commands once the loop runs
};

// Console commands, one character each: q stops the loop, s prints the
// counters and the servers that answered.
void console_commands(const char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (buf[i]) {
      case 'q':
      case 'Q':
        event_base_loopbreak(base);
        break;
      case 's':
      case 'S':
        std::printf("velm-dhcp-profiler-agent statistics: ");
        rc_stat();
        std::printf("\n");
        std::fputs(servers_console_text(*ac->servers).c_str(), stdout);
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Reads what has arrived on the console and never waits for the rest of a
// line, so a half-written line cannot hold up the capture.
void stdin_callback(int32_t, int16_t, void*) {
  char buf[256];
  const ssize_t n = read(client[1].fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // End of input (or a broken console): stop watching it; capture goes on.
    event_del(&client[1].ev);
    return;
  }
  console_commands(buf, static_cast<size_t>(n));
}

namespace {

// ---- The console, continued: what it is and how it is watched ----

console_kind classify_stdin() {
  struct stat st{};
  if (fstat(STDIN_FILENO, &st) != 0) {
    // Closed: hold its place, or the next descriptor opened would be taken
    // for the console.
    const int fd = open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) close(fd);
    return console_kind::none;
  }
  if (S_ISREG(st.st_mode)) return console_kind::file;
  // Whatever epoll cannot watch is no console.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return console_kind::none;
  epoll_event ev{};
  ev.events = EPOLLIN;
  const bool watchable = epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0;
  close(ep);
  return watchable ? console_kind::watch : console_kind::none;
}

// A console that is a regular file is read through once the loop runs.
void stdin_file_callback(int32_t, int16_t, void*) {
  char buf[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) console_commands(buf, static_cast<size_t>(n));
}

event console_file_ev;

// Watches the console: a terminal, pipe or socket as commands arrive, a
// regular file read through once. A detached agent has none.
void watch_console(console_kind console) {
  if (is_daemon) return;
  if (console == console_kind::watch) {
    event_set(&client[1].ev, client[1].fd, EV_READ | EV_PERSIST, stdin_callback, nullptr);
    event_base_set(base, &client[1].ev);
    event_add(&client[1].ev, nullptr);
  } else if (console == console_kind::file) {
    event_set(&console_file_ev, -1, 0, stdin_file_callback, nullptr);
    event_base_set(base, &console_file_ev);
    const timeval now{0, 0};
    event_add(&console_file_ev, &now);
  }
}

// ---- Start-up reports ----

// With -d, the started process waits on this pipe for the detached agent to
// be ready (a zero byte) or to say why it cannot start; -1 otherwise.
int start_report_fd = -1;

[[noreturn]] void refuse(const std::string& why) {
  const std::string line = std::string(program) + ": " + why + "\n";
  std::fputs(line.c_str(), stderr);
  if (start_report_fd >= 0) (void)!write(start_report_fd, line.data(), line.size());
  std::exit(255);
}

// Detaches with daemon(), but the started process stays until the detached
// agent has finished its start: it then ends with status 0, or writes the
// agent's one line on standard error and ends with 255. A failure after the
// detach (the switch of user, the filter) is thus not lost on /dev/null.
void detach() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) refuse(std::string("cannot detach: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) refuse(std::string("cannot detach: ") + std::strerror(errno));
  if (pid > 0) {
    close(p[1]);
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) != 0) {
      if (n > 0) said.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    if (said == std::string(1, '\0')) _exit(0);
    if (said.empty()) said = std::string(program) + ": the detached agent ended during its start\n";
    std::fputs(said.c_str(), stderr);
    _exit(255);
  }
  close(p[0]);
  // Set first, so a failed detach reaches the waiting process as any other.
  start_report_fd = p[1];
  if (daemon(1, 0) != 0) refuse(std::string("cannot detach: ") + std::strerror(errno));
}

// Tells the started process that the detached agent is running.
void report_started() {
  if (start_report_fd < 0) return;
  const char ready = '\0';
  (void)!write(start_report_fd, &ready, 1);
  close(start_report_fd);
  start_report_fd = -1;
}

// ---- Sources of frames, and where their reports go ----

// The live capture is watched on its selectable descriptor, with a timeout
// so that frames libpcap holds back are taken at least every 100 ms.
void watch_capture() {
  pcap_tv.tv_sec = 0;
  pcap_tv.tv_usec = 100000;
  client[0].fd = ac->pcapfd;
  event_set(&client[0].ev, client[0].fd, EV_READ | EV_PERSIST, pcap_callback, ac);
  event_base_set(base, &client[0].ev);
  event_add(&client[0].ev, &pcap_tv);
}

// A saved capture is read a pass at a time, so the console is heard between
// passes; the end of the file ends the loop. Its reports are paced (-R): a
// server's socket holds a few hundred of them, and a file is read at about a
// million frames a second. Between reports the loop sleeps until a timer of
// its own expires: libevent's timeouts follow a clock that advances in steps
// of a few milliseconds, which would send the reports in lumps.
event file_ev;
event pace_ev;
int pace_fd = -1;
report_pacing pacing;
constexpr uint32_t default_report_rate = 10000;

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void file_callback(int32_t, int16_t, void*) {
  const uint64_t allowed = pacing_allowance(pacing, monotonic_ns());
  if (allowed > 0) {
    const report_batch& b = *ac->reports;
    const uint64_t before = b.sent + b.unsent;
    const int32_t n = pcap_read_file_pass(ac, allowed);
    if (n < 0) refuse(std::string("cannot read '") + ac->source + "': " + ac->pcap_errmsg);
    if (n == 0) {
      event_base_loopbreak(base);
      return;
    }
    pacing.released += b.sent + b.unsent - before;
  }
  const int64_t now = monotonic_ns();
  const int64_t wait = pacing_wait(pacing, now);
  if (wait > 0 && pace_fd >= 0) {
    const int64_t at = now + wait;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    if (timerfd_settime(pace_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0) return;
  }
  const timeval next{static_cast<time_t>(wait / 1'000'000'000),
                     static_cast<suseconds_t>(wait % 1'000'000'000 / 1000)};
  event_add(&file_ev, &next);
}

// The pace timer expired: the next reports are due.
void pace_callback(int32_t fd, int16_t, void*) {
  uint64_t expirations = 0;
  (void)!read(fd, &expirations, sizeof expirations);
  file_callback(-1, 0, nullptr);
}

// A saved capture is read from the loop's first turn on, paced by its timer
// when -R asks for a rate.
void watch_saved_capture() {
  event_set(&file_ev, -1, 0, file_callback, nullptr);
  event_base_set(base, &file_ev);
  if (pacing.rate != 0) pace_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (pace_fd >= 0) {
    event_set(&pace_ev, pace_fd, EV_READ | EV_PERSIST, pace_callback, nullptr);
    event_base_set(base, &pace_ev);
    event_add(&pace_ev, nullptr);
  }
  const timeval now{0, 0};
  event_add(&file_ev, &now);
}

// The report socket's error queue: the kernel signals an ICMP error for a
// report as an error on the socket (EPOLLERR), which libevent's epoll backend
// hands on as readable. Refusals are said on standard error, the first at
// once, then at most once a minute.
event report_ev;
refusal_log refusals;

void report_errors_callback(int32_t, int16_t, void*) {
  report_refusal last{};
  const uint64_t n = report_read_errors(*ac->reports, last);
  const std::string line = refusal_notice(refusals, n, last, ac->servaddr, monotonic_ns());
  if (!line.empty()) std::fprintf(stderr, "%s: %s\n", program, line.c_str());
}

// The reports go out through one UDP socket, in batches (report.h) that the
// frames' callbacks fill and send; the loop reads the refusals that come back.
void open_report_socket() {
  ac->sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ac->sockfd < 0) refuse(std::string("cannot make the report socket: ") + std::strerror(errno));
  // Room for several batches in the socket, so a burst of reports is rarely
  // refused; the system may grant less than asked.
  bigsockbuf(ac->sockfd, SO_SNDBUF, report_sndbuf);
  ac->reports = new report_batch;
  report_batch_init(*ac->reports, ac->sockfd, ac->servaddr, ac->password);
  ac->sendbuffer = ac->reports->ring[0].data();
  event_set(&report_ev, ac->sockfd, EV_READ | EV_PERSIST, report_errors_callback, nullptr);
  event_base_set(base, &report_ev);
  event_add(&report_ev, nullptr);
}

// ---- The service manager and the metrics file ----

// A persistent timer of the loop.
void every(event& ev, const timeval& interval, void (*callback)(int32_t, int16_t, void*)) {
  event_set(&ev, -1, EV_PERSIST, callback, nullptr);
  event_base_set(base, &ev);
  event_add(&ev, &interval);
}

// The service manager's socket (-1 without one) and what it last heard.
notify_status status;
event status_ev;
event watchdog_ev;

// The metrics file (-M), when asked for.
metrics_file metrics;  // dirfd -1 without -M
event metrics_ev;

void status_callback(int32_t, int16_t, void*) { notify_status_update(status, current_stat_text()); }

void watchdog_callback(int32_t, int16_t, void*) { notify_send(status.fd, "WATCHDOG=1"); }

metrics_counts current_counts() {
  update_drops(ac);
  return {ac->frame_count, ac->frames_dropped, ac->reports->sent, ac->reports->unsent,
          static_cast<double>(ac->program_start.tv_sec) +
              static_cast<double>(ac->program_start.tv_usec) / 1e6,
          ac->reports->refused};
}

// Writes the metrics file; a failure is said once, when it starts, and
// capture and forwarding go on.
void write_metrics() {
  const std::string why =
      metrics_write(metrics, current_counts(), servers_metrics_text(*ac->servers, metrics.label));
  if (!why.empty() && !metrics.failing) std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  metrics.failing = !why.empty();
}

void metrics_callback(int32_t, int16_t, void*) { write_metrics(); }

// The service manager hears from the agent only when it set the socket;
// the watchdog pings only when it asked this process for them.
void watch_service_manager() {
  status.fd = notify_open(std::getenv("NOTIFY_SOCKET"));
  if (status.fd < 0) return;
  every(status_ev, status_every, status_callback);
  std::string complaint;
  const auto ping = watchdog_interval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                                      getpid(), complaint);
  if (!complaint.empty()) std::fprintf(stderr, "%s: %s\n", program, complaint.c_str());
  if (ping) {
    const timeval interval{static_cast<time_t>(*ping / 1000000),
                           static_cast<suseconds_t>(*ping % 1000000)};
    every(watchdog_ev, interval, watchdog_callback);
  }
}

// The local time zone is read now, while files can still be opened.
void load_time_zone() {
  tzset();
  const time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
}


// ---- The start's steps, in the order main() takes them ----

// What the steps hand on to each other.
struct start_plan {
  console_kind console = console_kind::none;
  const char* saved_capture = nullptr;  // -r, or null for a live capture
  const char* metrics_path = nullptr;   // -M, or null
  const char* user_name = nullptr;      // -Z, or null for the default
  std::optional<run_as> user;           // whom to become, when anyone
};

// Reads the command line into the settings and the record, writes the
// banner and checks the server address. Guarantees: standard output has its
// buffer before the first line; any refusal (bad option, bad address, -r with
// -i) ends the start with status 255 before anything has been opened.
start_plan read_settings(int argc, char** argv) {
  start_plan plan;
  // Linux turns an empty argument vector into one empty program name.
  if (argc < 1 || argv[0] == nullptr || (argc == 1 && argv[0][0] == '\0')) usage(program);
  // Looked at before any descriptor is opened.
  plan.console = classify_stdin();

  ac = static_cast<agent_config*>(std::calloc(1, sizeof(agent_config)));
  ac->password = nullptr;
  ac->is_verbose = 0;

  // The options live as long as the process; the settings refer to them.
  static const agent_options options = parse_agent_options(argc, argv);
  if (options.help) usage(argv[0]);
  if (!options.refusal.empty()) refuse(options.refusal);
  is_quiet = options.is_quiet;
  ac->servers = new server_table;
  if (options.allowed) ac->servers->allow = *options.allowed;
  ac->servers_quiet = is_quiet;
  is_daemon = options.is_daemon;
  ac->is_verbose = options.is_verbose;
  ac->dhcpv6 = options.dhcpv6 ? 1 : 0;
  if (options.password) ac->password = options.password->c_str();
  if (options.destination) destination = options.destination->c_str();
  if (options.interface) interface = options.interface->c_str();
  plan.saved_capture = options.saved_capture ? options.saved_capture->c_str() : nullptr;
  pacing.rate = options.report_rate.value_or(default_report_rate);
  gettimeofday(&ac->program_start, nullptr);

  if (ac->password == nullptr) ac->password = default_password;
  // Line buffering must be chosen before anything is written: set later, it
  // leaves lines ended by a single character in the buffer, and a detaching
  // parent would drop the banner with it.
  // The buffer is the program's own, so the first line after the loop's
  // system-call filter needs no call to size a buffer for it.
  static char stdout_buffer[BUFSIZ];
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  if (!is_quiet) banner();
  const auto server = parse_address(destination, default_port);
  if (!server)
    refuse("invalid server address '" + std::string(destination) +
           "': expected an IPv4 address and a port from 1 to 65535");
  ac->servaddr = *server;
  if (plan.saved_capture != nullptr && options.interface.has_value())
    refuse("-r and -i cannot be used together: frames come from a file or an interface");
  // "-r -" reads the capture from standard input, which is then no console.
  if (plan.saved_capture != nullptr && std::strcmp(plan.saved_capture, "-") == 0)
    plan.console = console_kind::none;
  plan.metrics_path = options.metrics ? options.metrics->c_str() : nullptr;
  plan.user_name = options.user ? options.user->c_str() : nullptr;
  return plan;
}

// Opens what needs the rights the agent starts with: the metrics
// directory, the user to become, the capture. Guarantees: a start that
// cannot run says so here, with status 255, before detaching, and not in a
// detached process nobody hears.
void open_inputs(start_plan& plan) {
  // Whether the agent can write in the metrics directory is known only once
  // it has become its user.
  if (plan.metrics_path != nullptr) {
    const char* label = plan.saved_capture != nullptr ? "file" : interface;
    if (const std::string why = metrics_open(metrics, plan.metrics_path, label); !why.empty())
      refuse(why);
  }

  // The user to become is known before anything is opened.
  if (plan.user_name != nullptr || geteuid() == 0) {
    const char* name = plan.user_name != nullptr ? plan.user_name : default_user;
    plan.user = find_user(name);
    if (!plan.user) refuse(std::string("unknown user '") + name + "' (-Z names a user of /etc/passwd)");
  }

  if (plan.saved_capture != nullptr) {
    if (pcap_start_file(ac, plan.saved_capture) != 0)
      refuse(std::string("cannot read '") + plan.saved_capture + "': " + ac->pcap_errmsg);
  } else if (pcap_start(ac, interface) != 0) {
    refuse(std::string("cannot open the capture on '") + interface + "': " + ac->pcap_errmsg);
  }
}

// Makes the loop and wires its sources: the frames (live or saved), the
// report socket the frames' callbacks send on, and the console. Guarantees:
// every descriptor the loop will use is open; nothing has run yet.
void wire_loop(const start_plan& plan) {
  base = static_cast<event_base*>(event_init());
  client[0].fd = -1;
  client[1].fd = 0;
  if (ac->is_offline) watch_saved_capture();
  else watch_capture();
  open_report_socket();
  watch_console(plan.console);
}

// Becomes the user, proves the metrics file can be written and confines the
// loop to the system calls it needs. Guarantees: from here on the agent
// holds no right and opens no file it had not opened; a failure ends the
// start with status 255 (through the start pipe when detached).
void drop_rights_and_confine(const start_plan& plan) {
  load_time_zone();
  if (const std::string why = drop_privileges(plan.user); !why.empty()) refuse(why);
  if (metrics.dirfd >= 0) {
    // The first write shows that the user the agent has become can write
    // the file, before anyone is told the agent runs.
    if (const std::string why = metrics_write(metrics, current_counts(),
                                              servers_metrics_text(*ac->servers, metrics.label));
        !why.empty())
      refuse(why + " (the metrics directory must be writable by the user the agent runs as)");
    every(metrics_ev, metrics_every, metrics_callback);
  }
  if (const std::string why = confine_loop(status.fd, metrics.dirfd, ac->sockfd); !why.empty())
    refuse(why);
}

// Tells whoever started the agent that it runs: the waiting parent of -d,
// and the service manager (READY, with the first status text). Guarantees:
// nobody hears of a start before the agent is confined.
void announce_ready() {
  report_started();
  notify_status_update(status, current_stat_text(), "READY=1\n");
}

// Runs the loop: frames are taken, reported and counted, the console and
// the timers are heard, until q on the console or the end of a saved
// capture. Guarantees: it returns only for an orderly stop (a vanished
// interface or an unreadable file ends the process with status 255).
void serve() { event_base_dispatch(base); }

// The orderly stop, once the loop has ended: the service manager hears that
// the agent stops, the counters are read before the capture closes, the
// metrics file is written a last time and the closing line follows, with the
// refusals of the last reports counted.
void finish() {
  notify_send(status.fd, "STOPPING=1");
  report_errors_callback(-1, 0, nullptr);
  update_drops(ac);
  pcap_close(ac->pcap);
  ac->pcap = nullptr;
  if (metrics.dirfd >= 0) write_metrics();
  if (!is_quiet) {
    std::printf("velm-dhcp-profiler-agent terminating, ");
    rc_stat();
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_plan plan = read_settings(argc, argv);
  open_inputs(plan);
  if (is_daemon) detach();
  wire_loop(plan);
  watch_service_manager();
  drop_rights_and_confine(plan);
  announce_ready();
  serve();
  finish();
  return 0;
}
