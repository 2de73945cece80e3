#include "dhcp-frame.h"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "lib.h"

namespace {

// Link types whose frames name the protocol that follows (tcpdump.org's
// LINKTYPE list); the others are read at the row's fixed offset.
constexpr int32_t linktype_null = 0;
constexpr int32_t linktype_ethernet = 1;
constexpr int32_t linktype_linux_sll = 113;
constexpr int32_t linktype_linux_sll2 = 276;
constexpr int32_t linktype_loop = 108;
constexpr int32_t linktype_ieee802_11 = 105;
constexpr int32_t linktype_ieee802_11_radio = 127;

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86DD;
constexpr uint16_t ethertype_vlan = 0x8100;    // IEEE 802.1Q
constexpr uint16_t ethertype_qinq = 0x88a8;    // IEEE 802.1ad
constexpr uint16_t ethertype_qinq_old = 0x9100;
constexpr uint8_t ipproto_udp = 17;
// AF_INET6 as the BSDs number it in their loopback headers: NetBSD and
// OpenBSD, FreeBSD, Darwin (libpcap's gencode.c tests the same three).
constexpr uint8_t bsd_af_inet6_netbsd = 24;
constexpr uint8_t bsd_af_inet6_freebsd = 28;
constexpr uint8_t bsd_af_inet6_darwin = 30;

// radiotap.org: version, pad and it_len (little-endian) and the first
// present word make the smallest header.
constexpr size_t radiotap_it_len = 2;
constexpr size_t radiotap_min = 8;
// IEEE 802.11-2020, 9.2.4.1: the frame control field. Its first byte holds
// the protocol version (bits 0-1), type (2-3) and subtype (4-7), where data
// subtypes with bit 7 set are QoS data; the second its flags.
constexpr uint8_t wlan_version_type = 0x0F;
constexpr uint8_t wlan_v0_data = 0x08;
constexpr uint8_t wlan_subtype_qos = 0x80;
constexpr uint8_t wlan_ds_bits = 0x03;   // To DS and From DS: both set, four addresses
constexpr uint8_t wlan_order = 0x80;     // on a QoS data frame: an HT Control field follows
constexpr size_t wlan_data_header = 24;  // 9.3.2.1: frame control to sequence control
constexpr size_t wlan_address4 = 6;
constexpr size_t wlan_qos_control = 2;
constexpr size_t wlan_ht_control = 4;
// RFC 1042: LLC (DSAP, SSAP AA, UI) and SNAP (OUI 0), then the EtherType.
constexpr uint8_t llc_snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr size_t llc_snap_header = sizeof llc_snap + 2;
constexpr size_t udp_header = 8;

// Offsets in a BOOTP message (RFC 2131, section 2).
constexpr size_t bootp_giaddr = 24;
constexpr size_t bootp_chaddr = 28;
constexpr size_t bootp_cookie = 236;
constexpr size_t bootp_options = 240;
constexpr size_t bootp_min = bootp_chaddr + 6;
constexpr uint8_t magic_cookie[4] = {99, 130, 83, 99};  // RFC 2131, section 3

// The options of a BOOTP message: the bytes behind its magic cookie, or
// nullopt when the message has no cookie.
std::optional<std::span<const uint8_t>> option_area(std::span<const uint8_t> msg) {
  const frame_view m{msg};
  const auto cookie = m.sub(bootp_cookie, sizeof magic_cookie);
  if (!cookie || !std::equal(cookie->begin(), cookie->end(), magic_cookie)) return std::nullopt;
  return m.from(bootp_options);
}

bool is_vlan(uint16_t type) {
  return type == ethertype_vlan || type == ethertype_qinq || type == ethertype_qinq_old;
}

// Offset of the network-layer header of family behind the 802.11 header at
// wlan, or nullopt when the frame is no data frame or its LLC/SNAP header
// does not name that family. Other frame types carry no IP, and neither does
// a data frame whose LLC/SNAP says otherwise.
std::optional<size_t> wlan_network_offset(frame_view f, size_t wlan, uint16_t family) {
  const auto fc = f.sub(wlan, 2);
  if (!fc || ((*fc)[0] & wlan_version_type) != wlan_v0_data) return std::nullopt;
  size_t header = wlan_data_header;
  const bool qos = ((*fc)[0] & wlan_subtype_qos) != 0;
  if (qos) header += wlan_qos_control;
  if (qos && ((*fc)[1] & wlan_order) != 0) header += wlan_ht_control;
  if (((*fc)[1] & wlan_ds_bits) == wlan_ds_bits) header += wlan_address4;
  const auto llc = f.sub(wlan + header, sizeof llc_snap);
  const auto type = f.u16(wlan + header + sizeof llc_snap);
  if (!llc || !std::equal(llc->begin(), llc->end(), llc_snap) || type != family)
    return std::nullopt;
  return wlan + header + llc_snap_header;
}

// Whether the 4-byte address family of a BSD loopback header names family
// (an EtherType): read in network byte order, and also in the other when
// either_order.
bool loopback_family(std::span<const uint8_t> b, uint16_t family, bool either_order) {
  const auto names = [family](uint8_t value) {
    if (family == ethertype_ipv4) return value == AF_INET;
    return value == bsd_af_inet6_netbsd || value == bsd_af_inet6_freebsd ||
           value == bsd_af_inet6_darwin;
  };
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && names(b[3])) return true;
  return either_order && b[1] == 0 && b[2] == 0 && b[3] == 0 && names(b[0]);
}

