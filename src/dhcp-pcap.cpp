#include "dhcp-pcap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "lib.h"

const char* const rule = "port bootpc or bootps";

namespace {

constexpr int snaplen = 980;
constexpr int read_timeout_ms = 10;
constexpr int create_retry_s = 10;

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_vlan = 0x8100;    // IEEE 802.1Q
constexpr uint16_t ethertype_qinq = 0x88a8;    // IEEE 802.1ad
constexpr uint16_t ethertype_qinq_old = 0x9100;
constexpr uint8_t ipproto_udp = 17;
constexpr size_t udp_header = 8;

// Offsets in a BOOTP message (RFC 2131, section 2).
constexpr size_t bootp_giaddr = 24;
constexpr size_t bootp_chaddr = 28;
constexpr size_t bootp_cookie = 236;
constexpr size_t bootp_options = 240;
constexpr size_t bootp_min = bootp_chaddr + 6;
constexpr uint8_t magic_cookie[4] = {99, 130, 83, 99};  // RFC 2131, section 3

// DHCP option codes (RFC 2132).
constexpr uint8_t opt_pad = 0;      // section 3.1
constexpr uint8_t opt_end = 255;    // section 3.2
constexpr uint8_t opt_prl = 55;     // section 9.8, parameter request list

bool is_vlan(uint16_t type) {
  return type == ethertype_vlan || type == ethertype_qinq || type == ethertype_qinq_old;
}

// Offset of the IPv4 header in frame, or nullopt when the link layer does not
// carry IPv4 there.
std::optional<size_t> network_offset(frame_view f, const DLT& row) {
  size_t type_at;
  size_t nl = static_cast<size_t>(row.offset_nl);
  switch (row.linktype) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
      type_at = static_cast<size_t>(row.offset_link);
      break;
    case DLT_NULL: {
      // The address family, in the byte order of the host that wrote it.
      auto fam = f.sub(0, 4);
      if (!fam) return std::nullopt;
      const auto& b = *fam;
      const bool inet = (b[0] == AF_INET && b[1] == 0 && b[2] == 0 && b[3] == 0) ||
                        (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == AF_INET);
      if (!inet) return std::nullopt;
      return nl;
    }
    default:
      if (row.offset_nl < 0) return std::nullopt;
      return nl;
  }
  auto type = f.u16(type_at);
  // Each VLAN tag holds its TCI and the type of what follows it.
  while (type && is_vlan(*type)) {
    type = f.u16(nl + 2);
    nl += 4;
  }
  if (!type || *type != ethertype_ipv4) return std::nullopt;
  return nl;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_bootp(std::span<const uint8_t> frame,
                                                   uint8_t link_row) {
  const frame_view f{frame};
  const auto nl = network_offset(f, dlt[std::min<size_t>(link_row, std::size(dlt) - 1)]);
  if (!nl) return std::nullopt;
  const auto ip_bytes = f.from(*nl);
  if (!ip_bytes) return std::nullopt;
  frame_view ip{*ip_bytes};

  const auto vihl = ip.u8(0);
  const auto total = ip.u16(2);
  const auto frag = ip.u16(6);
  const auto proto = ip.u8(9);
  if (!vihl || !total || !frag || !proto) return std::nullopt;
  const size_t ihl = size_t{*vihl & 0x0Fu} * 4;
  if ((*vihl >> 4) != 4 || ihl < 20) return std::nullopt;
  if (*proto != ipproto_udp) return std::nullopt;
  if ((*frag & 0x1FFF) != 0) return std::nullopt;  // a later fragment
  if (*total < ihl + udp_header) return std::nullopt;

  // The datagram ends at its total length or where the capture stopped.
  ip.bytes = ip.bytes.first(std::min<size_t>(ip.bytes.size(), *total));
  const auto msg = ip.from(ihl + udp_header);
  if (!msg || msg->size() < bootp_min) return std::nullopt;
  return msg;
}

bootp_addresses addresses_of(std::optional<std::span<const uint8_t>> msg) {
  bootp_addresses a;
  if (!msg) return a;
  const frame_view m{*msg};
  if (const auto g = m.sub(bootp_giaddr, a.relay.size()))
    std::copy(g->begin(), g->end(), a.relay.begin());
  if (const auto c = m.sub(bootp_chaddr, a.chaddr.size()))
    std::copy(c->begin(), c->end(), a.chaddr.begin());
  return a;
}

option_walk walk_options(std::span<const uint8_t> msg) {
  option_walk w;
  const frame_view m{msg};
  const auto cookie = m.sub(bootp_cookie, sizeof magic_cookie);
  if (!cookie || !std::equal(cookie->begin(), cookie->end(), magic_cookie)) return w;

  std::span<const uint8_t> rem = msg.subspan(bootp_options);
  while (!rem.empty()) {
    const uint8_t code = rem[0];
    if (code == opt_pad) {
      w.opt = code;
      rem = rem.subspan(1);
      continue;
    }
    if (code == opt_end) {
      w.opt = code;
      break;
    }
    if (rem.size() < 2) break;  // no length byte
    const uint8_t len = rem[1];
    w.opt = code;
    debug("** %u %u\n", code, len);
    rem = rem.subspan(2);
    if (code == opt_prl && len != 0) {
      // A list that runs past the captured bytes is cut at their end.
      w.prl = rem.first(std::min<size_t>(len, rem.size()));
      break;
    }
    if (len > rem.size()) break;
    rem = rem.subspan(len);
  }
  return w;
}

std::string fingerprint_text(std::span<const uint8_t> prl) {
  // A list has at most 255 codes: its length is one byte. string2num reads
  // up to a zero byte and writes at most five bytes a code.
  std::array<uint8_t, 256> dhcp_options{};
  const size_t n = std::min(prl.size(), dhcp_options.size() - 1);
  std::copy_n(prl.begin(), n, dhcp_options.begin());
  std::array<char, 5 * (dhcp_options.size() - 1) + 1> text;
  string2num(dhcp_options.data(), text.data());
  return std::string(text.data());
}

split_time round_millis(timeval tv) {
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
    pcap_freecode(&ac->pf);
  } else {
    debug("PCAP: no rule for pcap, capturing all\n");
  }

