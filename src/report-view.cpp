#include "report-view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "dhcp-frame.h"
#include "dhcp-pcap.h"

namespace {

std::string mac_text(const std::array<uint8_t, 6>& a) {
  char s[18];
  std::snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

std::string ipv4_text(const std::array<uint8_t, 4>& a) {
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return s;
}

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

void append_u00(std::string& out, uint8_t value) {
  char u[7];
  std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(value));
  out += u;
}

// The options only the receiver reads (RFC 2132).
constexpr uint8_t opt_hostname = 12;      // section 3.14
constexpr uint8_t opt_message_type = 53;  // section 9.6
constexpr uint8_t opt_vendor_class = 60;  // section 9.13

// The body of option code as text, any bytes at all.
std::optional<std::string> option_text(std::span<const uint8_t> msg, uint8_t code) {
  const auto body = find_option(msg, code);
  if (!body) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(body->data()), body->size());
}

std::string json_or_null(const std::optional<std::string>& s) {
  return s ? json_string(*s) : "null";
}

}  // namespace

namespace {

// The table's row of a link type; the unknown row for one it lacks.
constexpr const DLT& row_of(int32_t linktype) {
  size_t i = 0;
  while (dlt[i].linktype != linktype && dlt[i].linktype != -1) ++i;
  return dlt[i];
}

constexpr bool every_guess_has_a_row() {
  for (const link_guess& g : link_guesses)
    if (row_of(g.linktype).linktype == -1) return false;
  return true;
}
static_assert(every_guess_has_a_row());

}  // namespace

std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame) {
  // The first link type at which the message has its cookie, else the first
  // at which there is a message at all.
  std::optional<std::span<const uint8_t>> msg;
  const char* link = nullptr;
  for (const link_guess& g : link_guesses) {
    const auto m = find_bootp(frame, row_of(g.linktype));
    if (!m || (msg && !has_magic_cookie(*m))) continue;
    msg = m;
    link = g.name;
    if (has_magic_cookie(*m)) break;
  }
  if (!msg) return std::nullopt;
  const bootp_addresses a = addresses_of(msg);
  const auto prl = walk_options(*msg).prl;
  // The fingerprint ends at the first zero code; the list of codes ends
  // there too, so both show the same request.
  std::vector<uint8_t> codes(prl.begin(), std::find(prl.begin(), prl.end(), uint8_t{0}));
  const auto type = find_option(*msg, opt_message_type);
  return frame_summary{link,
                       a.chaddr,
                       a.relay,
                       fingerprint_text(prl),
                       std::move(codes),
                       type && type->size() == 1 ? std::optional((*type)[0]) : std::nullopt,
                       option_text(*msg, opt_vendor_class),
                       option_text(*msg, opt_hostname)};
}

std::string text_line(const report_view& r) {
  std::string line = r.sender + " " + std::to_string(r.length) + " bytes ";
  if (r.status != report_status::ok) return line + "rejected: " + status_text(r.status);
  if (!r.frame) return line + "ok, no DHCP message in the frame";
  return line + "ok, source address: " + mac_text(r.frame->chaddr) +
         ", relay address: " + ipv4_text(r.frame->relay) + ", raw: " + r.frame->fingerprint;
}

std::string json_line(const report_view& r) {
  std::string line = "{\"sender\":" + json_string(r.sender) +
                     ",\"length\":" + std::to_string(r.length) +
                     ",\"status\":" + json_string(status_text(r.status));
  // Like the text line, a rejected report shows no frame.
  const frame_summary* f = r.status == report_status::ok && r.frame ? &*r.frame : nullptr;
  if (f) {
    line += ",\"link\":" + json_string(f->link) +
            ",\"source_address\":" + json_string(mac_text(f->chaddr)) +
            ",\"relay_address\":" + json_string(ipv4_text(f->relay)) +
            ",\"fingerprint\":" + json_string(f->fingerprint) + ",\"request_list\":[";
    for (size_t i = 0; i < f->request_list.size(); ++i) {
      if (i > 0) line += ',';
      line += std::to_string(f->request_list[i]);
    }
    line += ']';
  } else {
    line += ",\"link\":null,\"source_address\":null,\"relay_address\":null,\"fingerprint\":null"
            ",\"request_list\":null";
  }
  line += ",\"time\":" + json_string(rfc3339_utc(r.arrived));
  line += ",\"message_type\":" +
          (f && f->message_type ? std::to_string(*f->message_type) : std::string("null"));
  line += ",\"vendor_class\":" + (f ? json_or_null(f->vendor_class) : "null");
  line += ",\"hostname\":" + (f ? json_or_null(f->hostname) : "null");
  return line + "}";
}

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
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
  return out + "\"";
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
