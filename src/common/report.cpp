#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>

void report_key_init(report_key& key, const char* password) {
  key.password = password;
  crc_key_registers(password, key.stream);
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
  b.refused = 0;
  // Without it the kernel drops the ICMP errors for an unconnected socket's
  // datagrams: a server that refuses every report would go unnoticed.
  const int on = 1;
  setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  // The socket option came with the message's GSO control (Linux 4.18); a
  // kernel without it would ignore the control and send a run as one
  // datagram, so without the option there is no GSO.
  const int no_segmenting = 0;
  b.gso = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &no_segmenting, sizeof no_segmenting) == 0;
  report_key_init(b.key, password);
  for (size_t i = 0; i < report_batch_slots; ++i) {
    b.iov[i] = iovec{b.ring[i].data(), 0};
    b.msgs[i] = mmsghdr{};
    b.msgs[i].msg_hdr.msg_name = &b.to;
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.to;
  }
}

void report_queue(report_batch& b, std::span<const uint8_t> frame) {
  if (b.queued == report_batch_slots) report_flush(b);
  b.iov[b.queued].iov_len = write_report(b.ring[b.queued], frame, b.key);
  ++b.queued;
}

namespace {

// Lays out the messages for reports from..queued: with GSO one message for
// each run of reports of one length, otherwise one message a report. Returns
// how many messages.
// The most one UDP message over IPv4 may carry (65,535 bytes less the IPv4
// and UDP headers): a GSO run is cut before it would be longer.
constexpr size_t gso_max_bytes = 65535 - 20 - 8;

size_t lay_out(report_batch& b, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < b.queued; ++n) {
    size_t end = i + 1;
    const size_t len = b.iov[i].iov_len;
    if (b.gso)
      while (end < b.queued && b.iov[end].iov_len == len && (end + 1 - i) * len <= gso_max_bytes)
        ++end;
    msghdr& h = b.msgs[n].msg_hdr;
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = end - i;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    if (end - i > 1) {
      // UDP_SEGMENT (Linux 4.18): the kernel sends the message as datagrams
      // of this size, which are exactly the reports of the run.
      h.msg_control = b.control[n].data();
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(b.iov[i].iov_len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    i = end;
  }
  return n;
}

size_t reports_in(const report_batch& b, size_t msg) { return b.msgs[msg].msg_hdr.msg_iovlen; }

// The errnos an ICMP error leaves pending on the socket (the kernel's
// icmp_err_convert, and EPROTO for a parameter problem), which the next send
// returns in place of sending.
bool pending_icmp_error(int e) {
  switch (e) {
    case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN: case ENONET:
    case EPROTO: case EACCES: case ENOPROTOOPT: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// The first report a message carries: its buffers start at that report's.
size_t first_report(const report_batch& b, size_t msg) {
  return static_cast<size_t>(b.msgs[msg].msg_hdr.msg_iov - b.iov.data());
}

}  // namespace

void report_flush(report_batch& b) {
  size_t messages = lay_out(b, 0);
  size_t done = 0;
  bool again = false;  // the message at done was refused once with a pending error
  while (done < messages) {
    const int n = sendmmsg(b.fd, &b.msgs[done], static_cast<unsigned>(messages - done), MSG_DONTWAIT);
    if (n > 0) {
      for (size_t m = done; m < done + static_cast<size_t>(n); ++m) b.sent += reports_in(b, m);
      done += static_cast<size_t>(n);
      again = false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && reports_in(b, done) > 1 &&
               (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP || errno == EMSGSIZE)) {
      // The system does not take this GSO message (an old kernel, a path MTU
      // below a report, a message longer than it allows): the rest goes one
      // message a report.
      debug("report GSO refused: %s\n", std::strerror(errno));
      b.gso = false;
      messages = lay_out(b, first_report(b, done));
      done = 0;
    } else if (n < 0 && !again && pending_icmp_error(errno)) {
      // Most likely an earlier report's refusal, which this send took off
      // the socket: the error queue still holds it, and this message goes
      // once more.
      again = true;
    } else {
      // The first waiting message was refused: count its reports and go on
      // behind it.
      debug("report refused: %s\n", std::strerror(errno));
      b.unsent += reports_in(b, done);
      ++done;
      again = false;
    }
  }
  b.queued = 0;
}

namespace {

// ICMP's names for its errors (RFC 792, RFC 1122 section 3.2.2.1, RFC 1812
// section 5.2.7.1).
struct icmp_name {
  uint8_t type;
  uint8_t code;
  const char* text;
};
constexpr icmp_name icmp_names[] = {
    {ICMP_DEST_UNREACH, ICMP_NET_UNREACH, "network unreachable"},
    {ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, "host unreachable"},
    {ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, "protocol unreachable"},
    {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, "port unreachable"},
    {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, "fragmentation needed"},
    {ICMP_DEST_UNREACH, ICMP_SR_FAILED, "source route failed"},
    {ICMP_DEST_UNREACH, ICMP_NET_UNKNOWN, "destination network unknown"},
    {ICMP_DEST_UNREACH, ICMP_HOST_UNKNOWN, "destination host unknown"},
    {ICMP_DEST_UNREACH, ICMP_HOST_ISOLATED, "source host isolated"},
    {ICMP_DEST_UNREACH, ICMP_NET_ANO, "network administratively prohibited"},
    {ICMP_DEST_UNREACH, ICMP_HOST_ANO, "host administratively prohibited"},
    {ICMP_DEST_UNREACH, ICMP_NET_UNR_TOS, "network unreachable for the type of service"},
    {ICMP_DEST_UNREACH, ICMP_HOST_UNR_TOS, "host unreachable for the type of service"},
    {ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, "communication administratively prohibited"},
    {ICMP_DEST_UNREACH, ICMP_PREC_VIOLATION, "host precedence violation"},
    {ICMP_DEST_UNREACH, ICMP_PREC_CUTOFF, "precedence cutoff in effect"},
    {ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, "time to live exceeded in transit"},
    {ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, "fragment reassembly time exceeded"},
    {ICMP_PARAMETERPROB, 0, "parameter problem"},
    {ICMP_PARAMETERPROB, 1, "parameter problem: a required option is missing"},
    {ICMP_PARAMETERPROB, 2, "parameter problem: bad length"},
};

// The ICMP types the kernel queues for a UDP socket with IP_RECVERR.
constexpr bool is_error_type(uint8_t type) {
  return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

}  // namespace

std::optional<report_refusal> parse_refusal(const msghdr& h) {
  if (h.msg_control == nullptr || h.msg_controllen < sizeof(cmsghdr)) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    // The error, and behind it the address of whoever sent the ICMP message.
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) return std::nullopt;
    sock_extended_err ee{};
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP || !is_error_type(ee.ee_type)) return std::nullopt;
    report_refusal r{ee.ee_type, ee.ee_code, in_addr{0}};
    if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) {
      sockaddr_in from{};
      std::memcpy(&from, CMSG_DATA(c) + sizeof ee, sizeof from);
      if (from.sin_family == AF_INET) r.from = from.sin_addr;
    }
    return r;
  }
  return std::nullopt;
}

