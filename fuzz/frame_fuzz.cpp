// The frame path: locating the DHCP message behind every link type of the
// table, reading its addresses, walking its options, the fingerprint text,
// and the whole per-frame handler with its verbose line and its report,
// queued, sent over loopback and read back.
//
// Input: the first byte chooses the link-type row (its low four bits, modulo
// the table's size), whether the frame is handled in verbose mode (bit 7),
// whether the pass over the capture ends behind it, which sends what was
// queued (bit 6), whether the agent runs with -6 (bit 5), and whether it
// comes from a saved capture (bit 4): then
// the next twelve bytes are its time stamp as libpcap hands it on from any
// capture file: the seconds as a signed 64-bit number and the microseconds as
// a signed 32-bit one, most significant byte first. The rest is the frame as
// captured. The low four bits past the table's last row (which alias its
// first rows) also start the frame with a full table of servers; otherwise
// the table of servers starts empty for each input, and a server's answer is
// held to a model of its identity, its line and its count.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "dhcp-frame.h"
#include "dhcp-pcap.h"
#include "fuzz_support.h"
#include "lib.h"
#include "report.h"
#include "servers.h"

#include <sanitizer/common_interface_defs.h>

namespace {

constexpr size_t rows = std::size(dlt);
constexpr const char* password = "fuzz-frame-password";
// The handler keeps as much of a frame as fits a send buffer behind the header.
constexpr size_t frame_room = sendbuffer_size - report_header_size;

// ---- A model of the decoding, written from the rules of docs/report.md and
// RFC 2131/2132 in plain index arithmetic, to compare the code under test with.

struct located {
  size_t begin;  // offset of the BOOTP message in the frame
  size_t end;
};

std::optional<located> model_find(std::span<const uint8_t> f, const DLT& row) {
  const size_t n = f.size();
  auto be16 = [&](size_t at) -> long {
    return at + 2 <= n ? long{f[at]} << 8 | long{f[at + 1]} : -1;
  };
  size_t ip = 0;
  switch (row.linktype) {
    case 1:     // Ethernet
    case 113:   // Linux cooked v1
    case 276: { // Linux cooked v2
      ip = static_cast<size_t>(row.offset_nl);
      long type = be16(static_cast<size_t>(row.offset_link));
      // 802.1Q / 802.1ad tags: four bytes each, the next type in their last two.
      while (type == 0x8100 || type == 0x88A8 || type == 0x9100) {
        type = be16(ip + 2);
        ip += 4;
      }
      if (type != 0x0800) return std::nullopt;
      break;
    }
    case 0:  // BSD loopback: AF_INET (2) in either byte order
      if (n < 4) return std::nullopt;
      if (!((f[0] == 2 && f[1] == 0 && f[2] == 0 && f[3] == 0) ||
            (f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 2)))
        return std::nullopt;
      ip = static_cast<size_t>(row.offset_nl);
      break;
    case 105:    // 802.11
    case 127: {  // 802.11 behind radiotap, whose length is little-endian at byte 2
      size_t w = 0;
      if (row.linktype == 127) {
        if (n < 4) return std::nullopt;
        w = size_t{f[2]} | size_t{f[3]} << 8;
        if (w < 8) return std::nullopt;
      }
      // Frame control: version 0, type data; QoS (subtype bit 7) +2, HT
      // Control (order bit on QoS) +4, both DS bits +6; then LLC/SNAP IPv4.
      if (w > n || n - w < 2 || (f[w] & 0x0F) != 0x08) return std::nullopt;
      const bool qos = f[w] & 0x80;
      const size_t header = 24 + (qos ? 2 : 0) + (qos && (f[w + 1] & 0x80) ? 4 : 0) +
                            ((f[w + 1] & 3) == 3 ? 6 : 0);
      static constexpr uint8_t snap[8] = {0xAA, 0xAA, 3, 0, 0, 0, 8, 0};
      if (n - w < header + 8 || !std::equal(snap, snap + 8, f.begin() + static_cast<long>(w + header)))
        return std::nullopt;
      ip = w + header + 8;
      break;
    }
    case 108:  // OpenBSD loopback: AF_INET (2) in network byte order only
      if (n < 4 || !(f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 2)) return std::nullopt;
      ip = static_cast<size_t>(row.offset_nl);
      break;
    default:
      if (row.offset_nl < 0) return std::nullopt;
      ip = static_cast<size_t>(row.offset_nl);
  }
  // The IPv4 header's first ten bytes: version/IHL, total length, fragment, protocol.
  if (ip > n || n - ip < 10) return std::nullopt;
  const size_t version = f[ip] >> 4;
  const size_t ihl = size_t{f[ip] & 0x0Fu} * 4;
  const size_t total = size_t{f[ip + 2]} << 8 | f[ip + 3];
  const size_t frag_offset = (size_t{f[ip + 6]} << 8 | f[ip + 7]) & 0x1FFF;
  if (version != 4 || ihl < 20 || f[ip + 9] != 17 || frag_offset != 0 || total < ihl + 8)
    return std::nullopt;
  const size_t end = std::min(n, ip + total);
  const size_t begin = ip + ihl + 8;
  if (begin > end || end - begin < 34) return std::nullopt;
  return located{begin, end};
}

struct walked {
  uint8_t opt = 0;
  size_t prl_begin = 0;  // offsets in the message
  size_t prl_end = 0;
};

walked model_walk(std::span<const uint8_t> m) {
  walked w;
  const size_t n = m.size();
  if (n < 240 || m[236] != 99 || m[237] != 130 || m[238] != 83 || m[239] != 99) return w;
  size_t i = 240;
  while (i < n) {
    const uint8_t code = m[i];
    if (code == 0) {  // PAD
      w.opt = 0;
      ++i;
      continue;
    }
    if (code == 255) {  // END
      w.opt = 255;
      break;
    }
    if (i + 1 >= n) break;  // a code without its length byte is not read
    const size_t len = m[i + 1];
    w.opt = code;
    i += 2;
    if (code == 55 && len != 0) {
      w.prl_begin = i;
      w.prl_end = std::min(n, i + len);
      break;
    }
    if (i + len > n) break;
    i += len;
  }
  return w;
}

std::string model_fingerprint(std::span<const uint8_t> prl) {
  std::string s;
  for (const uint8_t code : prl) {
    if (code == 0) break;
    if (!s.empty()) s += ", ";
    s += std::to_string(code);
  }
  return s;
}

// ---- The same for DHCPv6 (RFC 8200, RFC 8415), in plain index arithmetic.

// Offset of the IPv6 header as the link layer of row names it, or nullopt.
std::optional<size_t> model_ipv6_at(std::span<const uint8_t> f, const DLT& row) {
  const size_t n = f.size();
  auto be16 = [&](size_t at) -> long {
    return at + 2 <= n ? long{f[at]} << 8 | long{f[at + 1]} : -1;
  };
  const auto af6 = [](uint8_t v) { return v == 24 || v == 28 || v == 30; };
  switch (row.linktype) {
    case 1:
    case 113:
    case 276: {
      size_t ip = static_cast<size_t>(row.offset_nl);
      long type = be16(static_cast<size_t>(row.offset_link));
      while (type == 0x8100 || type == 0x88A8 || type == 0x9100) {
        type = be16(ip + 2);
        ip += 4;
      }
      if (type != 0x86DD) return std::nullopt;
      return ip;
    }
    case 0:
      if (n < 4) return std::nullopt;
      if ((f[1] == 0 && f[2] == 0 && ((f[0] == 0 && af6(f[3])) || (f[3] == 0 && af6(f[0])))))
        return 4;
      return std::nullopt;
    case 108:
      if (n < 4 || !(f[0] == 0 && f[1] == 0 && f[2] == 0 && af6(f[3]))) return std::nullopt;
      return 4;
    case 105:
    case 127: {
      size_t w = 0;
      if (row.linktype == 127) {
        if (n < 4) return std::nullopt;
        w = size_t{f[2]} | size_t{f[3]} << 8;
        if (w < 8) return std::nullopt;
      }
      if (w > n || n - w < 2 || (f[w] & 0x0F) != 0x08) return std::nullopt;
      const bool qos = f[w] & 0x80;
      const size_t header = 24 + (qos ? 2 : 0) + (qos && (f[w + 1] & 0x80) ? 4 : 0) +
                            ((f[w + 1] & 3) == 3 ? 6 : 0);
      static constexpr uint8_t snap[8] = {0xAA, 0xAA, 3, 0, 0, 0, 0x86, 0xDD};
      if (n - w < header + 8 || !std::equal(snap, snap + 8, f.begin() + static_cast<long>(w + header)))
        return std::nullopt;
      return w + header + 8;
    }
    default:
      if (row.offset_nl < 0) return std::nullopt;
      return static_cast<size_t>(row.offset_nl);
  }
}

std::optional<located> model_find6(std::span<const uint8_t> f, const DLT& row) {
  const auto at = model_ipv6_at(f, row);
  if (!at) return std::nullopt;
  const size_t ip = *at;
  if (ip > f.size() || f.size() - ip < 8 || (f[ip] >> 4) != 6) return std::nullopt;
  const size_t end = std::min(f.size(), ip + 40 + (size_t{f[ip + 4]} << 8 | f[ip + 5]));
  size_t next = f[ip + 6];
  size_t h = ip + 40;
  // Up to four Hop-by-Hop (0), Routing (43) or Destination Options (60) headers.
  for (int i = 0; i < 4 && (next == 0 || next == 43 || next == 60); ++i) {
    if (h + 2 > end) return std::nullopt;
    next = f[h];
    h += (size_t{f[h + 1]} + 1) * 8;
  }
  if (next != 17 || h + 4 > end) return std::nullopt;
  const size_t dport = size_t{f[h + 2]} << 8 | f[h + 3];
  if (dport != 546 && dport != 547) return std::nullopt;
  if (h + 8 > end || end - (h + 8) < 4) return std::nullopt;
  return located{h + 8, end};
}

struct chain6 {
  int outcome;  // 0 forward, 1 no request, 2 server, 3 other, 4 too deep, 5 cut
  size_t oro_begin = 0, oro_end = 0;  // offsets in the outer message
  size_t relay = SIZE_MAX;            // offset of the relay nearest the client
  int relays = 0;
};

std::optional<located> model_option6(std::span<const uint8_t> m, size_t begin, size_t end,
                                     size_t code) {
  const auto o = fuzz::option6(m, begin, end, code);
  if (!o) return std::nullopt;
  return located{o->begin, o->end};
}

chain6 model_chain(std::span<const uint8_t> m) {
  chain6 c;
  size_t begin = 0, end = m.size();
  while (begin < end && m[begin] == 12) {
    if (c.relays == 8) {
      c.outcome = 4;
      return c;
    }
    if (end - begin < 34) {
      c.outcome = 5;
      return c;
    }
    const auto inner = model_option6(m, begin + 34, end, 9);
    if (!inner || inner->begin == inner->end) {
      c.outcome = 5;
      return c;
    }
    c.relay = begin;
    ++c.relays;
    begin = inner->begin;
    end = inner->end;
  }
  const uint8_t type = m[begin];
  if (type == 2 || type == 7 || type == 10 || type == 13) {
    c.outcome = 2;
    return c;
  }
  if (!(type == 1 || type == 3 || type == 4 || type == 5 || type == 6 || type == 8 ||
        type == 9 || type == 11)) {
    c.outcome = 3;
    return c;
  }
  c.outcome = 1;
  if (end - begin < 4) return c;
  if (const auto oro = model_option6(m, begin + 4, end, 6)) {
    c.outcome = 0;
    c.oro_begin = oro->begin;
    c.oro_end = oro->end;
  }
  return c;
}

std::string model_fingerprint6(std::span<const uint8_t> oro) {
  std::string s;
  for (size_t i = 0; i + 1 < oro.size(); i += 2) {
    if (!s.empty()) s += ", ";
    s += std::to_string(size_t{oro[i]} << 8 | oro[i + 1]);
  }
  return s;
}

// ---- What the code under test makes of a frame, checked against the model.

struct decoded {
  std::optional<std::span<const uint8_t>> msg;
  bootp_addresses addr;
  option_walk walk;
  std::string fingerprint;
};

decoded decode_and_check(std::span<const uint8_t> frame, size_t row) {
  decoded d;
  d.msg = find_bootp(frame, dlt[row]);
  const auto expect = model_find(frame, dlt[row]);
  FUZZ_CHECK(d.msg.has_value() == expect.has_value());
  if (dlt[row].linktype == -1) FUZZ_CHECK(!d.msg);
  d.addr = addresses_of(d.msg);
  if (!d.msg) {
    FUZZ_CHECK(d.addr.relay == decltype(d.addr.relay){});
    FUZZ_CHECK(d.addr.chaddr == decltype(d.addr.chaddr){});
    d.fingerprint = fingerprint_text(d.walk.prl);
    FUZZ_CHECK(d.fingerprint.empty());
    return d;
  }
  const auto msg = *d.msg;
  FUZZ_CHECK(fuzz::inside(msg, frame));
  FUZZ_CHECK(msg.data() == frame.data() + expect->begin);
  FUZZ_CHECK(msg.size() == expect->end - expect->begin);
  FUZZ_CHECK(msg.size() >= 34);
  FUZZ_CHECK(std::equal(d.addr.relay.begin(), d.addr.relay.end(), msg.begin() + 24));
  FUZZ_CHECK(std::equal(d.addr.chaddr.begin(), d.addr.chaddr.end(), msg.begin() + 28));

  d.walk = walk_options(msg);
  const walked w = model_walk(msg);
  FUZZ_CHECK(d.walk.opt == w.opt);
  FUZZ_CHECK(d.walk.prl.size() == w.prl_end - w.prl_begin);
  if (!d.walk.prl.empty()) {
    const auto prl = d.walk.prl;
    FUZZ_CHECK(fuzz::inside(prl, msg));
    FUZZ_CHECK(prl.data() == msg.data() + w.prl_begin);
    FUZZ_CHECK(d.walk.opt == opt_prl);
    // Behind the code 55 and the length byte; cut only at the message's end.
    FUZZ_CHECK(prl.data()[-2] == opt_prl);
    FUZZ_CHECK(prl.data()[-1] >= prl.size());
    FUZZ_CHECK(prl.data()[-1] == prl.size() || prl.data() + prl.size() == msg.data() + msg.size());
  }
  d.fingerprint = fingerprint_text(d.walk.prl);
  FUZZ_CHECK(d.fingerprint == model_fingerprint(d.walk.prl));
  return d;
}

// The DHCPv6 decode of a frame checked against the model: the message, the
// chain's outcome, its request option and relay. nullopt without a message.
struct decoded6 {
  std::span<const uint8_t> msg;
  dhcpv6_chain chain;
};
std::optional<decoded6> decode6_and_check(std::span<const uint8_t> frame, size_t row) {
  const auto msg = find_dhcpv6(frame, dlt[row]);
  const auto expect = model_find6(frame, dlt[row]);
  FUZZ_CHECK(msg.has_value() == expect.has_value());
  if (!msg) return std::nullopt;
  FUZZ_CHECK(fuzz::inside(*msg, frame));
  FUZZ_CHECK(msg->data() == frame.data() + expect->begin);
  FUZZ_CHECK(msg->size() == expect->end - expect->begin);
  decoded6 d{*msg, follow_dhcpv6(*msg)};
  const chain6 c = model_chain(*msg);
  FUZZ_CHECK(static_cast<int>(d.chain.outcome) == c.outcome);
  FUZZ_CHECK(d.chain.relays == c.relays);
  if (c.outcome == 0) {
    FUZZ_CHECK(d.chain.oro.data() == msg->data() + c.oro_begin);
    FUZZ_CHECK(d.chain.oro.size() == c.oro_end - c.oro_begin);
    FUZZ_CHECK(fingerprint_text6(d.chain.oro) == model_fingerprint6(d.chain.oro));
  }
  if (c.relay != SIZE_MAX) {
    FUZZ_CHECK(d.chain.nearest_relay.data() == msg->data() + c.relay);
    FUZZ_CHECK(fuzz::inside(d.chain.nearest_relay, *msg));
  } else {
    FUZZ_CHECK(d.chain.nearest_relay.empty());
  }
  if (!d.chain.inner.empty()) FUZZ_CHECK(fuzz::inside(d.chain.inner, *msg));
  return d;
}

// ---- A server's identity, from RFC 2131/2132 and RFC 8415 in plain index
// arithmetic: the one server identifier of the right size, or none.

struct model_id {
  size_t count = 0;       // server identifier options met before the walk stopped
  size_t begin = 0, end = 0;  // the first one's body
};

// DHCPv4: option 54 behind the cookie, whole options up to END or a cut.
model_id model_server_id4(std::span<const uint8_t> m) {
  model_id id;
  const size_t n = m.size();
  if (n < 240 || m[236] != 99 || m[237] != 130 || m[238] != 83 || m[239] != 99) return id;
  size_t at = 240;
  while (at < n && m[at] != 255) {
    if (m[at] == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= n || at + 2 + m[at + 1] > n) break;
    if (m[at] == 54 && id.count++ == 0) id = {1, at + 2, at + 2 + m[at + 1]};
    at += 2 + size_t{m[at + 1]};
  }
  return id;
}

// DHCPv6: option 2 of the message inside up to eight Relay-reply messages.
model_id model_server_id6(std::span<const uint8_t> m, bool& reached) {
  model_id id;
  size_t begin = 0, end = m.size();
  reached = false;
  for (int depth = 0; begin < end && m[begin] == 13; ++depth) {
    if (depth == 8 || end - begin < 34) return id;
    const auto inner = model_option6(m, begin + 34, end, 9);
    if (!inner || inner->begin == inner->end) return id;
    begin = inner->begin;
    end = inner->end;
  }
  if (end - begin < 4) return id;
  reached = true;
  const size_t options = begin + (m[begin] == 12 || m[begin] == 13 ? 34 : 4);
  for (size_t at = options; at + 4 <= end;) {
    const size_t code = size_t{m[at]} << 8 | m[at + 1];
    const size_t len = size_t{m[at + 2]} << 8 | m[at + 3];
    if (at + 4 + len > end) break;
    if (code == 2 && id.count++ == 0) id = {1, at + 4, at + 4 + len};
    at += 4 + len;
  }
  return id;
}

// The answer's identity against the model: what the identifier holds, and
// a link-layer source only when it names a station.
void check_identity(const server_answer& a, std::span<const uint8_t> msg, bool v6) {
  model_id id;
  size_t least = 4, most = 4;
  if (v6) {
    bool reached = false;
    id = model_server_id6(msg, reached);
    least = 3;
    most = 130;
    FUZZ_CHECK(a.relayed == (msg[0] == 13));
  } else {
    id = model_server_id4(msg);
  }
  const size_t len = id.end - id.begin;
  const bool has = id.count == 1 && len >= least && len <= most;
  FUZZ_CHECK(a.id.family == (v6 ? 6 : 4));
  FUZZ_CHECK(a.id.server_len == (has ? len : 0));
  if (has) FUZZ_CHECK(std::equal(msg.begin() + static_cast<long>(id.begin), msg.begin() + static_cast<long>(id.end), a.id.server.begin()));
  FUZZ_CHECK(std::all_of(a.id.server.begin() + a.id.server_len, a.id.server.end(), [](uint8_t b) { return b == 0; }));
  if (a.id.has_mac) {
    FUZZ_CHECK((a.id.mac[0] & 1) == 0);
    FUZZ_CHECK(std::any_of(a.id.mac.begin(), a.id.mac.end(), [](uint8_t b) { return b != 0; }));
  } else {
    FUZZ_CHECK(a.id.mac == decltype(a.id.mac){});
  }
  FUZZ_CHECK(a.client_len <= a.client.size());
}

// ---- The handler's surroundings, as the agent's main sets them up.

struct surroundings {
  agent_config ac{};
  std::unique_ptr<report_batch> reports = std::make_unique<report_batch>();
  int rx = -1;  // where the reports go: a socket on 127.0.0.1 that only this harness reads
  // Reports queued and not yet read back from rx, oldest first.
  std::deque<std::vector<uint8_t>> expected;
  uint64_t missing = 0;  // reports passed over because they never arrived
  allow_list allow;      // the servers the table checks against
  int err = -1;          // a memory file that takes standard error while the handler runs
};
surroundings* env = nullptr;

// What the handler wrote to standard output (a memory file) since last time.
std::string take_stdout() {
  std::fflush(stdout);
  const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  FUZZ_CHECK(end >= 0);
  std::string out(static_cast<size_t>(end), '\0');
  if (end > 0) FUZZ_CHECK(pread(STDOUT_FILENO, out.data(), out.size(), 0) == end);
  FUZZ_CHECK(ftruncate(STDOUT_FILENO, 0) == 0);
  FUZZ_CHECK(lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
  return out;
}

// What the handler wrote to standard error (the memory file env->err) while
// it ran; saved is the real standard error, closed here.
std::string take_stderr(int saved) {
  close(saved);
  const off_t end = lseek(env->err, 0, SEEK_CUR);
  FUZZ_CHECK(end >= 0);
  std::string text(static_cast<size_t>(end), '\0');
  if (end > 0) FUZZ_CHECK(pread(env->err, text.data(), text.size(), 0) == end);
  FUZZ_CHECK(ftruncate(env->err, 0) == 0);
  FUZZ_CHECK(lseek(env->err, 0, SEEK_SET) == 0);
  return text;
}

// The local time of a time stamp to the millisecond, rounded to the nearest
// (halfway to even), as the verbose line shows it; the placeholder of day and
// month zero for a time outside the years 0 to 9999 or that the calendar
// cannot place at all.
std::string stamp_text(timeval tv) {
  const std::string placeholder = "00-00-0000 00:00:00.000";
  time_t sec = tv.tv_sec;
  long ms = tv.tv_usec / 1000;
  const long rest = tv.tv_usec % 1000;
  if (rest > 500 || (rest == 500 && ms % 2 == 1)) ++ms;
  if (ms == 1000) {
    ms = 0;
    if (__builtin_add_overflow(sec, 1, &sec)) return placeholder;
  }
  tm local{};
  if (localtime_r(&sec, &local) == nullptr) return placeholder;
  const long long year = 1900LL + local.tm_year;
  if (year < 0 || year > 9999) return placeholder;
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%d-%m-", &local);
  std::snprintf(text + n, sizeof text - n, "%04lld", year);
  const size_t m = std::strlen(text);
  const size_t k = std::strftime(text + m, sizeof text - m, " %H:%M:%S", &local);
  std::snprintf(text + m + k, sizeof text - m - k, ".%03ld", ms);
  return text;
}

// "DD-MM-YYYY HH:MM:SS.mmm" and the rest of the line as it must read; the
// time is the frame's own when it comes from a saved capture.
void check_verbose_line(const std::string& out, const decoded& d, std::optional<timeval> captured) {
  const std::string stamp = "dd-dd-dddd dd:dd:dd.ddd";
  FUZZ_CHECK_SHOWING(out.size() > stamp.size(), out);
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd')
      FUZZ_CHECK_SHOWING(std::isdigit(static_cast<unsigned char>(out[i])), out);
    else
      FUZZ_CHECK_SHOWING(out[i] == stamp[i], out);
  }
  if (captured && captured->tv_usec >= 0 && captured->tv_usec < 1000000)
    FUZZ_CHECK_SHOWING(out.compare(0, stamp.size(), stamp_text(*captured)) == 0, out);
  char relay[16];
  std::snprintf(relay, sizeof relay, "%u.%u.%u.%u", d.addr.relay[0], d.addr.relay[1],
                d.addr.relay[2], d.addr.relay[3]);
  const std::string tail = ": source address: " + fuzz::mac_text(d.addr.chaddr) +
                           ", relay address: " + relay + ", raw: " + d.fingerprint + "\n";
  FUZZ_CHECK_SHOWING(out.compare(stamp.size(), std::string::npos, tail) == 0, out);
}

// The DHCPv6 line: the time as for DHCPv4, then the client's address as
// dhcpv6_source finds it, the nearest relay's link-address and the codes.
void check_verbose_line6(const std::string& out, const decoded6& d, std::span<const uint8_t> frame,
                         size_t row, std::optional<timeval> captured) {
  const size_t stamp = 23;
  FUZZ_CHECK_SHOWING(out.size() > stamp, out);
  if (captured && captured->tv_usec >= 0 && captured->tv_usec < 1000000)
    FUZZ_CHECK_SHOWING(out.compare(0, stamp, stamp_text(*captured)) == 0, out);
  char relay[INET6_ADDRSTRLEN] = "::";
  if (!d.chain.nearest_relay.empty())
    FUZZ_CHECK(inet_ntop(AF_INET6, d.chain.nearest_relay.data() + 2, relay, sizeof relay));
  const std::string tail = ": source address: " +
                           fuzz::mac_text(dhcpv6_source(d.chain, frame, dlt[row])) +
                           ", relay address: " + relay +
                           ", raw6: " + model_fingerprint6(d.chain.oro) + "\n";
  FUZZ_CHECK_SHOWING(out.compare(stamp, std::string::npos, tail) == 0, out);
}

// Reads back what reached the receiving socket: each datagram must be one of
// the reports queued, in their order, and check as a report. Only a report
// the system refused (counted as unsent) may be missing.
void drain() {
  std::array<uint8_t, 2048> buf;
  for (;;) {
    const ssize_t n = recv(env->rx, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    const std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    FUZZ_CHECK(check_report(got, password) == report_status::ok);
    while (!env->expected.empty() && !std::equal(got.begin(), got.end(), env->expected.front().begin(),
                                                 env->expected.front().end())) {
      env->expected.pop_front();
      ++env->missing;
    }
    FUZZ_CHECK(!env->expected.empty());
    env->expected.pop_front();
  }
  FUZZ_CHECK(env->missing <= env->reports->unsent);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Standard output (the verbose lines) goes to a memory file the harness reads.
  const int out = memfd_create("velm-fuzz-stdout", 0);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) std::abort();
  close(out);

  env = new surroundings;
  // Lines on standard error are read from a memory file; the sanitizers
  // keep reporting on a copy of the real standard error.
  env->err = memfd_create("velm-fuzz-stderr", 0);
  const int report = dup(STDERR_FILENO);
  if (env->err < 0 || report < 0) std::abort();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report)));
  std::string why;
  const auto allow = parse_allow_list("192.168.1.1,fe80::1,02:42:AC:11:00:02,000300010242AC110002", why);
  if (!allow) std::abort();
  env->allow = *allow;
  env->rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (env->rx < 0 || bind(env->rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(env->rx, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    std::abort();
  // Room for more than a full batch between two reads.
  const int room = 1 << 20;
  setsockopt(env->rx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

  agent_config& ac = env->ac;
  ac.password = password;
  ac.servaddr = a;
  ac.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
  // The receiving socket takes datagrams from the agent's socket only.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t flen = sizeof from;
  if (ac.sockfd < 0 || bind(ac.sockfd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      getsockname(ac.sockfd, reinterpret_cast<sockaddr*>(&from), &flen) != 0 ||
      connect(env->rx, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    std::abort();
  report_batch_init(*env->reports, ac.sockfd, ac.servaddr, ac.password);
  ac.reports = env->reports.get();
  ac.sendbuffer = env->reports->ring[0].data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in{std::span(data, size)};
  const uint8_t control = in.byte();
  const size_t row = (control & 0x0Fu) % rows;
  const bool verbose = (control & 0x80) != 0;
  const bool end_of_pass = (control & 0x40) != 0;
  std::optional<timeval> captured;
  if ((control & 0x10) != 0) {
    const auto ts = in.take(12);
    if (ts.size() < 12) return 0;
    const uint64_t sec = uint64_t{fuzz::be32(ts, 0)} << 32 | fuzz::be32(ts, 4);
    captured = timeval{static_cast<time_t>(sec), static_cast<int32_t>(fuzz::be32(ts, 8))};
  }
  const std::span<const uint8_t> frame = in.rest;

  // The decoding on the frame as given, when the handler will not see all of it.
  if (frame.size() > frame_room) decode_and_check(frame, row);

  // The handler sees the frame cut to what fits a send buffer.
  const auto kept = frame.first(std::min(frame.size(), frame_room));
  const decoded d = decode_and_check(kept, row);
  // With -6, a frame without DHCPv4 is looked at for DHCPv6; decoded either way.
  const bool v6_on = (control & 0x20) != 0;
  const auto d6 = decode6_and_check(kept, row);
  const bool v6_path = v6_on && !d.msg && d6.has_value();
  const bool forwarded =
      v6_path ? d6->chain.outcome == dhcpv6_outcome::forward : d.walk.opt == opt_prl;

  agent_config& ac = env->ac;
  report_batch& b = *env->reports;
  // A table of servers for this input alone, empty or full.
  const bool full = (control & 0x0Fu) >= rows;
  server_table servers;
  servers.allow = env->allow;
  if (full) {
    servers.entries.reserve(server_table_max);
    for (uint32_t i = 0; i < server_table_max; ++i) {
      server_entry e;
      e.id.family = 4;
      e.id.address = {198, 51, 100, static_cast<uint8_t>(i)};
      e.answers = 1;
      servers.entries.push_back(e);
    }
  }
  ac.servers = &servers;
  ac.link_type_idx = static_cast<uint8_t>(row);
  ac.is_verbose = verbose ? 1 : 0;
  ac.is_offline = captured ? 1 : 0;
  ac.dhcpv6 = v6_on ? 1 : 0;
  const uint64_t v6_before[3] = {ac.v6_forwarded, ac.v6_server, ac.v6_too_deep};
  const uint64_t frames_before = ac.frame_count;
  const uint64_t reports_before = b.sent + b.unsent + b.queued;

  pcap_pkthdr hdr{};
  if (captured) hdr.ts = *captured;
  hdr.caplen = static_cast<bpf_u_int32>(frame.size());
  hdr.len = hdr.caplen;
  // What the handler writes on standard error goes to a memory file while
  // it runs; the sanitizers report on the real one.
  std::fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  FUZZ_CHECK(saved_stderr >= 0 && dup2(env->err, STDERR_FILENO) == STDERR_FILENO);
  ds_pcap_callback(reinterpret_cast<u_char*>(&ac), &hdr, frame.data());
  std::fflush(stderr);
  FUZZ_CHECK(dup2(saved_stderr, STDERR_FILENO) == STDERR_FILENO);

  FUZZ_CHECK(ac.frame_count == frames_before + 1);
  // A report was queued exactly when the walk ended on the parameter request list.
  FUZZ_CHECK(b.sent + b.unsent + b.queued == reports_before + (forwarded ? 1 : 0));
  FUZZ_CHECK(b.queued <= report_batch_slots);
  if (forwarded) {
    FUZZ_CHECK(b.queued >= 1);
    const size_t slot = b.queued - 1;
    const std::span<const uint8_t> report(b.ring[slot].data(), b.iov[slot].iov_len);
    FUZZ_CHECK(report.size() == kept.size() + report_header_size);
    FUZZ_CHECK(report[0] == 1 && report[1] == 5);
    FUZZ_CHECK((size_t{report[2]} << 8 | report[3]) == kept.size());
    FUZZ_CHECK(std::equal(kept.begin(), kept.end(), report.begin() + report_header_size));
    FUZZ_CHECK(check_report(report, password) == report_status::ok);
    FUZZ_CHECK(fuzz::be32(report, 4) == fuzz::reference_report_checksum(report, password));
    env->expected.emplace_back(report.begin(), report.end());
  }

  // The DHCPv6 counts move only on the DHCPv6 path, each for its outcome.
  const auto outcome = v6_path ? d6->chain.outcome : dhcpv6_outcome::cut;
  FUZZ_CHECK(ac.v6_forwarded == v6_before[0] + (outcome == dhcpv6_outcome::forward ? 1 : 0));
  FUZZ_CHECK(ac.v6_server == v6_before[1] + (outcome == dhcpv6_outcome::server ? 1 : 0));
  FUZZ_CHECK(ac.v6_too_deep == v6_before[2] + (outcome == dhcpv6_outcome::too_deep ? 1 : 0));

  // The table of servers: a server's answer was noted exactly once, with the
  // identity the model gives, and said as the table says.
  const server_table& t = *ac.servers;
  const std::string err = take_stderr(saved_stderr);
  std::string out = take_stdout();
  const uint64_t noted = std::accumulate(t.entries.begin(), t.entries.end(), t.untracked,
                                         [](uint64_t n, const server_entry& e) { return n + e.answers; });
  std::optional<server_answer> want;
  if (d.msg && (*d.msg)[0] == 2) {
    want = server_answer_v4(kept, dlt[row], *d.msg);
    FUZZ_CHECK(want.has_value());
    check_identity(*want, *d.msg, false);
  } else if (v6_path && outcome == dhcpv6_outcome::server) {
    want = server_answer_v6(kept, dlt[row], d6->msg);
    FUZZ_CHECK(want.has_value() == (d6->msg[0] != 12));  // an answer inside a Relay-forward is none
    if (want) check_identity(*want, d6->msg, true);
  }
  FUZZ_CHECK(noted == (full ? server_table_max : 0) + (want ? 1 : 0));
  FUZZ_CHECK(t.entries.size() == (full ? server_table_max : want ? 1u : 0u));
  if (want && !full) {
    FUZZ_CHECK(t.entries[0].id == want->id);
    const std::string head = identity_text(want->id) + " answer=";
    if (t.entries[0].check == server_check::unexpected) {
      FUZZ_CHECK_SHOWING(err.rfind("unexpected DHCP server: " + head, 0) == 0, err);
    } else {
      FUZZ_CHECK_SHOWING(err.empty(), err);
      FUZZ_CHECK_SHOWING(out.rfind("DHCP server seen: " + head, 0) == 0, out);
    }
  } else if (want) {
    FUZZ_CHECK_SHOWING(err.rfind("velm-dhcp-profiler-agent: more than 64 DHCP servers answered", 0) == 0, err);
  } else {
    FUZZ_CHECK_SHOWING(err.empty(), err);
  }
  FUZZ_CHECK(std::count(err.begin(), err.end(), '\n') <= 2);
  // The verbose line follows a server's first line.
  if (out.rfind("DHCP server seen: ", 0) == 0) out.erase(0, out.find('\n') + 1);
  ac.servers = nullptr;

  if (!verbose || (v6_path && !forwarded))
    FUZZ_CHECK(out.empty());
  else if (v6_path)
    check_verbose_line6(out, *d6, kept, row, captured);
  else
    check_verbose_line(out, d, captured);

  if (end_of_pass) {
    report_flush(b);
    FUZZ_CHECK(b.queued == 0);
  }
  drain();
  return 0;
}
