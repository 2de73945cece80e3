#include "report-view.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "dhcp-frame.h"

namespace {

// "02:42:AC:11:00:09"
void append_mac(std::string& out, const std::array<uint8_t, 6>& a) {
  static constexpr char digits[] = "0123456789ABCDEF";
  char s[17];
  for (size_t i = 0; i < a.size(); ++i) {
    s[3 * i] = digits[a[i] >> 4];
    s[3 * i + 1] = digits[a[i] & 0x0F];
    if (i + 1 < a.size()) s[3 * i + 2] = ':';
  }
  out.append(s, sizeof s);
}

template <typename T>
void append_number(std::string& out, T value) {
  char s[24];
  const auto end = std::to_chars(s, s + sizeof s, value).ptr;
  out.append(s, static_cast<size_t>(end - s));
}

// "192.0.2.1"
void append_ipv4(std::string& out, const std::array<uint8_t, 4>& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += '.';
    append_number(out, unsigned{a[i]});
  }
}

void append_u00(std::string& out, uint8_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  const char u[6] = {'\\', 'u', '0', '0', digits[value >> 4], digits[value & 0x0F]};
  out.append(u, sizeof u);
}

// The options only the receiver reads (the message type is dhcp-frame.h's).
constexpr uint8_t opt_hostname = 12;           // RFC 2132, section 3.14
constexpr uint8_t opt_requested_address = 50;  // RFC 2132, section 9.1
constexpr uint8_t opt_vendor_class = 60;       // RFC 2132, section 9.13
constexpr uint8_t opt_client_id = 61;          // RFC 2132, section 9.14
constexpr uint8_t opt_fqdn = 81;               // RFC 4702, section 2
constexpr uint8_t opt_relay_agent = 82;        // RFC 3046, section 2.0
constexpr uint8_t fqdn_flag_e = 0x04;          // RFC 4702, section 2.1: canonical wire format
constexpr uint8_t relay_circuit_id = 1;        // RFC 3046, section 3.1
constexpr uint8_t relay_remote_id = 2;         // RFC 3046, section 3.2

// The options summarize_frame reads, found by one walk of the options, and
// the place of each in what the walk finds.
constexpr uint8_t wanted_options[] = {opt_message_type, opt_vendor_class, opt_hostname, opt_client_id,
                                      opt_fqdn, opt_requested_address, opt_relay_agent};
constexpr size_t wanted(uint8_t code) {
  size_t i = 0;
  while (i < std::size(wanted_options) && wanted_options[i] != code) ++i;
  return i < std::size(wanted_options) ? i : throw "not a wanted option";
}
using option_bodies = std::array<std::optional<std::span<const uint8_t>>, std::size(wanted_options)>;

// A body as text, any bytes at all, into out's room.
void assign_text(std::optional<std::string>& out, const std::optional<std::span<const uint8_t>>& body) {
  if (!body) {
    out.reset();
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (out)
    out->assign(text);
  else
    out.emplace(text);
}

void assign_bytes(std::optional<std::vector<uint8_t>>& out,
                  const std::optional<std::span<const uint8_t>>& body) {
  if (!body) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  out->assign(body->begin(), body->end());
}

void append_json_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

// A JSON array of numbers, written a stretch at a time from a buffer of
// its own (one append a stretch, not two a number).
template <typename T>
void append_number_list(std::string& out, const std::vector<T>& values) {
  char buf[256];
  size_t n = 0;
  buf[n++] = '[';
  for (size_t i = 0; i < values.size(); ++i) {
    // Room for a comma and the longest number (five digits of a uint16_t).
    if (sizeof buf - n < 8) {
      out.append(buf, n);
      n = 0;
    }
    if (i > 0) buf[n++] = ',';
    n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, values[i]).ptr - buf);
  }
  buf[n++] = ']';
  out.append(buf, n);
}

void append_hex_or_null(std::string& out, const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) {
    out += "null";
    return;
  }
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  for (const uint8_t b : *bytes) {
    const char pair[2] = {digits[b >> 4], digits[b & 0x0F]};
    out.append(pair, 2);
  }
  out += '"';
}

