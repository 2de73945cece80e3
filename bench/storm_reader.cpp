// The report end of the storm benchmark: binds a UDP address, counts the
// report datagrams an agent sends there during a storm, and checks a sample of
// them with the receiver's own check. It reads in batches with recvmmsg and
// asks for a very large receive buffer, so that it keeps up with the agent and
// the count it prints is what the agent sent, not what a slow reader took.
//
//   storm_reader -l <host>:<port> -p <password> [-t <idle seconds>]
//
// Stops on SIGINT or SIGTERM, or when nothing has arrived for the idle time
// (default 30 s), and then prints one line:
//   storm_reader: received N datagrams, sampled S, verified V
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lib.h"
#include "options.h"
#include "report.h"

namespace {

constexpr const char* program = "storm_reader";
// Datagrams taken per recvmmsg call.
constexpr unsigned batch = 256;
// Room for the largest report (1016 bytes of frame plus the header) and more.
constexpr size_t slot_size = 2048;
// Every sample_every-th datagram is kept, up to max_samples of them: spread
// over the whole storm, and cheap enough to check at the end.
constexpr uint64_t sample_every = 997;
constexpr size_t max_samples = 500;
// Asked for with SO_RCVBUFFORCE, which root may set beyond net.core.rmem_max.
constexpr int receive_buffer = 256 << 20;

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::exit(255);
}

}  // namespace

int main(int argc, char** argv) {
  const char* listen = nullptr;
  std::string password;
  bool have_password = false;
  int idle_seconds = 30;

  int c;
  while ((c = getopt(argc, argv, "l:p:t:")) != -1) {
    switch (c) {
      case 'l':
        listen = optarg;
        break;
      case 'p':
        password = optarg;
        have_password = true;
        break;
      case 't': {
        const auto t = parse_positive(optarg);
        if (!t) refuse("-t wants a whole number of seconds");
        idle_seconds = *t;
        break;
      }
      default:
        refuse("usage: storm_reader -l <host>:<port> -p <password> [-t <idle seconds>]");
    }
  }
  if (listen == nullptr || !have_password)
    refuse("usage: storm_reader -l <host>:<port> -p <password> [-t <idle seconds>]");
  const auto address = parse_address(listen, 20001);
  if (!address) refuse(std::string("invalid address '") + listen + "'");

  // Without SA_RESTART a signal ends the blocking receive at once.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) refuse(std::string("socket: ") + std::strerror(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
    refuse(std::string("SO_RCVBUFFORCE (needs root): ") + std::strerror(errno));
  // The receive wakes up this often, so the idle time is noticed.
  const timeval tick{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    refuse(std::string("cannot bind ") + listen + ": " + std::strerror(errno));
  std::printf("%s: listening on %s\n", program, listen);
  std::fflush(stdout);

  std::vector<uint8_t> buffers(batch * slot_size);
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  std::vector<std::vector<uint8_t>> samples;
  samples.reserve(max_samples);
  uint64_t received = 0;
  auto last = std::chrono::steady_clock::now();

  while (stop_signal == 0) {
    for (unsigned i = 0; i < batch; ++i) {
      iov[i] = {buffers.data() + i * slot_size, slot_size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        refuse(std::string("recvmmsg: ") + std::strerror(errno));
      if (std::chrono::steady_clock::now() - last > std::chrono::seconds(idle_seconds)) break;
      continue;
    }
    last = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (received % sample_every == 0 && samples.size() < max_samples) {
        const uint8_t* p = buffers.data() + static_cast<size_t>(i) * slot_size;
        samples.emplace_back(p, p + msgs[i].msg_len);
      }
      ++received;
    }
  }

  size_t verified = 0;
  for (const auto& s : samples)
    if (check_report(std::span<const uint8_t>(s), password.c_str()) == report_status::ok)
      ++verified;
  std::printf("%s: received %llu datagrams, sampled %zu, verified %zu\n", program,
              static_cast<unsigned long long>(received), samples.size(), verified);
  close(fd);
  return 0;
}
