#include "dhcp-pcap.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "lib.h"
#include "report.h"
#include "servers.h"

// The ports are numbers (bootpc 68, bootps 67) so that compiling the filter
// needs no service-name lookup. The services file names them for UDP only, so
// "udp" keeps TCP and SCTP segments to those ports out, as the names did.
const char* const rule = "udp port 68 or udp port 67";

// On Ethernet the same test also at one and at two VLAN tags. Linux moves a
// received frame's outer tag out of the frame before the filter runs, so a
// frame that came with two tags (802.1ad outside, 802.1Q inside) still has
// one in place. libpcap's "vlan" moves the offsets of every test written
// after it by one tag, across "or" too: the first "vlan" below tests the tag
// the kernel took out (or, in a saved capture, the first tag in the frame)
// and the second then tests the tag still in the frame. No frame whose port
// test fails at every depth gets through.
const char* const rule_ethernet =
    "udp port 68 or udp port 67 or (vlan and (udp port 68 or udp port 67)) or "
    "(vlan and (udp port 68 or udp port 67))";

// With -6, DHCPv6 too: UDP to the server port (547: clients and relays to
// servers and relays) and to the client port (546) over IPv6. libpcap's
// "ip6 and udp" admits UDP right behind the fixed IPv6 header; a packet with
// extension headers in front of UDP is not admitted. A port range is one test
// on the port: cheaper than two, and the IPv4 path is as before.
const char* const rule6 = "udp port 68 or udp port 67 or (ip6 and udp dst portrange 546-547)";
const char* const rule6_ethernet =
    "udp port 68 or udp port 67 or (ip6 and udp dst portrange 546-547) or "
    "(vlan and (udp port 68 or udp port 67 or (ip6 and udp dst portrange 546-547))) or "
    "(vlan and (udp port 68 or udp port 67 or (ip6 and udp dst portrange 546-547)))";

namespace {

// UDP to or from 67 or 68 in IPv4 (first fragment) or IPv6 whose EtherType
// is at link offset type and whose header begins at net, both filter
// expressions: what "udp port 68 or udp port 67" tests, for a place libpcap
// cannot find by itself. BPF's arithmetic is unsigned, so a port less 67 is
// below 2 for 67 and 68 only: one test a port keeps the program short. With
// dhcpv6, IPv6 with UDP to 546 or 547 as rule6 admits it, too.
std::string udp_dhcp_at(const std::string& type, const std::string& net, bool dhcpv6 = false) {
  const std::string udp4 = net + " + ((link[" + net + "] & 0xf) << 2)";
  const std::string udp6 = net + " + 40";
  const auto either = [](const std::string& udp) {
    return "link[" + udp + ":2] - 67 < 2 or link[" + udp + " + 2:2] - 67 < 2";
  };
  const std::string v6_ports =
      dhcpv6 ? either(udp6) + " or link[" + udp6 + " + 2:2] - 546 < 2" : either(udp6);
  return "((link[" + type + ":2] = 0x800 and link[" + net + "] & 0xf0 = 0x40 and link[" + net +
         " + 9] = 17 and link[" + net + " + 6:2] & 0x1fff = 0 and (" + either(udp4) +
         ")) or (link[" + type + ":2] = 0x86dd and link[" + net + " + 6] = 17 and (" +
         v6_ports + ")))";
}

// A VLAN tag's type at link offset at, as libpcap's "vlan" takes it.
std::string tag_at(const std::string& at) {
  return "(link[" + at + ":2] = 0x8100 or link[" + at + ":2] = 0x88a8 or link[" + at +
         ":2] = 0x9100)";
}

}  // namespace