std::string refusal_reason(uint8_t type, uint8_t code) {
  for (const icmp_name& n : icmp_names)
    if (n.type == type && n.code == code) return n.text;
  return "ICMP type " + std::to_string(type) + " code " + std::to_string(code);
}

uint64_t report_read_errors(report_batch& b, report_refusal& last) {
  // A burst of refusals is read in one go; a flood of them is read on at the
  // loop's next turn, so the capture is not held up.
  constexpr int most = 256;
  uint64_t refusals = 0;
  uint8_t payload[64];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
  iovec iov{payload, sizeof payload};
  msghdr h{};
  // One message of the error queue, with its control data, or of the
  // socket; false once there is none.
  const auto receive = [&](int flags) {
    h = msghdr{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    if ((flags & MSG_ERRQUEUE) != 0) {
      h.msg_control = control;
      h.msg_controllen = sizeof control;
    }
    ssize_t n;
    do n = recvmsg(b.fd, &h, flags);
    while (n < 0 && errno == EINTR);
    return n >= 0;
  };
  for (int i = 0; i < most && receive(MSG_ERRQUEUE | MSG_DONTWAIT); ++i) {
    if (const auto r = parse_refusal(h)) {
      ++refusals;
      last = *r;
    }
  }
  b.refused += refusals;
  // Anything that came to the socket's port: nobody should send there.
  for (int i = 0; i < most && receive(MSG_DONTWAIT); ++i) {
  }
  return refusals;
}

std::string refusal_notice(refusal_log& log, uint64_t n, const report_refusal& last,
                           const sockaddr_in& server, int64_t now_ns) {
  log.since += n;
  // A turn that read no refusal (the minute may end on one) still names
  // the last one that was read, not the empty record it was handed.
  if (n > 0) log.last = last;
  if (log.since == 0 || (log.said && now_ns - log.last_ns < refusal_line_every_ns)) return {};
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
  std::string line = std::string("reports to ") + host + ":" + std::to_string(ntohs(server.sin_port)) +
                     " are refused: " + refusal_reason(log.last.type, log.last.code);
  if (log.last.from.s_addr != 0) {
    inet_ntop(AF_INET, &log.last.from, host, sizeof host);
    line += std::string(" (from ") + host + ")";
  }
  if (log.said) line += ", " + std::to_string(log.since) + " since the last line";
  log.said = true;
  log.last_ns = now_ns;
  log.since = 0;
  return line;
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
  // The sender computed the checksum while its field was still zero: the
  // register runs over the bytes in front of it, four zeros and the rest.
  // The field is the header's last four bytes.
  static constexpr std::array<uint8_t, 4> zeros{};
  constexpr size_t field = report_header_size - zeros.size();
  uint32_t reg = crc_register(0xFFFFFFFFu, datagram.data(), field);
  reg = crc_register(reg, zeros.data(), zeros.size());
  reg = crc_register(reg, datagram.data() + report_header_size, datagram.size() - report_header_size);
  const uint64_t crc =
      crc32p_of_register(reg, password, static_cast<uint32_t>(datagram.size()));
  if (getULong(datagram.data(), 4) != static_cast<int64_t>(crc)) return report_status::bad_checksum;
  return report_status::ok;
}