// The arrival time as rfc3339_utc writes it, made once for the datagrams of
// one millisecond (a receiver's batch shares one time).
void append_time(std::string& out, const timespec& t) {
  static thread_local time_t sec = -1;
  static thread_local long ms = -1;
  static thread_local std::string text;
  const long now_ms = t.tv_nsec / 1'000'000;
  if (t.tv_sec != sec || now_ms != ms) {
    text.clear();
    append_json_string(text, rfc3339_utc(t));
    sec = t.tv_sec;
    ms = now_ms;
  }
  out += text;
}

// A domain name in the wire format of RFC 1035, section 3.1, without
// compression (RFC 4702, section 2.3.1 forbids it), as dotted text. The
// root label ends the name and must end the body; a name without it is a
// partial name, which RFC 4702 allows.
// Into text (cleared first, its room kept); false for a name that is not one.
bool wire_name(std::span<const uint8_t> name, std::string& text) {
  text.clear();
  while (!name.empty()) {
    const size_t len = name[0];
    name = name.subspan(1);
    if (len == 0) {
      if (!name.empty()) return false;  // bytes behind the root label
      break;
    }
    if (len > 63 || len > name.size()) return false;  // a pointer or past the option
    if (!text.empty()) text += '.';
    for (const uint8_t c : name.first(len)) {
      // So that a label's own dot does not read as a label boundary.
      if (c == '.' || c == '\\') text += '\\';
      text += static_cast<char>(c);
    }
    name = name.subspan(len);
  }
  return true;
}

// The name into out, which keeps its room; nullopt for none.
void assign_wire_name(std::optional<std::string>& out, std::span<const uint8_t> name) {
  if (!out) out.emplace();
  if (!wire_name(name, *out)) out.reset();
}

void assign_fqdn(std::optional<std::string>& out, const std::optional<std::span<const uint8_t>>& body) {
  // Flags, RCODE1 and RCODE2 come before the name.
  if (!body || body->size() < 3) {
    out.reset();
    return;
  }
  const auto name = body->subspan(3);
  if ((*body)[0] & fqdn_flag_e) {
    assign_wire_name(out, name);
    return;
  }
  assign_text(out, name);
}

// Into out, which keeps the room of the sub-options it held.
void assign_relay_agent(std::optional<relay_agent_info>& out,
                        const std::optional<std::span<const uint8_t>>& body) {
  if (!body) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  std::optional<std::span<const uint8_t>> circuit, remote;
  // Sub-options are a code, a length and a body each, with no PAD or END.
  std::span<const uint8_t> rem = *body;
  while (!rem.empty()) {
    if (rem.size() < 2 || rem.size() - 2 < rem[1]) {
      out.reset();
      return;
    }
    const auto sub = rem.subspan(2, rem[1]);
    // Of a sub-option that comes twice, the first counts.
    if (rem[0] == relay_circuit_id && !circuit) circuit = sub;
    if (rem[0] == relay_remote_id && !remote) remote = sub;
    rem = rem.subspan(2 + sub.size());
  }
  assign_bytes(out->circuit_id, circuit);
  assign_bytes(out->remote_id, remote);
}

// IEEE 802, the U/L bit: the second bit of the first byte. The all-zero
// address, which a client without one sends, has it clear.
bool locally_administered(const std::array<uint8_t, 6>& mac) { return (mac[0] & 0x02) != 0; }

void add_device_keys(frame_summary& s, std::span<const uint8_t> frame, const DLT& row,
                     const option_bodies& body) {
  assign_bytes(s.client_id, body[wanted(opt_client_id)]);
  assign_fqdn(s.fqdn, body[wanted(opt_fqdn)]);
  s.requested_address.reset();
  if (const auto& ask = body[wanted(opt_requested_address)]; ask && ask->size() == 4)
    s.requested_address = std::array<uint8_t, 4>{(*ask)[0], (*ask)[1], (*ask)[2], (*ask)[3]};
  assign_relay_agent(s.relay_agent, body[wanted(opt_relay_agent)]);
  s.vlan = vlan_ids(frame, row);
  s.mac_local = locally_administered(s.chaddr);
}

