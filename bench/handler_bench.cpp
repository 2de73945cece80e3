// Cost of handling one captured frame, and of the keyed checksum alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp-pcap.h"
#include "lib.h"

namespace {

// An Ethernet DHCPDISCOVER of 342 bytes with a typical option list.
std::vector<uint8_t> discover() {
  std::vector<uint8_t> f(42 + 240, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  const uint16_t ip_len = 328;
  f[16] = ip_len >> 8;
  f[17] = ip_len & 0xFF;
  f[23] = 17;
  f[42] = 1;
  f[42 + 236] = 99;
  f[42 + 237] = 130;
  f[42 + 238] = 83;
  f[42 + 239] = 99;
  const uint8_t opts[] = {53, 1, 1, 61, 7, 1, 2, 0, 0x5E, 1, 2, 3, 12, 4, 'h', 'o', 's', 't',
                          55, 13, 1, 2, 3, 6, 12, 15, 26, 28, 42, 119, 121, 252, 255, 255};
  f.resize(342, 0);
  std::memcpy(f.data() + 42 + 240, opts, sizeof opts);
  return f;
}

void BM_HandleFrame(benchmark::State& state) {
  const auto frame = discover();
  static uint8_t buffer[sendbuffer_size];
  agent_config ac{};
  ac.password = "benchmark-password";
  ac.sendbuffer = buffer;
  ac.link_type_idx = 1;
  // The reports go to a socket of this process that nobody reads; it is
  // drained now and then so that sends keep being accepted.
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t alen = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
  ac.servaddr = a;
  ac.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
  pcap_pkthdr hdr{};
  hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
  char sink[2048];
  for (auto _ : state) {
    ds_pcap_callback(reinterpret_cast<u_char*>(&ac), &hdr, frame.data());
    if ((ac.frame_count & 63) == 0)
      while (recv(rx, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
  }
  state.SetItemsProcessed(state.iterations());
  close(rx);
  close(ac.sockfd);
}
BENCHMARK(BM_HandleFrame);

// The frame without the send: locating the message and walking its options.
void BM_LocateAndWalk(benchmark::State& state) {
  const auto frame = discover();
  for (auto _ : state) {
    const auto msg = find_bootp(frame, 1);
    benchmark::DoNotOptimize(walk_options(*msg));
  }
}
BENCHMARK(BM_LocateAndWalk);

void BM_Crc32p(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32p(data.data(), "benchmark-password",
                                    static_cast<uint32_t>(data.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32p)->Arg(350)->Arg(988);

}  // namespace

BENCHMARK_MAIN();