// Offset of the network-layer header of family (ethertype_ipv4 or
// ethertype_ipv6) in frame, or nullopt when the link layer does not carry
// that family there. Raw IP names no family: the caller reads the version.
// The VLAN ids of the tags stepped over go to ids when given.
std::optional<size_t> network_offset(frame_view f, const DLT& row, uint16_t family,
                                     std::vector<uint16_t>* ids = nullptr) {
  size_t type_at;
  size_t nl = static_cast<size_t>(row.offset_nl);
  switch (row.linktype) {
    case linktype_ethernet:
    case linktype_linux_sll:
    case linktype_linux_sll2:
      type_at = static_cast<size_t>(row.offset_link);
      break;
    case linktype_null: {
      // The address family, in the byte order of the host that wrote it.
      auto fam = f.sub(0, 4);
      if (!fam || !loopback_family(*fam, family, true)) return std::nullopt;
      return nl;
    }
    case linktype_loop: {
      // The address family, in network byte order whoever wrote it.
      auto fam = f.sub(0, 4);
      if (!fam || !loopback_family(*fam, family, false)) return std::nullopt;
      return nl;
    }
    case linktype_ieee802_11:
      return wlan_network_offset(f, 0, family);
    case linktype_ieee802_11_radio: {
      // The table's offsets are those of one header length among many: the
      // radiotap header says its own length.
      const auto it_len = f.u16le(radiotap_it_len);
      if (!it_len || *it_len < radiotap_min) return std::nullopt;
      return wlan_network_offset(f, *it_len, family);
    }
    default:
      if (row.offset_nl < 0) return std::nullopt;
      return nl;
  }
  auto type = f.u16(type_at);
  // Each VLAN tag holds its TCI and the type of what follows it.
  while (type && is_vlan(*type)) {
    const auto tci = f.u16(nl);
    if (ids && tci) ids->push_back(*tci & 0x0FFFu);  // IEEE 802.1Q, 9.6: the VID
    type = f.u16(nl + 2);
    nl += 4;
  }
  if (!type || *type != family) return std::nullopt;
  return nl;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_bootp(std::span<const uint8_t> frame, const DLT& row) {
  const frame_view f{frame};
  const auto nl = network_offset(f, row, ethertype_ipv4);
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

bool has_magic_cookie(std::span<const uint8_t> msg) { return option_area(msg).has_value(); }

std::vector<uint16_t> vlan_ids(std::span<const uint8_t> frame, const DLT& row) {
  std::vector<uint16_t> ids;
  if (network_offset(frame_view{frame}, row, ethertype_ipv4, &ids)) return ids;
  ids.clear();
  if (!network_offset(frame_view{frame}, row, ethertype_ipv6, &ids)) ids.clear();
  return ids;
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
  const auto area = option_area(msg);
  if (!area) return w;
  std::span<const uint8_t> rem = *area;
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

namespace {

// How a walk of whole options ended.
enum class options_end : uint8_t {
  complete,  // END, or the end of the message after a whole option
  stopped,   // visit asked to stop
  cut,       // no cookie, or a length byte or body past the end of the message
};

// Hands each whole option of the message (PAD skipped, up to END) to
// visit(code, body) until visit returns false.
template <typename Visit>
options_end each_option(std::span<const uint8_t> msg, Visit visit) {
  const auto area = option_area(msg);
  if (!area) return options_end::cut;
  std::span<const uint8_t> rem = *area;
  while (!rem.empty()) {
    if (rem[0] == opt_pad) {
      rem = rem.subspan(1);
      continue;
    }
    if (rem[0] == opt_end) break;
    if (rem.size() < 2 || rem.size() - 2 < rem[1]) return options_end::cut;
    const size_t len = rem[1];
    if (!visit(rem[0], rem.subspan(2, len))) return options_end::stopped;
    rem = rem.subspan(2 + len);
  }
  return options_end::complete;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_option(std::span<const uint8_t> msg, uint8_t code) {
  std::optional<std::span<const uint8_t>> found;
  each_option(msg, [&](uint8_t c, std::span<const uint8_t> body) {
    if (c == code) found = body;
    return !found;
  });
  return found;
}

std::optional<std::vector<uint8_t>> option_codes(std::span<const uint8_t> msg) {
  std::vector<uint8_t> codes;
  const auto end = each_option(msg, [&](uint8_t c, std::span<const uint8_t>) {
    codes.push_back(c);
    return true;
  });
  if (end == options_end::cut) return std::nullopt;
  return codes;
}

bool scan_options(std::span<const uint8_t> msg, std::span<const uint8_t> wanted,
                  std::span<std::optional<std::span<const uint8_t>>> bodies,
                  std::span<const uint8_t>& prl, std::vector<uint8_t>* codes) {
  for (auto& b : bodies) b.reset();
  prl = {};
  if (codes) codes->clear();
  const auto area = option_area(msg);
  if (!area) return false;
  bool have_prl = false;
  std::span<const uint8_t> rem = *area;
  while (!rem.empty()) {
    const uint8_t code = rem[0];
    if (code == opt_pad) {
      rem = rem.subspan(1);
      continue;
    }
    if (code == opt_end) break;
    if (rem.size() < 2) return false;  // no length byte
    const size_t len = rem[1];
    const auto body = rem.subspan(2);
    // As walk_options: the first list with a body, cut at the end.
    if (code == opt_prl && len != 0 && !have_prl) {
      prl = body.first(std::min(len, body.size()));
      have_prl = true;
    }
    if (len > body.size()) return false;
    if (codes) codes->push_back(code);
    for (size_t i = 0; i < wanted.size() && i < bodies.size(); ++i)
      if (wanted[i] == code && !bodies[i]) bodies[i] = body.first(len);
    rem = body.subspan(len);
  }
  return true;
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

namespace {

// IPv6 (RFC 8200): the fixed header, the extension headers find_dhcpv6
// steps over (each says its own length in 8-byte units past the first
// eight) and the DHCPv6 ports (RFC 8415, section 7.2).
constexpr size_t ipv6_header = 40;
constexpr uint8_t ipv6_hop_by_hop = 0;
constexpr uint8_t ipv6_routing = 43;
constexpr uint8_t ipv6_destination = 60;
// Hop-by-Hop, Destination Options, Routing and Destination Options again:
// the most of these kinds RFC 8200, section 4.1 has a packet carry in front
// of its upper-layer header.
constexpr int ipv6_max_extensions = 4;
constexpr uint16_t dhcpv6_client_port = 546;
constexpr uint16_t dhcpv6_server_port = 547;

// DUID types (RFC 8415, section 11) that carry a link-layer address, and the
// hardware type of Ethernet (IANA's ARP hardware types).
constexpr uint16_t duid_llt = 1;
constexpr uint16_t duid_ll = 3;
constexpr uint16_t hardware_ethernet = 1;

bool is_client_message(uint8_t type) {
  // Solicit, Request, Confirm, Renew, Rebind, Release, Decline,
  // Information-request (RFC 8415, section 7.3).
  switch (type) {
    case 1: case 3: case 4: case 5: case 6: case 8: case 9: case 11:
      return true;
    default:
      return false;
  }
}

bool is_server_message(uint8_t type) {
  // Advertise, Reply, Reconfigure, Relay-reply.
  return type == 2 || type == 7 || type == 10 || type == dhcpv6_relay_repl;
}

// How a walk of DHCPv6 options ended.
enum class options6_end : uint8_t { complete, stopped, cut };

// Hands each whole option of a DHCPv6 option area to visit(code, body) until
// visit returns false or an option's header or body runs past the area.
template <typename Visit>
options6_end each_option6(std::span<const uint8_t> options, Visit visit) {
  const frame_view v{options};
  size_t at = 0;
  while (at < options.size()) {
    const auto code = v.u16(at);
    const auto len = v.u16(at + 2);
    if (!code || !len) return options6_end::cut;
    const auto body = v.sub(at + 4, *len);
    if (!body) return options6_end::cut;
    if (!visit(*code, *body)) return options6_end::stopped;
    at += 4 + size_t{*len};
  }
  return options6_end::complete;
}

// The first six bytes of a link-layer address of hardware type 1 given as
// the 2-byte type and the address.
std::optional<std::array<uint8_t, 6>> ethernet_address(std::span<const uint8_t> typed) {
  const frame_view v{typed};
  const auto type = v.u16(0);
  const auto mac = v.sub(2, 6);
  if (type != hardware_ethernet || !mac) return std::nullopt;
  std::array<uint8_t, 6> a;
  std::copy(mac->begin(), mac->end(), a.begin());
  return a;
}

// The source address of the frame's own link-layer header, where it has one.
std::optional<std::array<uint8_t, 6>> link_source(std::span<const uint8_t> frame, const DLT& row) {
  const frame_view f{frame};
  std::optional<std::span<const uint8_t>> mac;
  switch (row.linktype) {
    case linktype_ethernet:
      mac = f.sub(6, 6);
      break;
    case linktype_linux_sll: {
      // The address length at 4, the address at 6 (packet(7)).
      const auto halen = f.u16(4);
      if (halen && *halen >= 6) mac = f.sub(6, 6);
      break;
    }
    case linktype_linux_sll2: {
      const auto halen = f.u8(11);
      if (halen && *halen >= 6) mac = f.sub(12, 6);
      break;
    }
    case linktype_ieee802_11:
    case linktype_ieee802_11_radio: {
      size_t wlan = 0;
      if (row.linktype == linktype_ieee802_11_radio) {
        const auto it_len = f.u16le(radiotap_it_len);
        if (!it_len) break;
        wlan = *it_len;
      }
      // IEEE 802.11-2020, 9.3.2.1: the source address is address 2 unless
      // the frame comes from the distribution system (address 3) or goes
      // between access points (address 4).
      const auto flags = f.u8(wlan + 1);
      if (!flags) break;
      constexpr size_t address2 = 10, address3 = 16, address4 = 24;
      const uint8_t ds = *flags & wlan_ds_bits;
      const size_t at = ds == 0x02 ? address3 : ds == wlan_ds_bits ? address4 : address2;
      mac = f.sub(wlan + at, 6);
      break;
    }
    default:
      break;
  }
  if (!mac) return std::nullopt;
  std::array<uint8_t, 6> a;
  std::copy(mac->begin(), mac->end(), a.begin());
  return a;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_dhcpv6(std::span<const uint8_t> frame, const DLT& row) {
  const frame_view f{frame};
  const auto nl = network_offset(f, row, ethertype_ipv6);
  if (!nl) return std::nullopt;
  const auto ip_bytes = f.from(*nl);
  if (!ip_bytes) return std::nullopt;
  frame_view ip{*ip_bytes};

  const auto version = ip.u8(0);
  const auto payload = ip.u16(4);
  auto next = ip.u8(6);
  if (!version || !payload || !next || (*version >> 4) != 6) return std::nullopt;
  // The packet ends at its payload length or where the capture stopped. A
  // jumbogram (payload length 0) carries no DHCPv6.
  ip.bytes = ip.bytes.first(std::min<size_t>(ip.bytes.size(), ipv6_header + *payload));
  size_t at = ipv6_header;
  for (int i = 0; i < ipv6_max_extensions && next; ++i) {
    if (*next != ipv6_hop_by_hop && *next != ipv6_routing && *next != ipv6_destination) break;
    const auto len = ip.u8(at + 1);
    if (!len) return std::nullopt;
    next = ip.u8(at);
    at += (size_t{*len} + 1) * 8;
  }
  if (next != ipproto_udp) return std::nullopt;
  const auto dport = ip.u16(at + 2);
  if (dport != dhcpv6_server_port && dport != dhcpv6_client_port) return std::nullopt;
  const auto msg = ip.from(at + udp_header);
  if (!msg || msg->size() < dhcpv6_header) return std::nullopt;
  return msg;
}

std::span<const uint8_t> dhcpv6_options(std::span<const uint8_t> msg) {
  if (msg.empty()) return {};
  const bool relay = msg[0] == dhcpv6_relay_forw || msg[0] == dhcpv6_relay_repl;
  const size_t header = relay ? dhcpv6_relay_header : dhcpv6_header;
  return msg.size() < header ? std::span<const uint8_t>{} : msg.subspan(header);
}

dhcpv6_chain follow_dhcpv6(std::span<const uint8_t> msg) {
  dhcpv6_chain c;
  // Each Relay-forward wraps the message of the hop nearer the client in its
  // Relay Message option; the loop takes one wrapper a turn and stops at the
  // limit, so a hostile chain costs no more than dhcpv6_max_relays turns.
  while (!msg.empty() && msg[0] == dhcpv6_relay_forw) {
    if (c.relays == dhcpv6_max_relays) {
      c.outcome = dhcpv6_outcome::too_deep;
      return c;
    }
    if (msg.size() < dhcpv6_relay_header) return c;  // cut
    const auto inner = find_option6(dhcpv6_options(msg), opt6_relay_msg);
    if (!inner || inner->empty()) return c;  // cut
    c.nearest_relay = msg;
    ++c.relays;
    msg = *inner;
  }
  if (msg.empty()) return c;
  c.inner = msg;
  c.type = msg[0];
  if (is_server_message(c.type)) {
    c.outcome = dhcpv6_outcome::server;
    return c;
  }
  if (!is_client_message(c.type)) {
    c.outcome = dhcpv6_outcome::other;
    return c;
  }
  c.outcome = dhcpv6_outcome::no_request;
  if (msg.size() < dhcpv6_header) return c;
  each_option6(dhcpv6_options(msg), [&c](uint16_t code, std::span<const uint8_t> body) {
    if (code != opt6_oro) return true;
    c.oro = body;
    c.outcome = dhcpv6_outcome::forward;
    return false;
  });
  return c;
}

std::optional<std::span<const uint8_t>> find_option6(std::span<const uint8_t> options, uint16_t code) {
  std::optional<std::span<const uint8_t>> found;
  each_option6(options, [&](uint16_t c, std::span<const uint8_t> body) {
    if (c == code) found = body;
    return !found;
  });
  return found;
}

std::optional<std::vector<uint16_t>> option_codes6(std::span<const uint8_t> options) {
  std::vector<uint16_t> codes;
  const auto end = each_option6(options, [&](uint16_t c, std::span<const uint8_t>) {
    codes.push_back(c);
    return true;
  });
  if (end == options6_end::cut) return std::nullopt;
  return codes;
}

std::vector<uint16_t> oro_codes(std::span<const uint8_t> oro) {
  std::vector<uint16_t> codes;
  codes.reserve(oro.size() / 2);
  for (size_t i = 0; i + 1 < oro.size(); i += 2)
    codes.push_back(static_cast<uint16_t>(oro[i] << 8 | oro[i + 1]));
  return codes;
}

std::string fingerprint_text6(std::span<const uint8_t> oro) {
  std::string text;
  for (const uint16_t code : oro_codes(oro)) {
    if (!text.empty()) text += ", ";
    text += std::to_string(code);
  }
  return text;
}

std::array<uint8_t, 6> dhcpv6_source(const dhcpv6_chain& chain, std::span<const uint8_t> frame,
                                     const DLT& row) {
  if (!chain.nearest_relay.empty()) {
    const auto lla = find_option6(dhcpv6_options(chain.nearest_relay), opt6_client_linklayer);
    if (const auto mac = lla ? ethernet_address(*lla) : std::nullopt) return *mac;
  }
  if (const auto duid = find_option6(dhcpv6_options(chain.inner), opt6_client_id)) {
    // DUID-LLT: type, hardware type, four bytes of time, the address;
    // DUID-LL: type, hardware type, the address (RFC 8415, 11.2 and 11.4).
    const frame_view d{*duid};
    const auto type = d.u16(0);
    const auto hardware = d.u16(2);
    const auto mac = d.sub(type == duid_llt ? 8 : 4, 6);
    if ((type == duid_llt || type == duid_ll) && hardware == hardware_ethernet && mac) {
      std::array<uint8_t, 6> a;
      std::copy(mac->begin(), mac->end(), a.begin());
      return a;
    }
  }
  if (chain.relays == 0) {
    if (const auto mac = link_source(frame, row)) return *mac;
  }
  return {};
}

std::array<uint8_t, 16> dhcpv6_relay_address(const dhcpv6_chain& chain) {
  std::array<uint8_t, 16> a{};
  const frame_view r{chain.nearest_relay};
  if (const auto link = r.sub(2, a.size())) std::copy(link->begin(), link->end(), a.begin());
  return a;
}

std::string ipv6_text(const std::array<uint8_t, 16>& a) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) return "::";
  return text;
}

namespace {

constexpr uint8_t bootreply = 2;
constexpr size_t ipv4_source = 12;  // RFC 791, section 3.1
constexpr size_t ipv6_source = 8;   // RFC 8200, section 3

// A link-layer source that names a station: neither zero nor a group
// address (the I/G bit, IEEE 802-2014, 8.2).
void take_station(server_identity& id, std::span<const uint8_t> frame, const DLT& row) {
  const auto mac = link_source(frame, row);
  if (!mac || (*mac)[0] & 0x01 || std::all_of(mac->begin(), mac->end(), [](uint8_t b) { return b == 0; }))
    return;
  id.has_mac = true;
  id.mac = *mac;
}

// Copies body into a fixed field and its length, when it fits and has at
// least least bytes.
template <size_t N>
bool take_bytes(std::span<const uint8_t> body, size_t least, std::array<uint8_t, N>& to,
                uint8_t& len) {
  if (body.size() < least || body.size() > to.size()) return false;
  std::copy(body.begin(), body.end(), to.begin());
  len = static_cast<uint8_t>(body.size());
  return true;
}

}  // namespace

std::optional<server_answer> server_answer_v4(std::span<const uint8_t> frame, const DLT& row,
                                              std::span<const uint8_t> msg) {
  if (msg.empty() || msg[0] != bootreply) return std::nullopt;
  server_answer a;
  a.id.family = 4;
  // The whole options a cut answer holds still count; a server identifier
  // that comes twice names no one server.
  std::optional<std::span<const uint8_t>> server;
  int servers = 0;
  each_option(msg, [&](uint8_t code, std::span<const uint8_t> body) {
    if (code == opt_server_id && servers++ == 0) server = body;
    if (code == opt_message_type && body.size() == 1 && a.type == 0) a.type = body[0];
    return true;
  });
  if (servers == 1 && server->size() == 4) take_bytes(*server, 4, a.id.server, a.id.server_len);

  const frame_view f{frame};
  if (const auto nl = network_offset(f, row, ethertype_ipv4))
    if (const auto src = f.sub(*nl + ipv4_source, 4))
      std::copy(src->begin(), src->end(), a.id.address.begin());
  take_station(a.id, frame, row);

  const bootp_addresses b = addresses_of(msg);
  a.relayed = std::any_of(b.relay.begin(), b.relay.end(), [](uint8_t x) { return x != 0; });
  std::copy(b.relay.begin(), b.relay.end(), a.relay.begin());
  std::copy(b.chaddr.begin(), b.chaddr.end(), a.client.begin());
  a.client_len = static_cast<uint8_t>(b.chaddr.size());
  return a;
}

std::optional<server_answer> server_answer_v6(std::span<const uint8_t> frame, const DLT& row,
                                              std::span<const uint8_t> msg) {
  if (msg.empty() || !is_server_message(msg[0])) return std::nullopt;
  server_answer a;
  a.id.family = 6;
  a.type = msg[0];
  if (msg[0] == dhcpv6_relay_repl) {
    a.relayed = true;
    const frame_view r{msg};
    if (const auto link = r.sub(2, a.relay.size())) std::copy(link->begin(), link->end(), a.relay.begin());
  }
  // Each Relay-reply wraps the answer for the hop nearer the client; as with
  // Relay-forward, no more than dhcpv6_max_relays are taken off.
  std::span<const uint8_t> inner = msg;
  bool whole = true;
  for (uint8_t depth = 0; whole && !inner.empty() && inner[0] == dhcpv6_relay_repl; ++depth) {
    const auto next = depth < dhcpv6_max_relays && inner.size() >= dhcpv6_relay_header
                          ? find_option6(dhcpv6_options(inner), opt6_relay_msg)
                          : std::nullopt;
    if (!next || next->empty()) whole = false;
    else inner = *next;
  }
  if (whole && inner.size() >= dhcpv6_header) {
    a.type = inner[0];
    std::optional<std::span<const uint8_t>> server;
    int servers = 0;
    each_option6(dhcpv6_options(inner), [&](uint16_t code, std::span<const uint8_t> body) {
      if (code == opt6_server_id && servers++ == 0) server = body;
      if (code == opt6_client_id && a.client_len == 0)
        take_bytes(body, duid_min, a.client, a.client_len);
      return true;
    });
    if (servers == 1) take_bytes(*server, duid_min, a.id.server, a.id.server_len);
  }

  const frame_view f{frame};
  if (const auto nl = network_offset(f, row, ethertype_ipv6))
    if (const auto src = f.sub(*nl + ipv6_source, 16))
      std::copy(src->begin(), src->end(), a.id.address.begin());
  take_station(a.id, frame, row);
  return a;
}
