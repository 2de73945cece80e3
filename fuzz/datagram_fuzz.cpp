// The receiver's datagram path: checking a datagram as a report, finding
// the DHCP message in the frame it carries, and both forms of its line,
// every JSON key held to a model of its own that reads the bytes by index.
// Also the round trip: a report written from the input as frame checks with
// the password it was written with, and only by chance with another.
//
// Input: a length byte and the password (a C string: it ends at a zero
// byte), a length byte and the sender text, then the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dhcp-frame.h"
#include "dhcp-pcap.h"
#include "fuzz_support.h"
#include "lib.h"
#include "report.h"
#include "report-view.h"

namespace {

// ---- UTF-8 (RFC 3629), decoded rather than matched against byte ranges.

// Length of the well-formed UTF-8 sequence at the start of s, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF.
size_t utf8_length(std::string_view s) {
  const auto at = [s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i) & 0x3Fu);
  }
  constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text a JSON reader must get back for a string of any bytes: valid
// UTF-8 as it is, every other byte as the code point of its value.
std::string json_text_of(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_length(bytes.substr(i));
    if (n == 0) {
      append_utf8(out, static_cast<uint8_t>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- A strict JSON reader (RFC 8259), enough to hold json_line to being
// one valid object in UTF-8 and to read its members back.

struct json_value {
  enum class kind { null, boolean, number, string, array, object } k = kind::null;
  std::string text;  // the decoded string, the number as written, "true" or "false"
  std::vector<json_value> items;  // of an array, or an object's values in order
  std::vector<std::string> keys;  // an object's keys, in the same order
};

class json_reader {
 public:
  explicit json_reader(std::string_view s) : s_(s) {}

  // The members of the one object the text holds; nullopt when the text is
  // anything else or a key repeats.
  std::optional<std::map<std::string, json_value>> object() {
    std::map<std::string, json_value> members;
    ws();
    if (!eat('{')) return std::nullopt;
    ws();
    if (!eat('}')) {
      do {
        ws();
        std::string key;
        if (!string(key)) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        json_value v;
        if (!value(v, 0)) return std::nullopt;
        if (!members.emplace(std::move(key), std::move(v)).second) return std::nullopt;
        ws();
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    ws();
    if (i_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number(std::string& out) {
    const size_t from = i_;
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    out = std::string(s_.substr(from, i_ - from));
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& code) {
    if (s_.size() - i_ < 4) return false;
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s_[i_++]);
      if (h < 0) return false;
      code = code * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;  // a raw control character
      if (c >= 0x80) {
        const size_t n = utf8_length(s_.substr(i_));
        if (n == 0) return false;  // not UTF-8
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }
  bool value(json_value& v, int depth) {
    if (depth > 32) return false;
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      v.k = json_value::kind::string;
      return string(v.text);
    }
    if (c == '{' || c == '[') {
      v.k = c == '{' ? json_value::kind::object : json_value::kind::array;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (eat(close)) return true;
      do {
        std::string key;
        if (c == '{') {
          ws();
          if (!string(key)) return false;
          ws();
          if (!eat(':')) return false;
        }
        json_value inner;
        if (!value(inner, depth + 1)) return false;
        if (c == '{') v.keys.push_back(std::move(key));
        v.items.push_back(std::move(inner));
        ws();
      } while (eat(','));
      return eat(close);
    }
    if (literal("null")) {
      v.k = json_value::kind::null;
      return true;
    }
    for (const char* word : {"true", "false"}) {
      if (literal(word)) {
        v.k = json_value::kind::boolean;
        v.text = word;
        return true;
      }
    }
    v.k = json_value::kind::number;
    return number(v.text);
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- What a datagram must come to.

report_status model_status(std::span<const uint8_t> d, const char* password) {
  if (d.size() < report_header_size || d[0] != 1 || d[1] != 5) return report_status::bad_header;
  if ((size_t{d[2]} << 8 | d[3]) != d.size() - report_header_size) return report_status::bad_length;
  if (fuzz::be32(d, 4) != fuzz::reference_report_checksum(d, password))
    return report_status::bad_checksum;
  return report_status::ok;
}

bool is_string(const std::map<std::string, json_value>& o, const char* key, std::string_view want) {
  const auto it = o.find(key);
  return it != o.end() && it->second.k == json_value::kind::string && it->second.text == want;
}

bool is_null(const std::map<std::string, json_value>& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.k == json_value::kind::null;
}

// ---- The keys that tell devices apart, worked out again from the bytes by
// index, apart from the receiver's own walk and formatting.

using bytes = std::vector<uint8_t>;

// Every option read in full, in order, up to END; cut is set when one runs
// past the end of the message (its length byte or its body).
struct model_walk {
  std::vector<std::pair<uint8_t, bytes>> options;
  bool cut = false;
  bool cookie = false;
};

model_walk walk_model(std::span<const uint8_t> msg) {
  model_walk w;
  constexpr uint8_t cookie[4] = {99, 130, 83, 99};
  if (msg.size() < 240 || !std::equal(cookie, cookie + 4, msg.begin() + 236)) return w;
  w.cookie = true;
  size_t i = 240;
  while (i < msg.size() && msg[i] != 255) {
    if (msg[i] == 0) {
      ++i;
      continue;
    }
    if (i + 1 == msg.size() || i + 2 + msg[i + 1] > msg.size()) {
      w.cut = true;
      break;
    }
    w.options.emplace_back(msg[i], bytes(msg.begin() + static_cast<ptrdiff_t>(i) + 2,
                                         msg.begin() + static_cast<ptrdiff_t>(i) + 2 + msg[i + 1]));
    i += 2 + size_t{msg[i + 1]};
  }
  return w;
}

std::optional<bytes> first_body(const model_walk& w, uint8_t code) {
  for (const auto& [c, body] : w.options)
    if (c == code) return body;
  return std::nullopt;
}

std::string hex_of(const bytes& b) {
  std::string s;
  for (const uint8_t x : b) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", x);
    s += two;
  }
  return s;
}

// Option 81: flags, two RCODEs, the name; with flag E (4) the name is labels.
std::optional<std::string> model_fqdn(const std::optional<bytes>& body) {
  if (!body || body->size() < 3) return std::nullopt;
  const bytes& b = *body;
  if ((b[0] & 4) == 0) return std::string(b.begin() + 3, b.end());
  std::vector<std::string> labels;
  size_t i = 3;
  while (i < b.size()) {
    const size_t len = b[i++];
    if (len == 0) {
      if (i != b.size()) return std::nullopt;
      break;
    }
    if (len >= 64 || i + len > b.size()) return std::nullopt;
    std::string label;
    for (size_t k = i; k < i + len; ++k) {
      if (b[k] == '.' || b[k] == '\\') label += '\\';
      label += static_cast<char>(b[k]);
    }
    labels.push_back(label);
    i += len;
  }
  std::string name;
  for (size_t k = 0; k < labels.size(); ++k) name += (k ? "." : "") + labels[k];
  return name;
}

struct model_relay {
  std::optional<bytes> circuit_id, remote_id;
};

// Option 82: sub-options 1 and 2, the first of each; none may run past it.
std::optional<model_relay> model_relay_agent(const std::optional<bytes>& body) {
  if (!body) return std::nullopt;
  const bytes& b = *body;
  model_relay r;
  for (size_t i = 0; i < b.size();) {
    if (b.size() - i < 2 || b.size() - i - 2 < b[i + 1]) return std::nullopt;
    const bytes sub(b.begin() + static_cast<ptrdiff_t>(i) + 2,
                    b.begin() + static_cast<ptrdiff_t>(i) + 2 + b[i + 1]);
    if (b[i] == 1 && !r.circuit_id) r.circuit_id = sub;
    if (b[i] == 2 && !r.remote_id) r.remote_id = sub;
    i += 2 + size_t{b[i + 1]};
  }
  return r;
}

// The tags in front of the IPv4 header where the link layer has a type
// field: at byte 12 of Ethernet (tags from byte 14), at byte 14 of Linux
// cooked v1 (tags from 16), at byte 0 of cooked v2 (tags behind its 20-byte
// header). A tag is its TCI, the id in the low 12 bits, then the type of what
// follows it.
std::vector<uint16_t> model_vlan(std::span<const uint8_t> frame, std::string_view link) {
  size_t type_at, tag_at;
  if (link == "ethernet") {
    type_at = 12;
    tag_at = 14;
  } else if (link == "linux-cooked") {
    type_at = 14;
    tag_at = 16;
  } else if (link == "linux-cooked-v2") {
    type_at = 0;
    tag_at = 20;
  } else {
    return {};
  }
  std::vector<uint16_t> ids;
  while (type_at + 2 <= frame.size() && tag_at + 4 <= frame.size()) {
    const unsigned type = unsigned{frame[type_at]} << 8 | frame[type_at + 1];
    if (type != 0x8100 && type != 0x88A8 && type != 0x9100) break;
    ids.push_back(static_cast<uint16_t>((frame[tag_at] & 0x0F) << 8 | frame[tag_at + 1]));
    type_at = tag_at + 2;
    tag_at += 4;
  }
  return ids;
}

struct guess {
  uint8_t row;  // of the agent's link-type table
  const char* name;
};
// Ethernet, cooked v1 and v2, raw IP, OpenBSD loopback, BSD loopback,
// IEEE 802, 802.11 and 802.11 with radio header.
constexpr guess order[] = {{1, "ethernet"}, {6, "linux-cooked"}, {7, "linux-cooked-v2"},
                           {3, "raw-ip"},   {9, "loop"},         {0, "null"},
                           {2, "ieee802"},  {4, "ieee802-11"},   {5, "ieee802-11-radio"}};

std::string ipv6_of(const uint8_t* a) {
  char text[INET6_ADDRSTRLEN];
  FUZZ_CHECK(inet_ntop(AF_INET6, a, text, sizeof text) != nullptr);
  return text;
}

std::optional<bytes> body6(std::span<const uint8_t> m, size_t begin, size_t end, size_t code) {
  const auto o = fuzz::option6(m, begin, end, code);
  if (!o) return std::nullopt;
  return bytes(m.begin() + static_cast<long>(o->begin), m.begin() + static_cast<long>(o->end));
}

// A DHCPv6 summary against the message at the first link type that has one:
// every key read again by index from the chain follow_dhcpv6 gives (the chain
// itself is held to its model by the frame harness).
void check_summary6(const frame_summary& s, std::span<const uint8_t> frame) {
  const guess* g = nullptr;
  std::optional<std::span<const uint8_t>> msg;
  for (const guess& o : order) {
    msg = find_dhcpv6(frame, dlt[o.row]);
    if (msg) {
      g = &o;
      break;
    }
  }
  FUZZ_CHECK(g != nullptr);
  FUZZ_CHECK(std::string_view(s.link) == g->name);
  FUZZ_CHECK(s.family == 6 && s.v6.has_value());
  const dhcpv6_chain c = follow_dhcpv6(*msg);
  const dhcpv6_keys& k = *s.v6;
  // The relays walked again by index, as the receiver reads them: the
  // nearest relay read is the innermost of the first eight Relay-forward
  // messages whose 34-byte header is whole, also one whose Relay Message
  // option is missing, empty or cut short (the walk stops there).
  std::span<const uint8_t> r;
  std::span<const uint8_t> at = *msg;
  for (int depth = 0; depth < 8 && !at.empty() && at[0] == 12 && at.size() >= 34; ++depth) {
    r = at;
    const auto inner = fuzz::option6(at, 34, at.size(), 9);
    if (!inner || inner->end == inner->begin) break;
    at = at.subspan(inner->begin, inner->end - inner->begin);
  }
  if ((*msg)[0] != 12) {
    FUZZ_CHECK(r.empty());
    FUZZ_CHECK(s.chaddr == dhcpv6_source(c, frame, dlt[g->row]));
  } else {
    // Relayed, whole or not: option 79 of the nearest relay read (hardware
    // type 1), else a DUID-LLT or DUID-LL of hardware type 1, else zeros;
    // never the frame's own source.
    std::array<uint8_t, 6> source{};
    const auto lla = r.empty() ? std::nullopt : body6(r, 34, r.size(), 79);
    const auto& in = c.inner;
    const size_t options = !in.empty() && in[0] == 13 ? 34 : 4;
    const auto duid = in.size() >= options ? body6(in, options, in.size(), 1) : std::nullopt;
    if (lla && lla->size() >= 8 && (*lla)[0] == 0 && (*lla)[1] == 1) {
      std::copy_n(lla->begin() + 2, 6, source.begin());
    } else if (duid && duid->size() >= 4 && (*duid)[2] == 0 && (*duid)[3] == 1 &&
               (*duid)[0] == 0 && ((*duid)[1] == 1 || (*duid)[1] == 3)) {
      const size_t mac = (*duid)[1] == 1 ? 8 : 4;
      if (duid->size() >= mac + 6) std::copy_n(duid->begin() + static_cast<long>(mac), 6, source.begin());
    }
    FUZZ_CHECK(s.chaddr == source);
  }
  std::vector<uint16_t> oro;
  for (size_t i = 0; i + 1 < c.oro.size(); i += 2)
    oro.push_back(static_cast<uint16_t>(c.oro[i] << 8 | c.oro[i + 1]));
  FUZZ_CHECK(k.request_list == oro);
  FUZZ_CHECK(s.fingerprint == fingerprint_text6(c.oro));
  FUZZ_CHECK(!s.hostname);
  FUZZ_CHECK(k.relay_address.has_value() == !r.empty());
  FUZZ_CHECK(k.relay_agent.has_value() == !r.empty());
  if (!r.empty()) {
    FUZZ_CHECK(r.size() >= 34 && r[0] == 12);
    FUZZ_CHECK(std::equal(k.relay_address->begin(), k.relay_address->end(), r.begin() + 2));
    FUZZ_CHECK(k.relay_agent->interface_id == body6(r, 34, r.size(), 18));
    FUZZ_CHECK(k.relay_agent->remote_id == body6(r, 34, r.size(), 37));
  }
  const auto m = c.inner;
  FUZZ_CHECK(s.message_type.has_value() == !m.empty());
  if (m.empty()) {
    FUZZ_CHECK(!k.options && !s.client_id && !k.duid_type && !k.enterprise && !s.vendor_class &&
               !s.fqdn && !k.requested_address);
    return;
  }
  FUZZ_CHECK(*s.message_type == m[0]);
  const size_t begin = (m[0] == 12 || m[0] == 13) ? 34 : 4;
  if (m.size() < begin) {
    FUZZ_CHECK(k.options && k.options->empty() && !s.client_id);
    return;
  }
  // The option codes in order, unless one runs past the message.
  std::optional<std::vector<uint16_t>> codes{std::vector<uint16_t>{}};
  for (size_t i = begin; i < m.size();) {
    const auto len = m.size() - i >= 4 ? size_t{m[i + 2]} << 8 | m[i + 3] : SIZE_MAX;
    if (len == SIZE_MAX || m.size() - i - 4 < len) {
      codes.reset();
      break;
    }
    codes->push_back(static_cast<uint16_t>(m[i] << 8 | m[i + 1]));
    i += 4 + len;
  }
  FUZZ_CHECK(k.options == codes);
  const auto duid = body6(m, begin, m.size(), 1);
  FUZZ_CHECK(s.client_id == duid);
  FUZZ_CHECK(k.duid_type.has_value() == (duid && duid->size() >= 2));
  if (k.duid_type) FUZZ_CHECK(*k.duid_type == ((*duid)[0] << 8 | (*duid)[1]));
  // Vendor class: enterprise number, then items of a 2-byte length and data.
  const auto vendor = body6(m, begin, m.size(), 16);
  FUZZ_CHECK(k.enterprise.has_value() == (vendor && vendor->size() >= 4));
  if (k.enterprise) FUZZ_CHECK(*k.enterprise == fuzz::be32(*vendor, 0));
  std::optional<std::string> item;
  if (vendor && vendor->size() >= 6) {
    const size_t len = size_t{(*vendor)[4]} << 8 | (*vendor)[5];
    if (vendor->size() - 6 >= len) item.emplace(vendor->begin() + 6, vendor->begin() + 6 + static_cast<long>(len));
  }
  FUZZ_CHECK(s.vendor_class == item);
  // Option 39's flags, then the name in labels: decoded as option 81's with
  // flag E, whose body puts two RCODEs between the flags and the name.
  const auto fqdn = body6(m, begin, m.size(), 39);
  std::optional<bytes> as81;
  if (fqdn && !fqdn->empty()) {
    as81 = bytes{0x04, 0, 0};
    as81->insert(as81->end(), fqdn->begin() + 1, fqdn->end());
  }
  FUZZ_CHECK(s.fqdn == model_fqdn(as81));
  std::optional<std::array<uint8_t, 16>> asked;
  if (const auto ia = body6(m, begin, m.size(), 3); ia && ia->size() >= 12) {
    // Address, preferred and valid lifetimes: 24 bytes, or no address.
    if (const auto a = body6(*ia, 12, ia->size(), 5); a && a->size() >= 24) {
      asked.emplace();
      std::copy_n(a->begin(), 16, asked->begin());
    }
  }
  FUZZ_CHECK(k.requested_address == asked);
}

// summarize_frame against its parts: the link types in the receiver's order,
// the first whose message has the magic cookie, else the first with a message;
// failing both, the first with a DHCPv6 message.
std::optional<frame_summary> check_summary(std::span<const uint8_t> frame) {
  const auto s = summarize_frame(frame);
  std::optional<std::span<const uint8_t>> msg;
  const char* link = nullptr;
  for (const guess& g : order) {
    const auto m = find_bootp(frame, dlt[g.row]);
    if (!m) continue;
    const bool cookie = m->size() >= 240 && (*m)[236] == 99 && (*m)[237] == 130 &&
                        (*m)[238] == 83 && (*m)[239] == 99;
    if (!msg || cookie) {
      msg = m;
      link = g.name;
    }
    if (cookie) break;
  }
  if (!msg) {
    const bool v6 = std::any_of(std::begin(order), std::end(order), [&](const guess& g) {
      return find_dhcpv6(frame, dlt[g.row]).has_value();
    });
    FUZZ_CHECK(s.has_value() == v6);
    if (s) {
      check_summary6(*s, frame);
      FUZZ_CHECK(s->vlan == model_vlan(frame, s->link));
      FUZZ_CHECK(s->mac_local == ((s->chaddr[0] & 2) != 0));
    }
    return s;
  }
  FUZZ_CHECK(s.has_value());
  FUZZ_CHECK(std::string_view(s->link) == link);
  FUZZ_CHECK(s->family == 4 && !s->v6);
  const bootp_addresses a = addresses_of(msg);
  FUZZ_CHECK(s->chaddr == a.chaddr);
  FUZZ_CHECK(s->relay == a.relay);
  FUZZ_CHECK(s->fingerprint == fingerprint_text(walk_options(*msg).prl));

  const model_walk w = walk_model(*msg);
  std::optional<bytes> codes;
  if (w.cookie && !w.cut) {
    codes.emplace();
    for (const auto& o : w.options) codes->push_back(o.first);
  }
  FUZZ_CHECK(s->options == codes);
  FUZZ_CHECK(s->client_id == first_body(w, 61));
  FUZZ_CHECK(s->fqdn == model_fqdn(first_body(w, 81)));
  const auto ask = first_body(w, 50);
  FUZZ_CHECK(s->requested_address.has_value() == (ask && ask->size() == 4));
  if (s->requested_address) FUZZ_CHECK(std::equal(ask->begin(), ask->end(), s->requested_address->begin()));
  const auto relay = model_relay_agent(first_body(w, 82));
  FUZZ_CHECK(s->relay_agent.has_value() == relay.has_value());
  if (relay) {
    FUZZ_CHECK(s->relay_agent->circuit_id == relay->circuit_id);
    FUZZ_CHECK(s->relay_agent->remote_id == relay->remote_id);
  }
  FUZZ_CHECK(s->vlan == model_vlan(frame, s->link));
  const uint8_t* ch = msg->data() + 28;
  FUZZ_CHECK(s->mac_local == ((ch[0] & 2) != 0 && std::any_of(ch, ch + 6, [](uint8_t b) { return b != 0; })));
  return s;
}

bool is_hex_or_null(const json_value& v, const std::optional<bytes>& want) {
  if (!want) return v.k == json_value::kind::null;
  return v.k == json_value::kind::string && v.text == hex_of(*want);
}

template <typename T>
bool is_number_list(const json_value& v, const std::vector<T>& want) {
  if (v.k != json_value::kind::array || v.items.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (v.items[i].k != json_value::kind::number || v.items[i].text != std::to_string(want[i]))
      return false;
  return true;
}

template <typename T>
bool is_number_or_null(const std::map<std::string, json_value>& o, const char* key,
                       const std::optional<T>& want) {
  const auto it = o.find(key);
  if (it == o.end()) return false;
  if (!want) return it->second.k == json_value::kind::null;
  return it->second.k == json_value::kind::number && it->second.text == std::to_string(*want);
}

// The keys of a DHCPv6 line against the summary it shows.
bool dhcpv6_keys_match(const std::map<std::string, json_value>& o, const frame_summary& f) {
  const dhcpv6_keys& k = *f.v6;
  const auto at = [&o](const char* key) -> const json_value& {
    static const json_value missing{json_value::kind::array, "missing", {}, {}};
    const auto it = o.find(key);
    return it == o.end() ? missing : it->second;
  };
  if (!is_number_list(at("request_list"), k.request_list)) return false;
  if (k.options ? !is_number_list(at("options"), *k.options) : !is_null(o, "options")) return false;
  if (!is_hex_or_null(at("client_id"), f.client_id)) return false;
  if (!is_number_or_null(o, "duid_type", k.duid_type)) return false;
  if (!is_number_or_null(o, "enterprise", k.enterprise)) return false;
  if (!is_number_or_null(o, "message_type", f.message_type)) return false;
  if (f.vendor_class ? !is_string(o, "vendor_class", json_text_of(*f.vendor_class))
                     : !is_null(o, "vendor_class"))
    return false;
  if (!is_null(o, "hostname")) return false;
  if (f.fqdn ? !is_string(o, "fqdn", json_text_of(*f.fqdn)) : !is_null(o, "fqdn")) return false;
  if (k.relay_address ? !is_string(o, "relay_address", ipv6_of(k.relay_address->data()))
                      : !is_null(o, "relay_address"))
    return false;
  if (k.requested_address ? !is_string(o, "requested_address", ipv6_of(k.requested_address->data()))
                          : !is_null(o, "requested_address"))
    return false;
  const json_value& relay = at("relay_agent");
  if (k.relay_agent) {
    if (relay.k != json_value::kind::object ||
        relay.keys != std::vector<std::string>{"interface_id", "remote_id"} ||
        !is_hex_or_null(relay.items[0], k.relay_agent->interface_id) ||
        !is_hex_or_null(relay.items[1], k.relay_agent->remote_id))
      return false;
  } else if (relay.k != json_value::kind::null) {
    return false;
  }
  if (!is_number_list(at("vlan"), f.vlan)) return false;
  const json_value& local = at("mac_local");
  return local.k == json_value::kind::boolean && local.text == (f.mac_local ? "true" : "false");
}

// The new keys of a line against the summary it shows.
bool device_keys_match(const std::map<std::string, json_value>& o, const frame_summary& f) {
  const auto at = [&o](const char* key) -> const json_value& {
    static const json_value missing{json_value::kind::array, "missing", {}, {}};
    const auto it = o.find(key);
    return it == o.end() ? missing : it->second;
  };
  const json_value& family = at("family");
  if (family.k != json_value::kind::number || family.text != std::to_string(f.family)) return false;
  if (f.v6) return dhcpv6_keys_match(o, f);
  if (!is_null(o, "duid_type") || !is_null(o, "enterprise")) return false;
  const json_value& options = at("options");
  if (f.options ? !is_number_list(options, *f.options) : options.k != json_value::kind::null)
    return false;
  if (!is_hex_or_null(at("client_id"), f.client_id)) return false;
  if (f.fqdn ? !is_string(o, "fqdn", json_text_of(*f.fqdn)) : !is_null(o, "fqdn")) return false;
  if (f.requested_address ? !is_string(o, "requested_address", fuzz::ipv4_text(*f.requested_address))
                          : !is_null(o, "requested_address"))
    return false;
  const json_value& relay = at("relay_agent");
  if (f.relay_agent) {
    if (relay.k != json_value::kind::object ||
        relay.keys != std::vector<std::string>{"circuit_id", "remote_id"} ||
        !is_hex_or_null(relay.items[0], f.relay_agent->circuit_id) ||
        !is_hex_or_null(relay.items[1], f.relay_agent->remote_id))
      return false;
  } else if (relay.k != json_value::kind::null) {
    return false;
  }
  if (!is_number_list(at("vlan"), f.vlan)) return false;
  const json_value& local = at("mac_local");
  return local.k == json_value::kind::boolean && local.text == (f.mac_local ? "true" : "false");
}

// Both lines of a report view.
void check_lines(const report_view& r) {
  const std::string text = text_line(r);
  const std::string head = r.sender + " " + std::to_string(r.length) + " bytes ";
  FUZZ_CHECK_SHOWING(text.compare(0, head.size(), head) == 0, text);
  const std::string rest = text.substr(head.size());
  if (r.status != report_status::ok) {
    FUZZ_CHECK_SHOWING(rest == std::string("rejected: ") + status_text(r.status), text);
  } else if (!r.frame) {
    FUZZ_CHECK_SHOWING(rest == "ok, no DHCP message in the frame", text);
  } else if (r.frame->v6) {
    const auto& relay = r.frame->v6->relay_address;
    FUZZ_CHECK_SHOWING(rest == "ok, source address: " + fuzz::mac_text(r.frame->chaddr) +
                                   ", relay address: " + (relay ? ipv6_of(relay->data()) : "::") +
                                   ", raw6: " + r.frame->fingerprint,
                       text);
  } else {
    FUZZ_CHECK_SHOWING(rest == "ok, source address: " + fuzz::mac_text(r.frame->chaddr) +
                                   ", relay address: " + fuzz::ipv4_text(r.frame->relay) +
                                   ", raw: " + r.frame->fingerprint,
                       text);
  }

  const std::string json = json_line(r);
  // One line, and nothing a terminal would act on: no C0 control, no DEL,
  // no C1 control (U+0080 to U+009F) unescaped.
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<uint8_t>(json[i]);
    FUZZ_CHECK_SHOWING(c >= 0x20 && c != 0x7F, json);
    const bool c1 = c == 0xC2 && i + 1 < json.size() && static_cast<uint8_t>(json[i + 1]) < 0xA0;
    FUZZ_CHECK_SHOWING(!c1, json);
  }
  const auto o = json_reader(json).object();
  FUZZ_CHECK_SHOWING(o.has_value(), json);
  FUZZ_CHECK_SHOWING(is_string(*o, "sender", json_text_of(r.sender)), json);
  const auto length = o->find("length");
  FUZZ_CHECK_SHOWING(length != o->end() && length->second.k == json_value::kind::number &&
                         length->second.text == std::to_string(r.length),
                     json);
  FUZZ_CHECK_SHOWING(is_string(*o, "status", status_text(r.status)), json);
  if (r.frame) {
    FUZZ_CHECK_SHOWING(is_string(*o, "link", r.frame->link), json);
    FUZZ_CHECK_SHOWING(is_string(*o, "source_address", fuzz::mac_text(r.frame->chaddr)), json);
    if (!r.frame->v6)
      FUZZ_CHECK_SHOWING(is_string(*o, "relay_address", fuzz::ipv4_text(r.frame->relay)), json);
    FUZZ_CHECK_SHOWING(is_string(*o, "fingerprint", r.frame->fingerprint), json);
    FUZZ_CHECK_SHOWING(device_keys_match(*o, *r.frame), json);
  } else {
    for (const char* key : {"link", "source_address", "relay_address", "fingerprint", "options",
                            "client_id", "fqdn", "requested_address", "relay_agent", "vlan",
                            "mac_local", "family", "duid_type", "enterprise"})
      FUZZ_CHECK_SHOWING(is_null(*o, key), json);
  }
}

report_view view(const std::string& sender, size_t length, report_status status,
                 std::optional<frame_summary> frame) {
  report_view r{};
  r.sender = sender;
  r.length = length;
  r.status = status;
  r.frame = std::move(frame);
  return r;
}

report_key key;  // 4 KiB; made anew for every input's password

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in{std::span(data, size)};
  const std::string password_bytes = in.counted_string();
  const char* const password = password_bytes.c_str();
  const std::string sender = in.counted_string();
  const std::span<const uint8_t> datagram = in.rest;

  // The input as a received datagram.
  const report_status status = check_report(datagram, password);
  FUZZ_CHECK(status == model_status(datagram, password));
  const auto carried = datagram.subspan(std::min<size_t>(datagram.size(), report_header_size));
  const auto summary = check_summary(carried);
  check_lines(view(sender, datagram.size(), status,
                   status == report_status::ok ? summary : std::nullopt));

  // The input as a frame, written into a report and checked back.
  report_key_init(key, password);
  std::array<uint8_t, sendbuffer_size> buf;
  const size_t len = write_report(buf, datagram, key);
  const size_t framelen = std::min<size_t>(datagram.size(), sendbuffer_size - report_header_size);
  FUZZ_CHECK(len == framelen + report_header_size);
  const std::span<const uint8_t> report(buf.data(), len);
  FUZZ_CHECK(report[0] == 1 && report[1] == 5);
  FUZZ_CHECK((size_t{report[2]} << 8 | report[3]) == framelen);
  FUZZ_CHECK(std::equal(report.begin() + report_header_size, report.end(), datagram.begin()));
  FUZZ_CHECK(fuzz::be32(report, 4) == fuzz::reference_report_checksum(report, password));
  FUZZ_CHECK(check_report(report, password) == report_status::ok);

  // Another password: the first character changed, or one character where
  // there was none. It passes only where its checksum happens to agree.
  std::string other(password);
  if (other.empty())
    other = "x";
  else
    other[0] = static_cast<char>(other[0] == 'x' ? 'y' : 'x');
  const report_status with_other = check_report(report, other.c_str());
  const bool agrees = fuzz::be32(report, 4) == fuzz::reference_report_checksum(report, other.c_str());
  FUZZ_CHECK(with_other == (agrees ? report_status::ok : report_status::bad_checksum));

  // Any change to the carried frame is caught by the checksum.
  if (framelen > 0) {
    std::array<uint8_t, sendbuffer_size> bent = buf;
    bent[report_header_size + framelen / 2] ^= 0x01;
    FUZZ_CHECK(check_report(std::span<const uint8_t>(bent.data(), len), password) ==
               report_status::bad_checksum);
  }

  const auto frame = report.subspan(report_header_size);
  check_lines(view(sender, len, report_status::ok, check_summary(frame)));
  return 0;
}
