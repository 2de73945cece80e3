#include "dhcp-frame.h"

#include <algorithm>
#include <array>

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
constexpr uint16_t ethertype_vlan = 0x8100;    // IEEE 802.1Q
constexpr uint16_t ethertype_qinq = 0x88a8;    // IEEE 802.1ad
constexpr uint16_t ethertype_qinq_old = 0x9100;
constexpr uint8_t ipproto_udp = 17;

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
// RFC 1042: LLC (DSAP, SSAP AA, UI) and SNAP (OUI 0, EtherType IPv4).
constexpr uint8_t llc_snap_ipv4[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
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

// Offset of the IPv4 header behind the 802.11 header at wlan, or nullopt
// when the frame is no data frame or its LLC/SNAP header does not name IPv4.
// Other frame types carry no IP, and neither does a data frame whose
// LLC/SNAP says otherwise.
std::optional<size_t> wlan_network_offset(frame_view f, size_t wlan) {
  const auto fc = f.sub(wlan, 2);
  if (!fc || ((*fc)[0] & wlan_version_type) != wlan_v0_data) return std::nullopt;
  size_t header = wlan_data_header;
  const bool qos = ((*fc)[0] & wlan_subtype_qos) != 0;
  if (qos) header += wlan_qos_control;
  if (qos && ((*fc)[1] & wlan_order) != 0) header += wlan_ht_control;
  if (((*fc)[1] & wlan_ds_bits) == wlan_ds_bits) header += wlan_address4;
  const auto llc = f.sub(wlan + header, sizeof llc_snap_ipv4);
  if (!llc || !std::equal(llc->begin(), llc->end(), llc_snap_ipv4)) return std::nullopt;
  return wlan + header + sizeof llc_snap_ipv4;
}

// Offset of the IPv4 header in frame, or nullopt when the link layer does not
// carry IPv4 there. The VLAN ids of the tags stepped over go to ids when
// given.
std::optional<size_t> network_offset(frame_view f, const DLT& row,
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
      if (!fam) return std::nullopt;
      const auto& b = *fam;
      const bool inet = (b[0] == AF_INET && b[1] == 0 && b[2] == 0 && b[3] == 0) ||
                        (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == AF_INET);
      if (!inet) return std::nullopt;
      return nl;
    }
    case linktype_loop: {
      // The address family, in network byte order whoever wrote it.
      auto fam = f.sub(0, 4);
      if (!fam) return std::nullopt;
      const auto& b = *fam;
      if (!(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == AF_INET)) return std::nullopt;
      return nl;
    }
    case linktype_ieee802_11:
      return wlan_network_offset(f, 0);
    case linktype_ieee802_11_radio: {
      // The table's offsets are those of one header length among many: the
      // radiotap header says its own length.
      const auto it_len = f.u16le(radiotap_it_len);
      if (!it_len || *it_len < radiotap_min) return std::nullopt;
      return wlan_network_offset(f, *it_len);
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
  if (!type || *type != ethertype_ipv4) return std::nullopt;
  return nl;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_bootp(std::span<const uint8_t> frame, const DLT& row) {
  const frame_view f{frame};
  const auto nl = network_offset(f, row);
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
  if (!network_offset(frame_view{frame}, row, &ids)) ids.clear();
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