std::string capture_rule(int32_t linktype, bool saved, bool dhcpv6) {
  const char* const plain = dhcpv6 ? rule6 : rule;
  switch (linktype) {
    case DLT_EN10MB:
      return dhcpv6 ? rule6_ethernet : rule_ethernet;
    case DLT_IEEE802_11:
    case DLT_IEEE802_11_RADIO: {
      // libpcap's "udp" takes the 802.11 header as 24 bytes, 26 with QoS,
      // and misses IP behind an HT Control field or a fourth address, so the
      // whole test is written by offsets. Its "link" is the 802.11 header,
      // behind radiotap's own length. Protocol version 0, type data; the
      // header's length from frame control as find_bootp takes it, then
      // LLC/SNAP.
      const std::string header =
          "(24 + ((link[0] & 0x80) >> 6) + ((link[0] & link[1] & 0x80) >> 5) + "
          "(((link[1] & 3) + 1) >> 2) * 6)";
      return "link[0] & 0xf = 0x8 and link[" + header + ":4] = 0xaaaa0300 and link[" + header +
             " + 4:2] = 0 and " + udp_dhcp_at(header + " + 6", header + " + 8", dhcpv6);
    }
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2: {
      // libpcap has no "vlan" for cooked captures. Live, the kernel has
      // taken the tag out of the frame before the filter runs; a saved
      // capture keeps it behind the cooked header, whose protocol field
      // then names it.
      if (!saved) return plain;
      const bool v1 = linktype == DLT_LINUX_SLL;
      const int type = v1 ? 14 : 0;
      const int header = v1 ? 16 : 20;
      const auto at = [](int n) { return std::to_string(n); };
      return std::string(plain) + " or (" + tag_at(at(type)) + " and " +
             udp_dhcp_at(at(header + 2), at(header + 4), dhcpv6) + ") or (" + tag_at(at(type)) +
             " and " + tag_at(at(header + 2)) + " and " +
             udp_dhcp_at(at(header + 6), at(header + 8), dhcpv6) + ")";
    }
    case DLT_NULL:
    case DLT_LOOP: {
      if (!dhcpv6) return rule;
      // libpcap's "ip6" takes the loopback header's family as the host's own
      // AF_INET6 (10 on Linux). Captures with these link types come from the
      // BSDs, which number it 24, 28 or 30: the IPv6 test is written by
      // offsets, the family in network byte order (OpenBSD's loop) or, for
      // the BSD null header, in either.
      std::string family;
      for (const int af : {24, 28, 30}) {
        family += (family.empty() ? "" : " or ") + std::string("link[0:4] = ") + std::to_string(af);
        if (linktype == DLT_NULL) family += " or link[0:4] = " + std::to_string(af << 24);
      }
      return std::string(rule) + " or ((" + family +
             ") and link[4] & 0xf0 = 0x60 and link[10] = 17 and link[46:2] - 546 < 2)";
    }
    default:
      return plain;
  }
}

namespace {

constexpr int snaplen = 980;
constexpr int read_timeout_ms = 10;
constexpr int create_retry_s = 10;
// The kernel's capture ring: 16 blocks of 256 KiB, about 10,000 frames of a
// DHCP storm, or 15 ms at 700,000 frames a second, while the agent waits for
// a core. libpcap's default is half of it.
constexpr int capture_buffer = 4 * 1024 * 1024;
// Frames a pass over a saved capture takes, so the console is heard between
// passes.
constexpr int file_pass_frames = 256;
// libpcap's only word that the capture's interface no longer exists.
constexpr const char* interface_gone = "The interface disappeared";

}  // namespace

split_time round_millis(timeval tv) {
  // A saved capture's stamp can hold microseconds outside 0..999999; whole
  // seconds among them count as seconds. Its seconds can be any 64-bit
  // number: a sum past the ends of time_t stays at that end, a time no
  // calendar prints.
  constexpr suseconds_t second = 1000000;
  const auto add = [](time_t a, time_t b) {
    time_t r;
    if (__builtin_add_overflow(a, b, &r))
      r = b < 0 ? std::numeric_limits<time_t>::min() : std::numeric_limits<time_t>::max();
    return r;
  };
  time_t sec = add(tv.tv_sec, static_cast<time_t>(tv.tv_usec / second));
  suseconds_t usec = tv.tv_usec % second;
  if (usec < 0) {
    usec += second;
    sec = add(sec, -1);
  }
  split_time t{sec, static_cast<int>(std::lrint(static_cast<double>(usec) / 1000.0))};
  if (t.millisec > 999) {
    t.millisec -= 1000;
    t.sec = add(t.sec, 1);
  }
  return t;
}

