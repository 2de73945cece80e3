#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// The first report a message carries: its buffers start at that report's.
size_t first_report(const report_batch& b, size_t msg) {
  return static_cast<size_t>(b.msgs[msg].msg_hdr.msg_iov - b.iov.data());
}

}  // namespace

void report_flush(report_batch& b) {
  size_t messages = lay_out(b, 0);
  size_t done = 0;
  while (done < messages) {
    const int n = sendmmsg(b.fd, &b.msgs[done], static_cast<unsigned>(messages - done), MSG_DONTWAIT);
    if (n > 0) {
      for (size_t m = done; m < done + static_cast<size_t>(n); ++m) b.sent += reports_in(b, m);
      done += static_cast<size_t>(n);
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
    } else {
      // The first waiting message was refused: count its reports and go on
      // behind it.
      debug("report refused: %s\n", std::strerror(errno));
      b.unsent += reports_in(b, done);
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
