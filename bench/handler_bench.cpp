// Cost of handling one captured frame, and of the keyed checksum alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp-pcap.h"
#include "lib.h"
#include "report.h"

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

// An agent record as main sets it up, its reports going to a socket of this
// process that nobody reads but the benchmark, now and then.
struct bench_agent {
  agent_config ac{};
  std::unique_ptr<report_batch> reports = std::make_unique<report_batch>();
  int rx = socket(AF_INET, SOCK_DGRAM, 0);

  bench_agent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t alen = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
    ac.password = "benchmark-password";
    ac.link_type_idx = dlt_ethernet;
    ac.servaddr = a;
    ac.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    report_batch_init(*reports, ac.sockfd, ac.servaddr, ac.password);
    ac.reports = reports.get();
    ac.sendbuffer = reports->ring[0].data();
  }
  ~bench_agent() {
    close(rx);
    close(ac.sockfd);
  }
  void drain() {
    char sink[2048];
    while (recv(rx, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
};

// An Ethernet DHCPv6 Solicit as dhclient -6 sends it: DUID-LLT, elapsed
// time, an IA_NA and its Option Request Option.
std::vector<uint8_t> solicit() {
  const uint8_t msg[] = {1, 0x0A, 0x0B, 0x0C,
                         0, 1, 0, 14, 0, 1, 0, 1, 0x2B, 0x1C, 0x3D, 0x4E, 2, 0, 0x5E, 0x10, 0xA0, 1,
                         0, 8, 0, 2, 0, 0,
                         0, 3, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 6, 0, 8, 0, 23, 0, 24, 0, 39, 0, 31};
  std::vector<uint8_t> f = {0x33, 0x33, 0, 1, 0, 2, 2, 0, 0x5E, 0x10, 0xA0, 1, 0x86, 0xDD,
                            0x60, 0, 0, 0, 0, 8 + sizeof msg, 17, 1};
  f.resize(f.size() + 32, 0);  // link-local source, multicast destination
  f[22] = 0xFE;
  f[23] = 0x80;
  f[38] = 0xFF;
  f[39] = 0x02;
  f[53] = 2;
  const uint8_t udp[] = {0x02, 0x22, 0x02, 0x23, 0, 8 + sizeof msg, 0, 0};
  f.insert(f.end(), udp, udp + sizeof udp);
  f.insert(f.end(), msg, msg + sizeof msg);
  return f;
}

// The per-frame handler. With send 1 it sends its share of the batched
// send: a full batch goes out with one sendmmsg, as in a storm. With 0 it
// does everything but the send: locating the message, walking its options,
// building the report and its keyed checksum; the batch is emptied unsent.
// v6 1 runs it as -6 does (the DHCPv4 frame first looked for as before), v6
// 2 with -6 on a DHCPv6 Solicit.
void BM_HandleFrame(benchmark::State& state) {
  const bool send = state.range(0) != 0;
  const auto frame = state.range(1) == 2 ? solicit() : discover();
  bench_agent b;
  b.ac.dhcpv6 = state.range(1) != 0 ? 1 : 0;
  pcap_pkthdr hdr{};
  hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
  for (auto _ : state) {
    ds_pcap_callback(reinterpret_cast<u_char*>(&b.ac), &hdr, frame.data());
    if (!send)
      b.reports->queued = 0;
    else if ((b.ac.frame_count % report_batch_slots) == 0)
      b.drain();
  }
  // Every frame must have been forwarded, or the figure measures a drop.
  if (b.reports->sent + b.reports->unsent + b.reports->queued == 0 && send)
    state.SkipWithError("no report was made");
  if (state.range(1) == 2 && b.ac.v6_forwarded != b.ac.frame_count)
    state.SkipWithError("the Solicit was not forwarded");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleFrame)
    ->ArgNames({"send", "v6"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({0, 2});

// Locating the message and walking its options alone.
void BM_LocateAndWalk(benchmark::State& state) {
  const auto frame = discover();
  for (auto _ : state) {
    const auto msg = find_bootp(frame, dlt[dlt_ethernet]);
    benchmark::DoNotOptimize(walk_options(*msg));
  }
}
BENCHMARK(BM_LocateAndWalk);

constexpr const char* bench_password = "benchmark-password";

// The keyed checksum one table step a byte, as it was computed before.
void BM_Crc32pTableLoop(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  const size_t keylen = std::strlen(bench_password);
  for (auto _ : state) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < data.size(); ++i) {
      const auto k = static_cast<uint8_t>(data[i] ^ static_cast<uint8_t>(bench_password[i % keylen]));
      crc = crctable[(crc ^ k) & 0xFF] ^ (crc >> 8);
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32pTableLoop)->Arg(350)->Arg(988);

// crc32p as the receiver calls it, with the same password each time: fast
// CRC of the data and the key stream's register from the table it keeps for
// the last password.
void BM_Crc32p(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32p(data.data(), bench_password, static_cast<uint32_t>(data.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32p)->Arg(350)->Arg(988);

// The agent's keyed checksum: fast CRC of the data and the key stream's
// register from the table made at start.
void BM_ReportChecksum(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  report_key key;
  report_key_init(key, bench_password);
  for (auto _ : state) benchmark::DoNotOptimize(report_checksum(key, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReportChecksum)->Arg(350)->Arg(988);

}  // namespace

BENCHMARK_MAIN();