std::string time_text(timeval tv) {
  const split_time t = round_millis(tv);
  tm local{};
  // localtime_r fails for a year an int cannot hold; years of more or fewer
  // than four digits would change the line's shape.
  if (localtime_r(&t.sec, &local) == nullptr || local.tm_year < -1900 ||
      local.tm_year > 9999 - 1900)
    return unprintable_time;
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d.%03d", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, t.millisec);
  return text;
}

namespace {

[[gnu::format(printf, 2, 3)]] int32_t fail(agent_config* ac, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(ac->pcap_errmsg, sizeof ac->pcap_errmsg, fmt, ap);
  va_end(ap);
  return -1;
}

// What live and saved captures share once the handle is open: the link-type
// row and the filter.
int32_t link_and_filter(agent_config* ac, const char* source) {
  const int linktype = pcap_datalink(ac->pcap);
  if (linktype == -1) return fail(ac, "%s", pcap_geterr(ac->pcap));
  const uint8_t idx = dlt_row(linktype);
  ac->pcap_offset = dlt[idx].offset_nl;
  ac->link_type_idx = idx;
  debug("PCAP: type %s: %s\n", source, dlt[idx].descr);

  const std::string expression = capture_rule(linktype, ac->is_offline != 0, ac->dhcpv6 != 0);
  if (pcap_compile(ac->pcap, &ac->pf, expression.c_str(), 1, 0) == -1) {
    debug("PCAP: failed to compile pcap: %s\n", pcap_geterr(ac->pcap));
    return fail(ac, "cannot compile the filter: %s", pcap_geterr(ac->pcap));
  }
  if (pcap_setfilter(ac->pcap, &ac->pf) == -1) {
    debug("PCAP: failed to setfilter pcap: %s\n", pcap_geterr(ac->pcap));
    pcap_freecode(&ac->pf);
    return fail(ac, "cannot install the filter: %s", pcap_geterr(ac->pcap));
  }
  pcap_freecode(&ac->pf);
  return 0;
}

// The record as every start leaves it before the capture is opened.
void begin_start(agent_config* ac, const char* source, uint8_t offline) {
  ac->frame_count = 0;
  ac->pcap_errmsg[0] = '\0';
  ac->source = source;
  ac->is_offline = offline;
  ac->pcapfd = -1;
}

}  // namespace

int32_t pcap_start(agent_config* ac, const char* interface) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  begin_start(ac, interface, 0);

  while ((ac->pcap = pcap_create(interface, errbuf)) == nullptr) {
    debug("PCAP: failed to create pcap interface [%s]: %s\n", interface, errbuf);
    sleep(create_retry_s);
  }
  debug("PCAP: interface: '%s'\n", interface);

  pcap_set_snaplen(ac->pcap, snaplen);
  pcap_set_promisc(ac->pcap, 1);
  pcap_set_immediate_mode(ac->pcap, 0);
  pcap_set_timeout(ac->pcap, read_timeout_ms);
  pcap_set_buffer_size(ac->pcap, capture_buffer);

  const int rc = pcap_activate(ac->pcap);
  if (rc == PCAP_WARNING) {
    debug("PCAP: warning: '%s'\n", pcap_geterr(ac->pcap));
  } else if (rc == PCAP_ERROR_NO_SUCH_DEVICE) {
    debug("PCAP: monitoring interface does not exist\n");
    return fail(ac, "no such interface (%s)", pcap_geterr(ac->pcap));
  } else if (rc == PCAP_ERROR_PERM_DENIED) {
    debug("PCAP: error: '%s' (%d)\n", pcap_geterr(ac->pcap), rc);
    return fail(ac, "the capture needs root or CAP_NET_RAW");
  } else if (rc == PCAP_ERROR_IFACE_NOT_UP) {
    debug("PCAP: error: '%s' (%d)\n", pcap_geterr(ac->pcap), rc);
    return fail(ac, "the interface is down");
  } else if (rc != 0) {
    debug("PCAP: error: '%s' (%d)\n", pcap_geterr(ac->pcap), rc);
    return fail(ac, "%s (%d)", pcap_geterr(ac->pcap), rc);
  }

  if (link_and_filter(ac, interface) != 0) return -1;

  ac->pcapfd = pcap_get_selectable_fd(ac->pcap);
  if (ac->pcapfd == -1) {
    debug("PCAP: no selectable pcap, fd\n");
    return fail(ac, "the capture has no selectable descriptor");
  }

  pcap_setnonblock(ac->pcap, 1, errbuf);
  std::memset(errbuf, 0, sizeof errbuf);
  debug("PCAP: nonblock mode: %d (%s)\n", pcap_getnonblock(ac->pcap, errbuf), errbuf);
  debug("PCAP3: packet processing initialized, fd=%d\n", ac->pcapfd);
  return 0;
}

