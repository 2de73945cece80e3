/*
 * Tracks which DHCP servers answer, judges each against an optional allow list, and turns the
 * result into log lines, status text and metrics. The allow list is parsed first and kept in the
 * table; each answer then goes through note_server_answer, which finds or adds the server's entry
 * and hands back lines for the caller to print. The verdict is taken once, when a server enters
 * the table, so the list has to be in place before the first answer. Servers beyond the table's
 * limit share a few common counters. The report functions only read the table.
 */
#include "servers.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

#include "metrics.h"

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. An entry of
// blanks alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is no hex digit, which callers must test before they shift the
// value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two-digit hex bytes, all with one of ':' or '-' between each pair, or
// none at all; nullopt for anything else.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view s) {
  std::vector<uint8_t> out;
  // The third character decides for the whole text. In "0102:03" it is '0', so no separators are
  // expected and the later ':' fails as a digit.
  const bool separated = s.size() > 2 && (s[2] == ':' || s[2] == '-');
  size_t i = 0;
  while (i < s.size()) {
    // A single digit left over, as in "012", is refused. Empty text never enters the loop and
    // yields an empty list, which the caller's length check has to catch.
    if (s.size() - i < 2) return std::nullopt;
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i == s.size()) break;
    if (!separated) continue;
    if (s[i] != ':' && s[i] != '-') return std::nullopt;
    if (++i == s.size()) return std::nullopt;  // a separator at the end
  }
  return out;
}

// A true result only means that hex bytes are tried first. "fd::1" also has ':' in third place,
// fails as hex bytes at its second ':', and is then read as an IPv6 address.
bool separated_pairs(std::string_view s) { return s.size() > 2 && (s[2] == ':' || s[2] == '-'); }