constexpr const DLT& row_of(int32_t linktype) { return dlt[dlt_row(linktype)]; }

// DHCPv6 options only the receiver reads (RFC 8415, section 21, unless named).
constexpr uint16_t opt6_ia_na = 3;               // 21.4
constexpr uint16_t opt6_ia_address = 5;          // 21.6
constexpr uint16_t opt6_vendor_class = 16;       // 21.16
constexpr uint16_t opt6_interface_id = 18;       // 21.18
constexpr uint16_t opt6_remote_id = 37;          // RFC 4649, section 3
constexpr uint16_t opt6_client_fqdn = 39;        // RFC 4704, section 4
constexpr size_t ia_na_fixed = 12;               // IAID, T1, T2
constexpr size_t ia_address_fixed = 24;          // the address, preferred and valid lifetimes
constexpr size_t ipv6_address = 16;

std::optional<std::vector<uint8_t>> body_of(std::span<const uint8_t> options, uint16_t code) {
  const auto body = find_option6(options, code);
  if (!body) return std::nullopt;
  return std::vector<uint8_t>(body->begin(), body->end());
}

std::optional<std::array<uint8_t, 16>> address_at(std::span<const uint8_t> bytes, size_t at) {
  const auto a = frame_view{bytes}.sub(at, ipv6_address);
  if (!a) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::copy(a->begin(), a->end(), out.begin());
  return out;
}

void add_dhcpv6_keys(frame_summary& s, const dhcpv6_chain& chain) {
  dhcpv6_keys& k = s.v6.emplace();
  k.request_list = oro_codes(chain.oro);
  s.fingerprint = fingerprint_text6(chain.oro);
  if (!chain.nearest_relay.empty()) {
    k.relay_address = dhcpv6_relay_address(chain);
    const auto relay = dhcpv6_options(chain.nearest_relay);
    k.relay_agent = dhcpv6_relay_info{body_of(relay, opt6_interface_id),
                                      body_of(relay, opt6_remote_id)};
  }
  if (chain.inner.empty()) return;
  s.message_type = chain.type;
  const auto options = dhcpv6_options(chain.inner);
  k.options = option_codes6(options);
  s.client_id = body_of(options, opt6_client_id);
  if (s.client_id && s.client_id->size() >= 2)
    k.duid_type = static_cast<uint16_t>((*s.client_id)[0] << 8 | (*s.client_id)[1]);
  if (const auto vendor = find_option6(options, opt6_vendor_class); vendor && vendor->size() >= 4) {
    const frame_view v{*vendor};
    k.enterprise = uint32_t{*v.u16(0)} << 16 | *v.u16(2);
    // Each vendor-class-data item is a 2-byte length and the data.
    const auto len = v.u16(4);
    const auto item = len ? v.sub(6, *len) : std::nullopt;
    if (item) s.vendor_class.emplace(reinterpret_cast<const char*>(item->data()), item->size());
  }
  // Flags, then the name in wire format: always the canonical form.
  if (const auto fqdn = find_option6(options, opt6_client_fqdn); fqdn && !fqdn->empty())
    assign_wire_name(s.fqdn, fqdn->subspan(1));
  if (const auto ia = find_option6(options, opt6_ia_na); ia && ia->size() >= ia_na_fixed) {
    const auto addr = find_option6(ia->subspan(ia_na_fixed), opt6_ia_address);
    if (addr && addr->size() >= ia_address_fixed) k.requested_address = address_at(*addr, 0);
  }
}

// The chain of msg with a Relay-forward that follow_dhcpv6 stopped at
// counted as a relay. The agent forwards no message whose Relay Message
// option is missing or cut short, so follow_dhcpv6 leaves that Relay-forward
// out; but it is a relay all the same, and its header and options are what
// the report holds of the relay nearest the client. A message that is
// relayed, whole or not, never takes the frame's own source for the
// client's: with relays counted, dhcpv6_source reads option 79 of the
// nearest relay read, the DUID, else gives zeros. A relay whose header is cut
// short is counted but not read.
dhcpv6_chain as_relayed(dhcpv6_chain chain, std::span<const uint8_t> msg) {
  if (chain.outcome != dhcpv6_outcome::cut) return chain;
  // Where the walk stopped: the outermost message, or the one the nearest
  // whole relay wraps.
  std::span<const uint8_t> stop = msg;
  if (!chain.nearest_relay.empty())
    stop = find_option6(dhcpv6_options(chain.nearest_relay), opt6_relay_msg).value_or(stop);
  if (stop.empty() || stop[0] != dhcpv6_relay_forw) return chain;
  ++chain.relays;
  if (stop.size() >= dhcpv6_relay_header) chain.nearest_relay = stop;
  return chain;
}