int32_t pcap_start_file(agent_config* ac, const char* path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  begin_start(ac, path, 1);
  ac->pcap = pcap_open_offline(path, errbuf);
  if (ac->pcap == nullptr) return fail(ac, "%s", errbuf);
  return link_and_filter(ac, path);
}

namespace {

// A saved capture may hold longer frames than a live capture keeps: they are
// cut at the live snapshot length, so a file gives the lines and reports a
// live capture of the same frames gives.
void file_frame(u_char* args, const pcap_pkthdr* hdr, const u_char* packet) {
  pcap_pkthdr cut = *hdr;
  cut.caplen = std::min<bpf_u_int32>(cut.caplen, snaplen);
  ds_pcap_callback(args, &cut, packet);
}

}  // namespace

int32_t pcap_read_file_pass(agent_config* ac, uint64_t max_reports) {
  report_batch& b = *ac->reports;
  const auto made = [&b] { return b.sent + b.unsent + b.queued; };
  const uint64_t before = made();
  int32_t n = 0;
  int rc = 1;
  while (n < file_pass_frames && made() - before < max_reports) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    rc = pcap_next_ex(ac->pcap, &hdr, &data);
    if (rc != 1) break;  // the end of the file (PCAP_ERROR_BREAK) or an error
    file_frame(reinterpret_cast<u_char*>(ac), hdr, data);
    ++n;
  }
  report_flush(b);
  if (rc == PCAP_ERROR) return fail(ac, "%s", pcap_geterr(ac->pcap));
  return n;
}

namespace {
constexpr int64_t ns_per_s = 1'000'000'000;
}  // namespace

uint64_t pacing_allowance(report_pacing& p, int64_t now_ns) {
  if (p.rate == 0) return UINT64_MAX;
  if (!p.started) {
    p.started = true;
    p.start_ns = now_ns;
  }
  const int64_t elapsed = std::max<int64_t>(0, now_ns - p.start_ns);
  // Reports 0 to due - 1 may have gone by now.
  const auto due = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * p.rate / ns_per_s) + 1;
  if (due <= p.released) return 0;
  // Woken late (a busy machine), the agent makes up no more than 2 ms of
  // reports at once: the schedule moves on instead, so no burst exceeds
  // the rate by more than that.
  const uint64_t most = std::max<uint64_t>(1, p.rate / 500);
  if (due - p.released <= most) return due - p.released;
  const auto behind = (static_cast<unsigned __int128>(p.released + most - 1) * ns_per_s + p.rate - 1) / p.rate;
  p.start_ns = now_ns - static_cast<int64_t>(behind);
  return most;
}

int64_t pacing_wait(const report_pacing& p, int64_t now_ns) {
  if (p.rate == 0 || !p.started) return 0;
  // The agent wakes once a millisecond's reports are due (one at 1,000 a
  // second or less): a wake costs far more than a report, and a millisecond
  // is still evenly spread for any server. Report k goes at start + k / rate,
  // rounded up to the nanosecond.
  const uint64_t step = std::max<uint64_t>(1, p.rate / 1000);
  const auto at = static_cast<unsigned __int128>(p.released + step - 1) * ns_per_s;
  const auto offset = static_cast<int64_t>((at + p.rate - 1) / p.rate);
  return std::max<int64_t>(0, p.start_ns + offset - now_ns);
}

