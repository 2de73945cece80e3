/*
 * Opens a live libpcap capture on the DHCP ports and turns its frames into queued reports and, in
 * verbose mode, printed fingerprints. pcap_start comes first, because it fills in the handle,
 * descriptor and link-type row that the later steps read from the shared agent_config. On each
 * pass pcap_callback lets libpcap hand the waiting frames to ds_pcap_callback, then flushes the
 * batch those calls filled. pcap_start does not set up ac->reports, which must exist before the
 * first pass.
 */
#include "dhcp-pcap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "lib.h"
#include "report.h"

// The port primitive matches source or destination, so requests and replies both pass. It takes
// TCP too; find_bootp drops what is not UDP.
const char* const rule = "port bootpc or bootps";

namespace {

// Below the 1016 bytes (1024 - 8) that fit behind a report header, so live frames are cut here and
// not by the clamp in ds_pcap_callback.
constexpr int snaplen = 980;
constexpr int read_timeout_ms = 10;
constexpr int create_retry_s = 10;

}  // namespace

split_time round_millis(timeval tv) {
  // By default lrint rounds halves to even: 2500 us gives 2 ms, while 999500 us gives 1000 and
  // needs the carry below.
  split_time t{tv.tv_sec, static_cast<int>(std::lrint(static_cast<double>(tv.tv_usec) / 1000.0))};
  if (t.millisec > 999) {
    t.millisec -= 1000;
    t.sec += 1;
  }
  return t;
}

int32_t pcap_start(agent_config* ac, const char* interface) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  ac->frame_count = 0;
  ac->pcap_errmsg[0] = '\0';
  auto fail = [ac](const char* fmt, const char* a, int b = 0) {
    std::snprintf(ac->pcap_errmsg, sizeof ac->pcap_errmsg, fmt, a, b);
    return -1;
  };

  while ((ac->pcap = pcap_create(interface, errbuf)) == nullptr) {
    debug("PCAP: failed to create pcap interface [%s]: %s\n", interface, errbuf);
    sleep(create_retry_s);
  }
  debug("PCAP: interface: '%s'\n", interface);

  // libpcap accepts these settings only before pcap_activate.
  pcap_set_snaplen(ac->pcap, snaplen);
  pcap_set_promisc(ac->pcap, 1);
  pcap_set_immediate_mode(ac->pcap, 0);
  pcap_set_timeout(ac->pcap, read_timeout_ms);

  const int rc = pcap_activate(ac->pcap);
  if (rc == PCAP_WARNING) {
    debug("PCAP: warning: '%s'\n", pcap_geterr(ac->pcap));
  } else if (rc == PCAP_ERROR_NO_SUCH_DEVICE) {
    debug("PCAP: monitoring interface does not exist\n");
    return fail("no such interface (%s)", pcap_geterr(ac->pcap));
  } else if (rc != 0) {
    debug("PCAP: error: '%s' (%d)\n", pcap_geterr(ac->pcap), rc);
    return fail("%s (%d)", pcap_geterr(ac->pcap), rc);
  }

  const int linktype = pcap_datalink(ac->pcap);
  if (linktype == -1) return fail("%s", pcap_geterr(ac->pcap));
  // An unknown link type stops at the last row, whose offset of -1 makes find_bootp give nothing:
  // frames are counted but never reported.
  uint8_t idx = 0;
  while (dlt[idx].linktype != linktype && dlt[idx].linktype != -1) ++idx;
  ac->pcap_offset = dlt[idx].offset_nl;
  ac->link_type_idx = idx;
  debug("PCAP: type %s: %s\n", interface, dlt[idx].descr);

  if (rule != nullptr) {
    if (pcap_compile(ac->pcap, &ac->pf, rule, 1, 0) == -1) {
      debug("PCAP: failed to compile pcap: %s\n", pcap_geterr(ac->pcap));
      return fail("cannot compile the filter: %s", pcap_geterr(ac->pcap));
    }
    if (pcap_setfilter(ac->pcap, &ac->pf) == -1) {
      debug("PCAP: failed to setfilter pcap: %s\n", pcap_geterr(ac->pcap));
      pcap_freecode(&ac->pf);
      return fail("cannot install the filter: %s", pcap_geterr(ac->pcap));
    }
    // pcap_setfilter keeps its own copy of the program, so it can be freed at once.
    pcap_freecode(&ac->pf);
  } else {
    debug("PCAP: no rule for pcap, capturing all\n");
  }

  ac->pcapfd = pcap_get_selectable_fd(ac->pcap);
  if (ac->pcapfd == -1) {
    debug("PCAP: no selectable pcap, fd\n");
    return fail("%s", "the capture has no selectable descriptor");
  }

  // Without this, pcap_dispatch could wait for frames and hold up the caller's loop.
  pcap_setnonblock(ac->pcap, 1, errbuf);
  std::memset(errbuf, 0, sizeof errbuf);
  debug("PCAP: nonblock mode: %d (%s)\n", pcap_getnonblock(ac->pcap, errbuf), errbuf);
  debug("PCAP3: packet processing initialized, fd=%d\n", ac->pcapfd);
  return 0;
}

