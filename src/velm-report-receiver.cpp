// The report receiver: binds a UDP address, checks every report datagram that
// arrives there as a VELM server would, and prints one line for each.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <poll.h>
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

#include "options.h"
#include "report-view.h"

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

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

[[noreturn]] void usage(const char* name, int status) {
  std::FILE* out = status == 0 ? stdout : stderr;
  std::fprintf(out,
               "Receives VELM report datagrams, checks them and prints one line for each.\n"
               "Usage: %s [-l <host>:<port>] [-p <password> | -P <file>] [-j] [-n <count>] [-t <seconds>]\n"
               "\t-h print this help message\n"
               "\t-l <host>:<port> address to listen on (default %s)\n"
               "\t-p <password> communication password of the agents\n"
               "\t-P <file> read the password from the first line of a file\n"
               "\t-j print JSON Lines, one object per report\n"
               "\t-n <count> stop after this many datagrams\n"
               "\t-t <seconds> stop after this many seconds\n",
               name, default_listen);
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

// Writes all of text on standard output. A reader that went away ends the
// receiver as it did when lines went through stdio (SIGPIPE); any other
// failure ends it with one line.
void write_out(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) refuse("cannot write the lines: %s", std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const receiver_options options = parse_receiver_options(argc, argv);
  if (options.help) usage(argv[0], 0);
  if (!options.refusal.empty()) refuse("%s", options.refusal.c_str());
  const char* listen = options.listen ? options.listen->c_str() : default_listen;
  const std::string password = options.password.value_or(VELM_DEFAULT_PASSWORD);
  const bool json = options.json;
  const std::optional<int32_t> count = options.count;
  const std::optional<int32_t> seconds = options.seconds;

  const auto addr = parse_address(listen, default_port);
  if (!addr)
    refuse("invalid listen address '%s': expected an IPv4 address and a port from 1 to 65535",
           listen);
  std::string where;
  set_address_text(where, *addr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) refuse("cannot make a UDP socket: %s", std::strerror(errno));
  // Receivers started on one address share it: the kernel hands each of
  // them the datagrams of some senders (by address and port).
  const int share = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &share, sizeof share);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    refuse("cannot listen on %s: %s", where.c_str(), std::strerror(errno));
  const int buffer = enlarge_receive_buffer(fd);
  // Every datagram read then carries the socket's count of datagrams the
  // kernel dropped for want of room.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);

  // SIGINT and SIGTERM end the run like -n and -t do. They are blocked except
  // inside ppoll, so one that arrives between two waits is not lost.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, &stops, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::fprintf(stderr, "%s: listening on %s, receive buffer %d bytes\n", program, where.c_str(),
               buffer);

  using clock = std::chrono::steady_clock;
  const auto deadline =
      seconds ? std::optional(clock::now() + std::chrono::seconds(*seconds)) : std::nullopt;
  // Buffers for one batch, touched only as far as datagrams fill them.
  const std::unique_ptr<uint8_t[]> bufs(new uint8_t[batch * max_datagram]);
  std::array<iovec, batch> iov{};
  std::array<sockaddr_in, batch> from{};
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint32_t))>, batch> control{};
  std::array<mmsghdr, batch> msgs{};
  int64_t good = 0;
  int64_t rejected = 0;
  uint32_t drops_seen = 0;
  // The lines of a batch are made in one buffer and written with one call
  // when the batch is done; the buffer and the view keep their room.
  std::string lines;
  report_view r{{}, 0, report_status::ok, std::nullopt, {}};

  // The last batch filled every buffer: the socket may hold more, so the
  // lines wait for the next batch, and the wait for it does not block.
  bool more = false;
  while (stop_signal == 0 && (!count || good + rejected < *count)) {
    timespec wait{};
    timespec* waitp = nullptr;
    if (deadline) {
      const auto left = *deadline - clock::now();
      if (left <= clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      waitp = &wait;
    }
    if (more) {
      wait = timespec{};
      waitp = &wait;
    } else if (!lines.empty()) {
      // Nothing more to read: out with the lines before waiting.
      write_out(lines);
      lines.clear();
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, waitp, &wait_mask);
    if (ready < 0 && errno != EINTR) refuse("cannot wait for datagrams: %s", std::strerror(errno));
    more = false;
    if (ready <= 0) continue;

    // No more than -n still allows, so the count stops at its datagram.
    const unsigned want =
        count ? static_cast<unsigned>(std::min<int64_t>(batch, *count - good - rejected)) : batch;
    for (unsigned i = 0; i < want; ++i) {
      iov[i] = iovec{bufs.get() + i * max_datagram, max_datagram};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    const int n = recvmmsg(fd, msgs.data(), want, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;  // nothing after all, or an error report of the socket
    // The wall clock, not the steady one: the time is for people and logs.
    timespec arrived{};
    clock_gettime(CLOCK_REALTIME, &arrived);

    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t drops = 0;
          std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
          drops_seen = std::max(drops_seen, drops);
        }
      }
      const std::span<const uint8_t> datagram(static_cast<const uint8_t*>(iov[i].iov_base),
                                              msgs[i].msg_len);
      set_address_text(r.sender, from[i]);
      r.length = datagram.size();
      r.status = check_report(datagram, password.c_str());
      r.arrived = arrived;
      r.frame.reset();
      if (r.status == report_status::ok) {
        ++good;
        r.frame = summarize_frame(datagram.subspan(report_header_size));
      } else {
        ++rejected;
      }
      if (json)
        append_json_line(lines, r);
      else
        append_text_line(lines, r);
      lines += '\n';
    }
    more = static_cast<unsigned>(n) == want;
    if (lines.size() >= flush_at) {
      write_out(lines);
      lines.clear();
    }
  }
  write_out(lines);

  // The agent's wording, and only once something was lost.
  const uint64_t dropped = kernel_drops(fd, drops_seen);
  const std::string lost =
      dropped != 0 ? ", " + std::to_string(dropped) + " dropped by the kernel" : "";
  std::fprintf(stderr, "%s: %lld good, %lld rejected%s\n", program, static_cast<long long>(good),
               static_cast<long long>(rejected), lost.c_str());
  return 0;
}