std::optional<frame_summary> summarize_dhcpv6(std::span<const uint8_t> frame) {
  for (const link_guess& g : link_guesses) {
    const DLT& row = row_of(g.linktype);
    const auto msg = find_dhcpv6(frame, row);
    if (!msg) continue;
    const dhcpv6_chain chain = as_relayed(follow_dhcpv6(*msg), *msg);
    frame_summary s{};
    s.link = g.name;
    s.family = 6;
    s.chaddr = dhcpv6_source(chain, frame, row);
    add_dhcpv6_keys(s, chain);
    s.vlan = vlan_ids(frame, row);
    s.mac_local = locally_administered(s.chaddr);
    return s;
  }
  return std::nullopt;
}

constexpr bool every_guess_has_a_row() {
  for (const link_guess& g : link_guesses)
    if (row_of(g.linktype).linktype == -1) return false;
  return true;
}
static_assert(every_guess_has_a_row());

void append_ipv6_or_null(std::string& out, const std::optional<std::array<uint8_t, 16>>& a) {
  if (!a) {
    out += "null";
    return;
  }
  out += '"';
  out += ipv6_text(*a);
  out += '"';
}

template <typename T>
void append_number_or_null(std::string& out, const std::optional<T>& n) {
  if (n)
    append_number(out, *n);
  else
    out += "null";
}

// Each key's place in the line, '{' or ',' and its quoted name and colon,
// all made at compile time from json_keys.
struct key_prefixes {
  std::array<char, 512> text{};
  std::array<uint16_t, json_key_count + 1> at{};
};
constexpr key_prefixes make_key_prefixes() {
  key_prefixes p;
  size_t n = 0;
  for (size_t i = 0; i < json_key_count; ++i) {
    p.at[i] = static_cast<uint16_t>(n);
    p.text[n++] = i == 0 ? '{' : ',';
    p.text[n++] = '"';
    for (const char c : json_keys[i].name) p.text[n++] = c;
    p.text[n++] = '"';
    p.text[n++] = ':';
  }
  p.at[json_key_count] = static_cast<uint16_t>(n);
  return p;
}
constexpr key_prefixes key_prefix = make_key_prefixes();
static_assert(std::string_view(key_prefix.text.data(), 10) == R"({"sender":)");

constexpr size_t key_of(std::string_view name) {
  const size_t i = json_key_index(name);
  // A name missing from the table does not compile.
  return i < json_key_count ? i : throw "no such key";
}

bool has_value(key_family family, const frame_summary* f) {
  switch (family) {
    case key_family::every: return true;
    case key_family::both: return f != nullptr;
    case key_family::v4: return f != nullptr && !f->v6;
    case key_family::v6: return f != nullptr && f->v6.has_value();
  }
  return false;
}

// The hex strings of a relay agent's two sub-options as an object.
void append_hex_pair(std::string& out, const char* first, const std::optional<std::vector<uint8_t>>& a,
                     const std::optional<std::vector<uint8_t>>& b) {
  out += "{\"";
  out += first;
  out += "\":";
  append_hex_or_null(out, a);
  out += ",\"remote_id\":";
  append_hex_or_null(out, b);
  out += '}';
}