void pcap_callback(int32_t, int16_t, void* arg) {
  auto* ac = static_cast<agent_config*>(arg);
  if (pcap_dispatch(ac->pcap, -1, ds_pcap_callback, reinterpret_cast<u_char*>(ac)) == -1)
    debug("PCAP: dispatch error: %s\n", pcap_geterr(ac->pcap));
  // What this pass queued leaves now, so a report waits at most one pass.
  report_flush(*ac->reports);
}

void update_drops(agent_config* ac) {
  pcap_stat st{};
  if (ac->pcap == nullptr || pcap_stats(ac->pcap, &st) != 0) return;
  // libpcap's counts are running totals, so they replace the old value. Widening before the sum
  // keeps it from wrapping at 32 bits.
  ac->frames_dropped = uint64_t{st.ps_drop} + uint64_t{st.ps_ifdrop};
}

std::string stat_text(uint64_t frames, uint64_t dropped, uint64_t unsent) {
  std::string s = "processed " + std::to_string(frames) + " frames";
  if (dropped != 0) s += ", " + std::to_string(dropped) + " dropped by the kernel";
  if (unsent != 0) s += ", " + std::to_string(unsent) + " reports not sent";
  return s;
}

namespace {

void print_fingerprint_line(std::optional<std::span<const uint8_t>> msg, const std::string& fp) {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Rounding comes before localtime_r so that a carried second also reaches the printed date.
  const split_time t = round_millis(now);
  tm local{};
  localtime_r(&t.sec, &local);
  char date[26];
  std::strftime(date, sizeof date, "%d-%m-%Y %H:%M:%S", &local);

  // A frame without a BOOTP message shows zero addresses.
  const bootp_addresses a = addresses_of(msg);
  const auto& source = a.chaddr;
  const auto& relay = a.relay;
  debug("%s.%03d: source address: %02X:%02X:%02X:%02X:%02X:%02X, relay address: %d.%d.%d.%d\n",
        date, t.millisec, source[0], source[1], source[2], source[3], source[4], source[5],
        relay[0], relay[1], relay[2], relay[3]);
  std::printf(
      "%s.%03d: source address: %02X:%02X:%02X:%02X:%02X:%02X, relay address: %d.%d.%d.%d, "
      "raw: %s\n",
      date, t.millisec, source[0], source[1], source[2], source[3], source[4], source[5],
      relay[0], relay[1], relay[2], relay[3], fp.c_str());
}

}  // namespace

void ds_pcap_callback(u_char* args, const pcap_pkthdr* hdr, const u_char* packet) {
  auto* ac = reinterpret_cast<agent_config*>(args);
  ++ac->frame_count;

  // The frame as far as it fits into a send buffer behind the header.
  const auto pktlen = std::min<size_t>(hdr->caplen, sendbuffer_size - report_header_size);
  const std::span<const uint8_t> frame(packet, pktlen);

  const auto msg = find_bootp(frame, dlt[ac->link_type_idx]);
  const option_walk w = msg ? walk_options(*msg) : option_walk{};
  if (ac->is_verbose) print_fingerprint_line(msg, fingerprint_text(w.prl));
  // An END after an empty request list replaces opt, so such a message is not reported.
  if (w.opt == opt_prl) report_queue(*ac->reports, frame);
}

char* replace_char(char* str, char find, char replace) {
  // Replacing the terminator would send the search past the string, and replacing a character by
  // itself would never end.
  if (find == '\0' || find == replace) return str;
  for (char* p = std::strchr(str, find); p != nullptr; p = std::strchr(p, find)) *p = replace;
  return str;
}
