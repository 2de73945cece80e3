#include "report.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/socket.h>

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

// A JSON string. The texts shown here are all ASCII; quotes, backslashes
// and control characters are escaped all the same.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += u;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void report_key_init(report_key& key, const char* password) {
  key.password = password;
  // K(L + 1) follows from K(L) by one table step over the key stream's byte L.
  const size_t keylen = std::strlen(password);
  uint32_t reg = 0;
  key.stream[0] = 0;
  for (size_t len = 1; len < key.stream.size(); ++len) {
    if (keylen > 0) {
      const auto k = static_cast<uint8_t>(password[(len - 1) % keylen]);
      reg = crctable[(reg ^ k) & 0xFF] ^ (reg >> 8);
    }
    key.stream[len] = reg;
  }
}

uint32_t report_checksum(const report_key& key, std::span<const uint8_t> datagram) {
  const uint32_t data = crc_register(0xFFFFFFFFu, datagram.data(), datagram.size());
  if (datagram.size() < key.stream.size()) return data ^ key.stream[datagram.size()];
  return data ^ crc_key_register(key.password, datagram.size());
}

size_t write_report(std::span<uint8_t, sendbuffer_size> buf, std::span<const uint8_t> frame,
                    const report_key& key) {
  const size_t pktlen = std::min(frame.size(), buf.size() - report_header_size);
  buf[0] = 1;
  buf[1] = 5;
  setUShort(buf.data(), 2, static_cast<int32_t>(pktlen));
  setULong(buf.data(), 4, 0);
  std::copy_n(frame.begin(), pktlen, buf.begin() + report_header_size);
  const auto datagram = buf.first(pktlen + report_header_size);
  setULong(buf.data(), 4, report_checksum(key, datagram));
  return datagram.size();
}

void report_batch_init(report_batch& b, int32_t fd, const sockaddr_in& to, const char* password) {
  b.fd = fd;
  b.to = to;
  b.queued = 0;
  b.sent = 0;
  b.unsent = 0;
  report_key_init(b.key, password);
  for (size_t i = 0; i < report_batch_slots; ++i) {
    b.iov[i] = iovec{b.ring[i].data(), 0};
    b.msgs[i] = mmsghdr{};
    b.msgs[i].msg_hdr.msg_name = &b.to;
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.to;
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

void report_queue(report_batch& b, std::span<const uint8_t> frame) {
  if (b.queued == report_batch_slots) report_flush(b);
  b.iov[b.queued].iov_len = write_report(b.ring[b.queued], frame, b.key);
  ++b.queued;
}

void report_flush(report_batch& b) {
  size_t done = 0;
  while (done < b.queued) {
    const int n = sendmmsg(b.fd, &b.msgs[done], static_cast<unsigned>(b.queued - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      b.sent += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The first waiting report was refused: count it and go on behind it.
      debug("report refused: %s\n", std::strerror(errno));
      ++b.unsent;
      ++done;
    }
  }
  b.queued = 0;
}

const char* status_text(report_status s) {
  switch (s) {
    case report_status::ok:
      return "ok";
    case report_status::bad_header:
      return "bad header";
    case report_status::bad_length:
      return "bad length";
    case report_status::bad_checksum:
      return "bad checksum";
  }
  return "?";
}

report_status check_report(std::span<const uint8_t> datagram, const char* password) {
  if (datagram.size() < report_header_size || datagram[0] != 1 || datagram[1] != 5)
    return report_status::bad_header;
  if (getUShort(datagram.data(), 2) != static_cast<int32_t>(datagram.size() - report_header_size))
    return report_status::bad_length;
  // The sender computed the checksum while its field was still zero.
  std::vector<uint8_t> zeroed(datagram.begin(), datagram.end());
  std::fill_n(zeroed.begin() + 4, 4, uint8_t{0});
  const uint64_t crc = crc32p(zeroed.data(), password, static_cast<uint32_t>(zeroed.size()));
  if (getULong(datagram.data(), 4) != static_cast<int64_t>(crc)) return report_status::bad_checksum;
  return report_status::ok;
}

std::optional<frame_summary> summarize_frame(std::span<const uint8_t> frame) {
  struct link {
    uint8_t row;
    const char* name;
  };
  for (const link l : {link{dlt_ethernet, "ethernet"}, link{dlt_linux_sll, "linux-cooked"}}) {
    const auto msg = find_bootp(frame, dlt[l.row]);
    if (!msg) continue;
    const bootp_addresses a = addresses_of(msg);
    return frame_summary{l.name, a.chaddr, a.relay, fingerprint_text(walk_options(*msg).prl)};
  }
  return std::nullopt;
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
  if (r.frame) {
    line += ",\"link\":" + json_string(r.frame->link) +
            ",\"source_address\":" + json_string(mac_text(r.frame->chaddr)) +
            ",\"relay_address\":" + json_string(ipv4_text(r.frame->relay)) +
            ",\"fingerprint\":" + json_string(r.frame->fingerprint);
  } else {
    line += ",\"link\":null,\"source_address\":null,\"relay_address\":null,\"fingerprint\":null";
  }
  return line + "}";
}

std::optional<int32_t> parse_positive(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}