void pcap_callback(int32_t, int16_t, void* arg) {
  auto* ac = static_cast<agent_config*>(arg);
  const bool failed = pcap_dispatch(ac->pcap, -1, ds_pcap_callback, reinterpret_cast<u_char*>(ac)) == -1;
  // What this pass queued leaves now, so a report waits at most one pass.
  report_flush(*ac->reports);
  if (!failed) return;
  debug("PCAP: dispatch error: %s\n", pcap_geterr(ac->pcap));
  // A capture whose interface is gone never sees another frame, even when an
  // interface of the same name comes back: end, so a service manager can
  // start the agent afresh. An interface that is merely down recovers by
  // itself, and libpcap does not report it here.
  if (std::strcmp(pcap_geterr(ac->pcap), interface_gone) == 0) {
    std::fprintf(stderr, "velm-dhcp-profiler-agent: the interface '%s' is gone\n", ac->source);
    std::exit(255);
  }
}

void update_drops(agent_config* ac) {
  pcap_stat st{};
  if (ac->pcap == nullptr || pcap_stats(ac->pcap, &st) != 0) return;
  ac->frames_dropped = uint64_t{st.ps_drop} + uint64_t{st.ps_ifdrop};
}

std::string stat_text(uint64_t frames, uint64_t dropped, uint64_t unsent, uint64_t refused) {
  std::string s = "processed " + std::to_string(frames) + " frames";
  if (dropped != 0) s += ", " + std::to_string(dropped) + " dropped by the kernel";
  if (unsent != 0) s += ", " + std::to_string(unsent) + " reports not sent";
  if (refused != 0) s += ", " + std::to_string(refused) + " reports refused";
  return s;
}

std::string dhcpv6_stat_text(uint64_t server, uint64_t too_deep) {
  std::string s;
  if (server != 0) s += ", " + std::to_string(server) + " DHCPv6 server messages";
  if (too_deep != 0) s += ", " + std::to_string(too_deep) + " DHCPv6 relay chains too deep";
  return s;
}