// The value of key i; false when the report has none (the key's null is
// written then). f is null only for the keys every report has.
template <size_t i>
bool append_value(std::string& out, const report_view& r, const frame_summary* f) {
  const dhcpv6_keys* v6 = f && f->v6 ? &*f->v6 : nullptr;
  switch (i) {
    case key_of("sender"):
      append_json_string(out, r.sender);
      return true;
    case key_of("length"):
      append_number(out, r.length);
      return true;
    case key_of("status"):
      append_json_string(out, status_text(r.status));
      return true;
    case key_of("link"):
      append_json_string(out, f->link);
      return true;
    case key_of("source_address"):
      out += '"';
      append_mac(out, f->chaddr);
      out += '"';
      return true;
    case key_of("relay_address"):
      if (v6) {
        append_ipv6_or_null(out, v6->relay_address);
      } else {
        out += '"';
        append_ipv4(out, f->relay);
        out += '"';
      }
      return true;
    case key_of("fingerprint"):
      append_json_string(out, f->fingerprint);
      return true;
    case key_of("request_list"):
      if (v6)
        append_number_list(out, v6->request_list);
      else
        append_number_list(out, f->request_list);
      return true;
    case key_of("time"):
      append_time(out, r.arrived);
      return true;
    case key_of("message_type"):
      if (!f->message_type) return false;
      append_number(out, unsigned{*f->message_type});
      return true;
    case key_of("vendor_class"):
      append_json_or_null(out, f->vendor_class);
      return true;
    case key_of("hostname"):
      append_json_or_null(out, f->hostname);
      return true;
    case key_of("options"):
      if (v6 ? !v6->options : !f->options) return false;
      if (v6)
        append_number_list(out, *v6->options);
      else
        append_number_list(out, *f->options);
      return true;
    case key_of("client_id"):
      append_hex_or_null(out, f->client_id);
      return true;
    case key_of("fqdn"):
      append_json_or_null(out, f->fqdn);
      return true;
    case key_of("requested_address"):
      if (v6) {
        append_ipv6_or_null(out, v6->requested_address);
        return true;
      }
      if (!f->requested_address) return false;
      out += '"';
      append_ipv4(out, *f->requested_address);
      out += '"';
      return true;
    case key_of("relay_agent"):
      if (v6) {
        if (!v6->relay_agent) return false;
        append_hex_pair(out, "interface_id", v6->relay_agent->interface_id,
                        v6->relay_agent->remote_id);
      } else {
        if (!f->relay_agent) return false;
        append_hex_pair(out, "circuit_id", f->relay_agent->circuit_id, f->relay_agent->remote_id);
      }
      return true;
    case key_of("vlan"):
      append_number_list(out, f->vlan);
      return true;
    case key_of("mac_local"):
      out += f->mac_local ? "true" : "false";
      return true;
    case key_of("family"):
      append_number(out, unsigned{f->family});
      return true;
    case key_of("duid_type"):
      append_number_or_null(out, v6->duid_type);
      return true;
    case key_of("enterprise"):
      append_number_or_null(out, v6->enterprise);
      return true;
  }
  return false;
}

