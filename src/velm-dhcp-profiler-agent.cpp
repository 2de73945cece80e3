// The agent's process frame: options, start-up, the event loop with its two
// watches (capture and console), and the orderly stop.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <event.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "dhcp-pcap.h"
#include "lib.h"
#include "report.h"

#ifndef VELM_DEFAULT_PASSWORD
#error "VELM_DEFAULT_PASSWORD must be set by the build"
#endif

namespace {
constexpr const char* program = "velm-dhcp-profiler-agent";
constexpr uint16_t default_port = 20001;
constexpr int32_t report_sndbuf = 4 * 1024 * 1024;
}  // namespace

struct clientfd {
  int32_t fd;
  event ev;
};

const char* const revision = "1.1-3";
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
  std::printf("\n");
  std::exit(255);
}

// The counters: frames handled, and what was lost on the way (by the kernel
// before the agent saw a frame, or by the system refusing a report).
void rc_stat() {
  update_drops(ac);
  std::printf("%s", stat_text(ac->frame_count, ac->frames_dropped, ac->reports->unsent).c_str());
}

// Console commands, one character each: q stops the loop, s prints the
// counter. Reads what has arrived and never waits for the rest of a line, so
// a half-written line cannot hold up the capture.
void stdin_callback(int32_t, int16_t, void*) {
  char buf[256];
  const ssize_t n = read(client[1].fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // End of input (or a broken console): stop watching it; capture goes on.
    event_del(&client[1].ev);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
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
        break;
      default:
        break;
    }
  }
}

namespace {

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::exit(255);
}

char* copy_arg(const char* arg) {
  char* c = static_cast<char*>(std::malloc(std::strlen(arg) + 1));
  std::strcpy(c, arg);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Linux turns an empty argument vector into one empty program name.
  if (argc < 1 || argv[0] == nullptr || (argc == 1 && argv[0][0] == '\0')) usage(program);

  ac = static_cast<agent_config*>(std::calloc(1, sizeof(agent_config)));
  ac->password = nullptr;
  ac->is_verbose = 0;

  int c;
  while ((c = getopt(argc, argv, "hqdvp:s:i:")) != -1) {
    switch (c) {
      case 'h':
        usage(argv[0]);
      case 'q':
        is_quiet = 1;
        break;
      case 'v':
        ac->is_verbose = 1;
        is_quiet = 0;
        break;
      case 'd':
        is_daemon = 1;
        break;
      case 'p':
        ac->password = copy_arg(optarg);
        // Keep the password out of the process list.
        std::memset(optarg, 'x', std::strlen(optarg));
        break;
      case 's':
        destination = copy_arg(optarg);
        break;
      case 'i':
        interface = copy_arg(optarg);
        break;
      default:  // getopt has already complained on standard error
        break;
    }
  }

  if (ac->password == nullptr) ac->password = default_password;
  // Line buffering must be chosen before anything is written: set later, it
  // leaves lines ended by a single character in the buffer, and a detaching
  // parent would drop the banner with it.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!is_quiet) banner();
  const auto server = parse_address(destination, default_port);
  if (!server)
    refuse("invalid server address '" + std::string(destination) +
           "': expected an IPv4 address and a port from 1 to 65535");
  ac->servaddr = *server;

  if (is_daemon) (void)daemon(1, 0);

  base = static_cast<event_base*>(event_init());
  client[0].fd = -1;
  client[1].fd = 0;

  if (pcap_start(ac, interface) != 0) {
    std::fprintf(stderr, "%s: cannot open the capture on '%s': %s\n", program, interface,
                 ac->pcap_errmsg);
    std::exit(255);
  }

  pcap_tv.tv_sec = 0;
  pcap_tv.tv_usec = 100000;
  client[0].fd = ac->pcapfd;
  event_set(&client[0].ev, client[0].fd, EV_READ | EV_PERSIST, pcap_callback, ac);
  event_base_set(base, &client[0].ev);
  event_add(&client[0].ev, &pcap_tv);

  ac->sockfd = socket(AF_INET, SOCK_DGRAM, 0);
  // Room for several batches in the socket, so a burst of reports is rarely
  // refused; the system may grant less than asked.
  bigsockbuf(ac->sockfd, SO_SNDBUF, report_sndbuf);
  ac->reports = new report_batch;
  report_batch_init(*ac->reports, ac->sockfd, ac->servaddr, ac->password);
  ac->sendbuffer = ac->reports->ring[0].data();

  if (!is_daemon) {
    event_set(&client[1].ev, client[1].fd, EV_READ | EV_PERSIST, stdin_callback, nullptr);
    event_base_set(base, &client[1].ev);
    event_add(&client[1].ev, nullptr);
  }

  event_base_dispatch(base);

  // The counters come from the capture, so they are read before it closes.
  update_drops(ac);
  pcap_close(ac->pcap);
  ac->pcap = nullptr;
  if (!is_quiet) {
    std::printf("velm-dhcp-profiler-agent terminating, ");
    rc_stat();
    std::printf("\n");
  }
  return 0;
}