namespace {

// A line's time is the time of printing, or for a saved capture the time the
// frame was captured.
std::string line_time(const timeval* captured) {
  timeval now{};
  if (captured != nullptr)
    now = *captured;
  else
    gettimeofday(&now, nullptr);
  return time_text(now);
}

void print_fingerprint_line(const timeval* captured, std::optional<std::span<const uint8_t>> msg,
                            const std::string& fp) {
  const std::string when = line_time(captured);

  // A frame without a BOOTP message shows zero addresses.
  const bootp_addresses a = addresses_of(msg);
  const auto& source = a.chaddr;
  const auto& relay = a.relay;
  debug("%s: source address: %02X:%02X:%02X:%02X:%02X:%02X, relay address: %d.%d.%d.%d\n",
        when.c_str(), source[0], source[1], source[2], source[3], source[4], source[5],
        relay[0], relay[1], relay[2], relay[3]);
  std::printf(
      "%s: source address: %02X:%02X:%02X:%02X:%02X:%02X, relay address: %d.%d.%d.%d, "
      "raw: %s\n",
      when.c_str(), source[0], source[1], source[2], source[3], source[4], source[5],
      relay[0], relay[1], relay[2], relay[3], fp.c_str());
}

// A server's answer: noted in the table of servers and said as the table
// says. Only frames that are answers come here, so the clients' frames pay
// nothing for it. The time of a saved capture is the frame's own.
void note_server(agent_config* ac, const pcap_pkthdr* hdr, std::span<const uint8_t> frame,
                 const std::optional<server_answer>& a) {
  if (!a) return;
  const DLT& row = dlt[ac->link_type_idx];
  int64_t now_ns;
  if (ac->is_offline) {
    // A saved capture can hold any 64-bit time: before the epoch counts as
    // the epoch, and past about the year 2096 as that year, so the
    // nanoseconds (and the table's differences of them) never overflow.
    constexpr time_t latest = 4'000'000'000;
    const time_t sec = std::clamp<time_t>(hdr->ts.tv_sec, 0, latest);
    const auto usec = std::clamp<int64_t>(hdr->ts.tv_usec, 0, 999'999);
    now_ns = int64_t{sec} * 1'000'000'000 + usec * 1000;
  } else {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    now_ns = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  }
  const server_lines lines = note_server_answer(*ac->servers, *a, vlan_ids(frame, row), now_ns);
  if (!lines.out.empty() && !ac->servers_quiet) std::printf("%s\n", lines.out.c_str());
  if (!lines.err.empty()) std::fprintf(stderr, "%s\n", lines.err.c_str());
}

// A DHCPv6 message (with -6): a client message with its request option is
// forwarded and gets its line, the same shape as a DHCPv4 frame's with
// "raw6:" for "raw:"; the rest is only counted.
void handle_dhcpv6(agent_config* ac, const pcap_pkthdr* hdr, std::span<const uint8_t> frame,
                   std::span<const uint8_t> msg) {
  const dhcpv6_chain chain = follow_dhcpv6(msg);
  switch (chain.outcome) {
    case dhcpv6_outcome::forward:
      break;
    case dhcpv6_outcome::server:
      ++ac->v6_server;
      if (ac->servers != nullptr) note_server(ac, hdr, frame, server_answer_v6(frame, dlt[ac->link_type_idx], msg));
      return;
    case dhcpv6_outcome::too_deep:
      ++ac->v6_too_deep;
      return;
    default:
      return;
  }
  ++ac->v6_forwarded;
  if (ac->is_verbose) {
    const auto source = dhcpv6_source(chain, frame, dlt[ac->link_type_idx]);
    std::printf("%s: source address: %02X:%02X:%02X:%02X:%02X:%02X, relay address: %s, raw6: %s\n",
                line_time(ac->is_offline ? &hdr->ts : nullptr).c_str(), source[0], source[1], source[2], source[3], source[4],
                source[5], ipv6_text(dhcpv6_relay_address(chain)).c_str(),
                fingerprint_text6(chain.oro).c_str());
  }
  report_queue(*ac->reports, frame);
}

}  // namespace

void ds_pcap_callback(u_char* args, const pcap_pkthdr* hdr, const u_char* packet) {
  auto* ac = reinterpret_cast<agent_config*>(args);
  ++ac->frame_count;

  // The frame as far as it fits into a send buffer behind the header.
  const auto pktlen = std::min<size_t>(hdr->caplen, sendbuffer_size - report_header_size);
  const std::span<const uint8_t> frame(packet, pktlen);

  const auto msg = find_bootp(frame, dlt[ac->link_type_idx]);
  // DHCPv6 is looked for only with -6, and only in a frame without DHCPv4:
  // the DHCPv4 path stays as it is.
  if (!msg && ac->dhcpv6) {
    if (const auto msg6 = find_dhcpv6(frame, dlt[ac->link_type_idx])) {
      handle_dhcpv6(ac, hdr, frame, *msg6);
      return;
    }
  }
  // A BOOTREPLY is a server's (or a relay's) answer; one byte tells.
  if (msg && (*msg)[0] == 2 && ac->servers != nullptr)
    note_server(ac, hdr, frame, server_answer_v4(frame, dlt[ac->link_type_idx], *msg));
  const option_walk w = msg ? walk_options(*msg) : option_walk{};
  if (ac->is_verbose)
    print_fingerprint_line(ac->is_offline ? &hdr->ts : nullptr, msg, fingerprint_text(w.prl));
  if (w.opt == opt_prl) report_queue(*ac->reports, frame);
}

char* replace_char(char* str, char find, char replace) {
  if (find == '\0' || find == replace) return str;
  for (char* p = std::strchr(str, find); p != nullptr; p = std::strchr(p, find)) *p = replace;
  return str;
}