// The JSON text of a string value without its quotes; false for any other value.
bool unquote(std::string_view& v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  v = v.substr(1, v.size() - 2);
  return true;
}

}  // namespace

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte starts none. The ranges are those of the Unicode standard's table of
// well-formed sequences: the second byte's range after E0, ED, F0 and F4
// leaves out overlong forms, surrogates and code points past U+10FFFF.
size_t utf8_sequence(std::string_view s) {
  const auto at = [s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80;  // range of the second byte
  uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return n;
}

bool summarize_frame(std::span<const uint8_t> frame, frame_summary& s) {
  // The first link type at which the message has its cookie, else the first
  // at which there is a message at all.
  std::optional<std::span<const uint8_t>> msg;
  const link_guess* link = nullptr;
  for (const link_guess& g : link_guesses) {
    const auto m = find_bootp(frame, row_of(g.linktype));
    if (!m) continue;
    const bool cookie = has_magic_cookie(*m);
    if (!msg || cookie) {
      msg = m;
      link = &g;
    }
    if (cookie) break;
  }
  if (!msg) {
    auto v6 = summarize_dhcpv6(frame);
    if (!v6) return false;
    s = std::move(*v6);
    return true;
  }
  const bootp_addresses a = addresses_of(msg);
  // One walk of the options finds every key's option, the list and the
  // codes in order; s keeps the room of the frame before.
  option_bodies body;
  std::span<const uint8_t> prl;
  if (!s.options) s.options.emplace();
  if (!scan_options(*msg, wanted_options, body, prl, &*s.options)) s.options.reset();
  s.link = link->name;
  s.chaddr = a.chaddr;
  s.relay = a.relay;
  // The fingerprint ends at the first zero code; the list of codes ends
  // there too, so both show the same request.
  s.request_list.assign(prl.begin(), std::find(prl.begin(), prl.end(), uint8_t{0}));
  // "1, 3, 6": at most five bytes a code of the 255 a list holds.
  std::array<char, 5 * 255> text;
  size_t n = 0;
  for (size_t i = 0; i < s.request_list.size(); ++i) {
    if (i > 0) {
      text[n++] = ',';
      text[n++] = ' ';
    }
    n = static_cast<size_t>(std::to_chars(text.data() + n, text.data() + text.size(), s.request_list[i]).ptr -
                            text.data());
  }
  s.fingerprint.assign(text.data(), n);
  s.message_type.reset();
  if (const auto& type = body[wanted(opt_message_type)]; type && type->size() == 1)
    s.message_type = (*type)[0];
  assign_text(s.vendor_class, body[wanted(opt_vendor_class)]);
  assign_text(s.hostname, body[wanted(opt_hostname)]);
  add_device_keys(s, frame, row_of(link->linktype), body);
  s.family = 4;
  s.v6.reset();
  return true;
}

std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame) {
  frame_summary s{};
  if (!summarize_frame(frame, s)) return std::nullopt;
  return s;
}

void append_text_line(std::string& out, const report_view& r) {
  out += r.sender;
  out += ' ';
  append_number(out, r.length);
  out += " bytes ";
  if (r.status != report_status::ok) {
    out += "rejected: ";
    out += status_text(r.status);
    return;
  }
  if (!r.frame) {
    out += "ok, no DHCP message in the frame";
    return;
  }
  out += "ok, source address: ";
  append_mac(out, r.frame->chaddr);
  out += ", relay address: ";
  if (const auto& v6 = r.frame->v6) {
    // As the agent's line for the frame: "raw6:" says the family.
    out += ipv6_text(v6->relay_address.value_or(std::array<uint8_t, 16>{}));
    out += ", raw6: ";
  } else {
    append_ipv4(out, r.frame->relay);
    out += ", raw: ";
  }
  out += r.frame->fingerprint;
}

std::string text_line(const report_view& r) {
  std::string line;
  append_text_line(line, r);
  return line;
}

namespace {

// Key i's place, name and value (or its null), written in a line that began
// at start. A template of its own for each key, so that the writer is the
// table's keys one after another, each with its own code, and no loop or
// jump a key.
template <size_t i>
void append_key(std::string& out, const report_view& r, const frame_summary* f, size_t start,
                line_spans* spans) {
  constexpr json_key k = json_keys[i];
  out.append(key_prefix.text.data() + key_prefix.at[i], key_prefix.at[i + 1] - key_prefix.at[i]);
  const size_t at = out.size();
  if (!has_value(k.family, f) || !append_value<i>(out, r, f)) out += k.null;
  if (spans) (*spans)[i] = {static_cast<uint32_t>(at - start), static_cast<uint32_t>(out.size() - at)};
}

template <size_t... i>
void append_keys(std::string& out, const report_view& r, const frame_summary* f, size_t start,
                 line_spans* spans, std::index_sequence<i...>) {
  (append_key<i>(out, r, f, start, spans), ...);
}

}  // namespace

void append_json_line(std::string& out, const report_view& r, line_spans* spans) {
  const size_t start = out.size();
  // Like the text line, a rejected report shows no frame.
  const frame_summary* f = r.status == report_status::ok && r.frame ? &*r.frame : nullptr;
  append_keys(out, r, f, start, spans, std::make_index_sequence<json_key_count>{});
  out += '}';
}