std::string hex_text(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

std::string mac_text(const std::array<uint8_t, 6>& m) {
  // Six pairs, five colons and the terminator make 18 bytes.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

std::string ipv4_text(const uint8_t* a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

// What each label and word of a line shows, escaped as label values are
// (every value is made of numbers and hex here, but the rule is kept where
// the text is made, not at each caller).
struct identity_words {
  std::string family, server, address, mac;
};

identity_words words_of(const server_identity& id) {
  identity_words w;
  const bool v4 = id.family == 4;
  w.family = v4 ? "ipv4" : "ipv6";
  if (id.server_len == 0) w.server = "none";
  else if (v4) w.server = ipv4_text(id.server.data());
  else w.server = hex_text(id.server.data(), id.server_len);
  w.address = v4 ? ipv4_text(id.address.data()) : ipv6_text(id.address);
  w.mac = id.has_mac ? mac_text(id.mac) : "none";
  // Callers put these words into lines and labels as they are; escaping them again there would
  // double the escapes.
  for (std::string* s : {&w.family, &w.server, &w.address, &w.mac}) *s = metrics_escape(*s);
  return w;
}

const char* type_name(uint8_t family, uint8_t type) {
  // The family has to be settled first because the numbers overlap: 2 is an Offer in DHCPv4 but an
  // Advertise in DHCPv6. Null means the type has no name here, and answer_words then writes the
  // number, such as "type-9".
  if (family == 4) {
    switch (type) {
      case 0: return "BOOTREPLY";  // no message type: a BOOTP server's answer
      case 2: return "Offer";
      case 5: return "Ack";
      case 6: return "Nak";
      default: return nullptr;
    }
  }
  switch (type) {
    case 2: return "Advertise";
    case 7: return "Reply";
    case 10: return "Reconfigure";
    case dhcpv6_relay_repl: return "Relay-reply";
    default: return nullptr;
  }
}

// "answer=Offer client=... vlan=... relay=..." for a line.
std::string answer_words(const server_answer& a, const std::vector<uint16_t>& vlans) {
  const char* name = type_name(a.id.family, a.type);
  std::string s = "answer=";
  s += name != nullptr ? name : "type-" + std::to_string(a.type);
  s += " client=";
  if (a.client_len == 0) s += "none";
  else if (a.id.family == 4) s += mac_text({a.client[0], a.client[1], a.client[2], a.client[3], a.client[4], a.client[5]});
  else s += hex_text(a.client.data(), a.client_len);
  s += " vlan=";
  if (vlans.empty()) s += "none";
  for (size_t i = 0; i < vlans.size(); ++i) {
    if (i != 0) s += ',';
    s += std::to_string(vlans[i]);
  }
  s += " relay=";
  if (!a.relayed) s += "none";
  else if (a.id.family == 4) s += ipv4_text(a.relay.data());
  else s += ipv6_text(a.relay);
  return metrics_escape(s);
}

const char* check_word(server_check c) {
  switch (c) {
    case server_check::allowed: return "yes";
    case server_check::unexpected: return "no";
    default: return "unchecked";
  }
}

std::string unexpected_line(const char* head, const server_answer& a,
                            const std::vector<uint16_t>& vlans, uint64_t answers,
                            uint64_t since) {
  std::string s = head;
  s += identity_text(a.id) + " " + answer_words(a, vlans) + " answers=" + std::to_string(answers);
  // Both counts are equal on a server's first line, where the second would add nothing. With 6
  // answers and 5 since the last line, the text ends in "answers=6 since_last_line=5".
  if (since != answers) s += " since_last_line=" + std::to_string(since);
  return s;
}

}  // namespace

// Splits the text at commas and sorts the entries into IPv4 addresses, IPv6 addresses and hex byte
// strings. One bad entry refuses the whole list, and an empty one counts as bad, so empty text or
// a trailing comma gives nullopt with the reason in why.
std::optional<allow_list> parse_allow_list(std::string_view text, std::string& why) {
  allow_list l;
  // Without this mark check_server answers unchecked for every server.
  l.active = true;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string entry(trim(raw));
    // inet_pton stops at a zero byte, so it would accept an address followed by one and ignore
    // whatever comes after.
    const bool no_nul = entry.find('\0') == std::string::npos;
    std::array<uint8_t, 16> addr{};
    // Two-digit groups with separators are bytes, even where they would
    // also read as an IPv6 address (00:01:00:01:...).
    auto hex = separated_pairs(entry) ? hex_bytes(entry) : std::nullopt;
    if (!hex && no_nul && inet_pton(AF_INET, entry.c_str(), addr.data()) == 1) {
      l.ipv4.push_back({addr[0], addr[1], addr[2], addr[3]});
    } else if (!hex && no_nul && inet_pton(AF_INET6, entry.c_str(), addr.data()) == 1) {
      l.ipv6.push_back(addr);
    } else {
      // Hex without separators gets its turn here, after both address forms have failed; holding
      // neither dots nor colons, it cannot be mistaken for an address.
      if (!hex) hex = hex_bytes(entry);
      if (!hex || hex->size() < duid_min || hex->size() > duid_max) {
        why = "invalid -A entry '" + entry +
              "': expected an IPv4 or IPv6 address, a link-layer address or a DUID of 3 to 130 "
              "bytes in hex";
        return std::nullopt;
      }
      // Link-layer addresses and DUIDs share this list, and check_server compares it with both.
      l.hex.push_back(std::move(*hex));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return l;
}

// One match is enough: the link-layer address in either family, then the server identifier or the
// source address by the family's own form. A server that matches nothing is unexpected.
server_check check_server(const allow_list& allow, const server_identity& id) {
  if (!allow.active) return server_check::unchecked;
  const auto has_hex = [&allow](const uint8_t* p, size_t n) {
    return std::any_of(allow.hex.begin(), allow.hex.end(), [p, n](const std::vector<uint8_t>& h) {
      // The length is compared first, which keeps std::equal within the n bytes at p and stops an
      // entry from matching just the start of a longer DUID.
      return h.size() == n && std::equal(h.begin(), h.end(), p);
    });
  };
  if (id.has_mac && has_hex(id.mac.data(), id.mac.size())) return server_check::allowed;
  if (id.family == 4) {
    const auto has4 = [&allow](const uint8_t* p) {
      return std::any_of(allow.ipv4.begin(), allow.ipv4.end(),
                         [p](const std::array<uint8_t, 4>& a) { return std::equal(a.begin(), a.end(), p); });
    };
    // The length check keeps an absent identifier from being compared as if it were an address.
    if (id.server_len == 4 && has4(id.server.data())) return server_check::allowed;
    if (has4(id.address.data())) return server_check::allowed;
  } else {
    if (id.server_len != 0 && has_hex(id.server.data(), id.server_len)) return server_check::allowed;
    if (std::find(allow.ipv6.begin(), allow.ipv6.end(), id.address) != allow.ipv6.end())
      return server_check::allowed;
  }
  return server_check::unexpected;
}

std::string identity_text(const server_identity& id) {
  const identity_words w = words_of(id);
  return "family=" + w.family + " server=" + w.server + " address=" + w.address + " mac=" + w.mac;
}

// Takes one of three paths: a known server is counted, a new one is added while there is room, and
// the rest go into the common counters. At most one of out and err is filled, and both stay empty
// when there is nothing to say.
server_lines note_server_answer(server_table& t, const server_answer& a,
                                const std::vector<uint16_t>& vlans, int64_t now_ns) {
  server_lines lines;
  const auto found = std::find_if(t.entries.begin(), t.entries.end(),
                                  [&a](const server_entry& e) { return e.id == a.id; });
  if (found != t.entries.end()) {
    server_entry& e = *found;
    ++e.answers;
    ++e.since_line;
    // An allowed or unchecked server gets no line after its first. An unexpected one is reported
    // again only when an answer arrives after the interval has passed, so a silent server causes
    // no lines.
    if (e.check == server_check::unexpected && now_ns - e.line_ns >= unexpected_repeat_ns) {
      lines.err = unexpected_line("unexpected DHCP server: ", a, vlans, e.answers, e.since_line);
      // Reset after the line is built, since the line prints this count.
      e.since_line = 0;
      e.line_ns = now_ns;
    }
    return lines;
  }
  const server_check check = check_server(t.allow, a.id);
  if (t.entries.size() < server_table_max) {
    // The room is taken once, at the first server. The size check above keeps the table within it,
    // so entries do not move later.
    if (t.entries.capacity() == 0) t.entries.reserve(server_table_max);
    t.entries.push_back({a.id, check, 1, 0, now_ns});
    if (check == server_check::unexpected) {
      // This counts servers, while untracked_unexpected below counts answers, because servers
      // beyond the table are not told apart.
      ++t.unexpected;
      lines.err = unexpected_line("unexpected DHCP server: ", a, vlans, 1, 1);
    } else {
      lines.out = "DHCP server seen: " + identity_text(a.id) + " " + answer_words(a, vlans) +
                  " allowed=" + check_word(check);
    }
    return lines;
  }
  // Beyond the table: one number, the table's filling said once, and the
  // unexpected among these answers said as one server, at most hourly.
  ++t.untracked;
  if (!t.full_said) {
    t.full_said = true;
    lines.err = "velm-dhcp-profiler-agent: more than " + std::to_string(server_table_max) +
                " DHCP servers answered; the answers of the others are counted together";
  }
  if (check == server_check::unexpected) {
    ++t.untracked_unexpected;
    ++t.untracked_since_line;
    // The flag lets the first line out at once, whatever the clock reads; the stored time means
    // something only after a line has been made.
    if (!t.untracked_said || now_ns - t.untracked_line_ns >= unexpected_repeat_ns) {
      const std::string line = unexpected_line("unexpected DHCP server beyond the table: ", a, vlans,
                                               t.untracked_unexpected, t.untracked_since_line);
      // The first answer beyond the table can cause both the notice that it is full and its own
      // line, so the two are joined and neither is lost.
      lines.err = lines.err.empty() ? line : lines.err + "\n" + line;
      t.untracked_said = true;
      t.untracked_since_line = 0;
      t.untracked_line_ns = now_ns;
    }
  }
  return lines;
}

// Each part begins with a comma because the text continues a line the caller has begun. It is
// empty when no unexpected server has answered.
std::string servers_stat_text(const server_table& t) {
  std::string s;
  if (t.unexpected != 0) s += ", " + std::to_string(t.unexpected) + " unexpected DHCP servers";
  if (t.untracked_unexpected != 0)
    s += ", " + std::to_string(t.untracked_unexpected) +
         " answers of unexpected DHCP servers beyond the table";
  return s;
}

std::string servers_console_text(const server_table& t) {
  std::string s;
  for (const server_entry& e : t.entries)
    s += "velm-dhcp-profiler-agent server: " + identity_text(e.id) + " allowed=" +
         check_word(e.check) + " answers=" + std::to_string(e.answers) + "\n";
  if (t.untracked != 0)
    s += "velm-dhcp-profiler-agent servers beyond the table: answers=" + std::to_string(t.untracked) +
         " unexpected=" + std::to_string(t.untracked_unexpected) + "\n";
  return s;
}

std::string servers_metrics_text(const server_table& t, const std::string& interface) {
  std::string out;
  // Built once, outside the loop, because every sample carries the same interface label.
  const std::string iface = "interface=\"" + metrics_escape(interface) + "\"";
  metrics_head(out, "velm_agent_dhcp_server_answers_total", "counter",
               "DHCP server answers (DHCPv4 BOOTREPLY; DHCPv6 Advertise, Reply, Reconfigure, "
               "Relay-reply) seen on the segment, by server.");
  for (const server_entry& e : t.entries) {
    const identity_words w = words_of(e.id);
    // The verdict in the labels is the one stored in the entry, so a server keeps the same label
    // set from call to call and its counter goes on as one series.
    metrics_sample(out, "velm_agent_dhcp_server_answers_total",
                   "{" + iface + ",family=\"" + w.family + "\",server=\"" + w.server +
                       "\",address=\"" + w.address + "\",mac=\"" + w.mac + "\",allowed=\"" +
                       check_word(e.check) + "\"}",
                   metrics_number(e.answers));
  }
  metrics_head(out, "velm_agent_dhcp_server_answers_untracked_total", "counter",
               "DHCP server answers of servers beyond the table of " +
                   std::to_string(server_table_max) + ", counted together.");
  // Written even when the count is zero, so the series exists before the table first overflows.
  metrics_sample(out, "velm_agent_dhcp_server_answers_untracked_total", "{" + iface + "}",
                 metrics_number(t.untracked));
  return out;
}