  ac->pcapfd = pcap_get_selectable_fd(ac->pcap);
  if (ac->pcapfd == -1) {
    debug("PCAP: no selectable pcap, fd\n");
    return fail("%s", "the capture has no selectable descriptor");
  }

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
}

namespace {

void print_fingerprint_line(std::optional<std::span<const uint8_t>> msg, const std::string& fp) {
  timeval now{};
  gettimeofday(&now, nullptr);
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

  // The frame as far as it fits into the send buffer behind the header.
  const auto pktlen =
      static_cast<int32_t>(std::min<bpf_u_int32>(hdr->caplen, sendbuffer_size - report_header_size));
  const std::span<const uint8_t> frame(packet, static_cast<size_t>(pktlen));

  const auto msg = find_bootp(frame, ac->link_type_idx);
  const option_walk w = msg ? walk_options(*msg) : option_walk{};
  if (ac->is_verbose) print_fingerprint_line(msg, fingerprint_text(w.prl));
  if (w.opt != opt_prl) return;

  uint8_t* buf = ac->sendbuffer;
  buf[0] = 1;
  buf[1] = 5;
  setUShort(buf, 2, pktlen);
  setULong(buf, 4, 0);
  std::memcpy(buf + report_header_size, packet, static_cast<size_t>(pktlen));
  const auto len = static_cast<uint32_t>(pktlen + report_header_size);
  setULong(buf, 4, static_cast<int64_t>(crc32p(buf, ac->password, len)));
  sendto(ac->sockfd, buf, len, 0, reinterpret_cast<const sockaddr*>(&ac->servaddr),
         sizeof ac->servaddr);
}

char* replace_char(char* str, char find, char replace) {
  if (find == '\0' || find == replace) return str;
  for (char* p = std::strchr(str, find); p != nullptr; p = std::strchr(p, find)) *p = replace;
  return str;
}