std::string json_line(const report_view& r) {
  std::string line;
  append_json_line(line, r);
  return line;
}

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  size_t i = 0;
  while (i < bytes.size()) {
    // A run of printable ASCII without a quote or backslash goes as it is.
    size_t plain = i;
    while (plain < bytes.size()) {
      const auto c = static_cast<uint8_t>(bytes[plain]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(bytes.substr(i, plain - i));
    i = plain;
    if (i == bytes.size()) break;
    const auto b = static_cast<uint8_t>(bytes[i]);
    const size_t n = utf8_sequence(bytes.substr(i));
    if (n == 0) {
      // Not UTF-8: the byte's value as a code point keeps the line valid and
      // the byte recognizable.
      append_u00(out, b);
      ++i;
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      append_u00(out, b);
      ++i;
    } else if (b == 0xC2 && static_cast<uint8_t>(bytes[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls: some terminals act on them.
      append_u00(out, static_cast<uint8_t>(bytes[i + 1]));
      i += 2;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string json_string(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

std::string rfc3339_utc(const timespec& t) {
  tm utc{};
  const time_t seconds = t.tv_sec;
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char s[64];
  std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(t.tv_nsec / 1'000'000));
  return s;
}

bool device_report_take(device_report& d, const json_key& k, std::string_view value) {
  const bool none = value == "null" || (!k.none.empty() && value == k.none);
  const bool string = k.encoding == key_encoding::text || k.encoding == key_encoding::plain ||
                      k.encoding == key_encoding::hex;
  // A string's text without the quotes, or none; false for any other value.
  const auto text = [&](std::optional<std::string>& out) {
    if (none) {
      out.reset();
      return true;
    }
    if (!string || !unquote(value)) return false;
    out.emplace(value);
    return true;
  };
  const auto required = [&](std::string& out) {
    if (value == "null" || !string || !unquote(value)) return false;
    if (none)
      out.clear();
    else
      out.assign(value);
    return true;
  };
  switch (k.field) {
    case device_field::none:
      return true;
    case device_field::agent:
      if (!required(d.agent)) return false;
      d.agent.resize(std::min(d.agent.size(), d.agent.rfind(':')));
      return true;
    case device_field::time:
      return required(d.time);
    case device_field::address:
      return required(d.address);
    case device_field::fingerprint:
      return required(d.fingerprint);
    case device_field::vendor_class:
      return text(d.vendor_class);
    case device_field::hostname:
      return text(d.hostname);
    case device_field::client_id:
      return text(d.client_id);
    case device_field::fqdn:
      return text(d.fqdn);
    case device_field::relay_address:
      return text(d.relay_address);
    case device_field::vlan:
      if (value.size() < 2 || value.front() != '[' || value.back() != ']') return false;
      d.vlan.clear();
      for (const char c : value.substr(1, value.size() - 2))
        if ((c >= '0' && c <= '9') || c == ',') d.vlan += c;
      return true;
    case device_field::mac_local:
      if (value != "true" && value != "false") return false;
      d.mac_local = value == "true";
      return true;
    case device_field::family:
      if (value != "4" && value != "6") return false;
      d.family = static_cast<uint8_t>(value[0] - '0');
      return true;
    case device_field::enterprise: {
      if (none) {
        d.enterprise.reset();
        return true;
      }
      uint32_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || end != value.data() + value.size()) return false;
      d.enterprise = n;
      return true;
    }
  }
  return false;
}

void device_report_finish(device_report& d) {
  if (d.family == 6 && d.client_id)
    d.duid = *d.client_id;
  else
    d.duid.clear();
}

std::optional<device_report> device_report_of_values(std::string_view line, const line_spans& spans) {
  device_report d;
  for (size_t i = 0; i < json_key_count; ++i) {
    const json_key& k = json_keys[i];
    if (k.field == device_field::none) continue;
    if (spans[i].at > line.size() || line.size() - spans[i].at < spans[i].size) return std::nullopt;
    if (!device_report_take(d, k, line.substr(spans[i].at, spans[i].size))) return std::nullopt;
  }
  device_report_finish(d);
  return d;
}

std::optional<device_report> device_report_of(const report_view& r) {
  if (r.status != report_status::ok || !r.frame) return std::nullopt;
  std::string line;
  line_spans spans;
  append_json_line(line, r, &spans);
  return device_report_of_values(line, spans);
}
