// The report batch against a scripted sendmmsg (wrapped at link time), so the
// system's partial sends and refusals can be played exactly.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

// One answer of the system: take the first `take` messages, or refuse the
// call with error `err` (take is then unused).
struct answer {
  unsigned take;
  int err;
};
constexpr unsigned all = ~0u;

std::deque<answer> script;      // answers still to give; empty: take all
std::vector<bytes> on_the_wire; // the datagrams the system took, in order
size_t messages_taken = 0;
size_t largest_message = 0;     // bytes of the longest message the system took
int calls_without_dontwait = 0;

// The datagrams of one message as the kernel makes them: the message's bytes
// cut into pieces of the UDP_SEGMENT size where it carries one.
std::vector<bytes> datagrams_of(const msghdr& h) {
  bytes all_bytes;
  for (size_t i = 0; i < h.msg_iovlen; ++i) {
    const auto* p = static_cast<const uint8_t*>(h.msg_iov[i].iov_base);
    all_bytes.insert(all_bytes.end(), p, p + h.msg_iov[i].iov_len);
  }
  size_t segment = all_bytes.size();
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      segment = size;
    }
  }
  std::vector<bytes> out;
  for (size_t at = 0; at < all_bytes.size(); at += segment)
    out.emplace_back(all_bytes.begin() + static_cast<ptrdiff_t>(at),
                     all_bytes.begin() + static_cast<ptrdiff_t>(std::min(at + segment, all_bytes.size())));
  return out;
}

// A UDP socket of the test's own, so the batch finds the kernel's GSO; the
// sends themselves never reach it.
struct udp_socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~udp_socket() { close(fd); }
};

}  // namespace

extern "C" int __wrap_sendmmsg(int, mmsghdr* msgs, unsigned n, int flags) {
  if ((flags & MSG_DONTWAIT) == 0) ++calls_without_dontwait;
  answer a{all, 0};
  if (!script.empty()) {
    a = script.front();
    script.pop_front();
  }
  if (a.err != 0) {
    errno = a.err;
    return -1;
  }
  const unsigned take = std::min(a.take, n);
  for (unsigned i = 0; i < take; ++i) {
    size_t message_bytes = 0;
    for (bytes& d : datagrams_of(msgs[i].msg_hdr)) {
      message_bytes += d.size();
      on_the_wire.push_back(std::move(d));
    }
    largest_message = std::max(largest_message, message_bytes);
    ++messages_taken;
  }
  return static_cast<int>(take);
}

namespace {

TEST(ReportBatch, ResumesPartialSendsAndCountsEachRefusedReportOnce) {
  const udp_socket udp;
  std::vector<size_t> all_but_the_second = {0};
  for (size_t i = 2; i < report_batch_slots; ++i) all_but_the_second.push_back(i);
  struct Case {
    const char* name;
    size_t queued;
    std::deque<answer> script;
    std::vector<size_t> wire;  // which of the queued reports reach the wire, in order
    uint64_t unsent;
  };
  const Case cases[] = {
      {"all at once", 5, {}, {0, 1, 2, 3, 4}, 0},
      {"partial, then the rest", 10, {{3, 0}, {4, 0}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"one refused in the middle", 5, {{2, 0}, {0, EAGAIN}}, {0, 1, 3, 4}, 1},
      {"first refused", 3, {{0, ENOBUFS}}, {1, 2}, 1},
      {"interrupted call is repeated", 3, {{0, EINTR}}, {0, 1, 2}, 0},
      {"every report refused", 4,
       {{0, ECONNREFUSED}, {0, ECONNREFUSED}, {0, ENETUNREACH}, {0, ENETUNREACH}, {0, EAGAIN},
        {0, EPERM}},
       {}, 4},
      // An earlier report's ICMP error, pending on the socket, fails the next
      // send once: the message goes again and is not lost.
      {"a pending refusal, then sent", 3, {{1, 0}, {0, ECONNREFUSED}}, {0, 1, 2}, 0},
      {"a pending refusal, then no room", 3, {{0, EHOSTUNREACH}, {0, EAGAIN}}, {1, 2}, 1},
      {"no room is not sent again, a refusal only once", 2,
       {{0, EAGAIN}, {0, EACCES}, {0, EACCES}}, {}, 2},
      {"a full batch", report_batch_slots, {{1, 0}, {0, EMSGSIZE}}, all_but_the_second, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_unique<report_batch>();
    report_batch_init(*b, udp.fd, sockaddr_in{}, "pw");
    std::vector<bytes> frames;
    for (size_t i = 0; i < c.queued; ++i) {
      frames.push_back(bytes(60 + i, static_cast<uint8_t>(i)));
      report_queue(*b, frames.back());
    }
    script = c.script;
    on_the_wire.clear();
    calls_without_dontwait = 0;
    report_flush(*b);

    const std::vector<size_t>& wire = c.wire;
    ASSERT_EQ(on_the_wire.size(), wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
      const bytes& f = frames[wire[i]];
      const bytes& d = on_the_wire[i];
      ASSERT_EQ(d.size(), f.size() + report_header_size) << i;
      EXPECT_TRUE(std::equal(f.begin(), f.end(), d.begin() + report_header_size)) << i;
      EXPECT_EQ(check_report(d, "pw"), report_status::ok) << i;
    }
    EXPECT_EQ(b->unsent, c.unsent);
    EXPECT_EQ(b->sent, wire.size());
    EXPECT_EQ(b->queued, 0u);
    EXPECT_EQ(calls_without_dontwait, 0) << "a send must never wait";
    EXPECT_TRUE(script.empty()) << "every scripted answer was asked for";
  }
}

TEST(ReportBatch, RunsOfOneLengthGoAsOneMessageAndFallBackWhenRefused) {
  const udp_socket udp;
  struct Case {
    const char* name;
    std::vector<size_t> lengths;  // of the queued frames, in order
    std::deque<answer> script;
    size_t messages;              // messages the system took
    bool gso_after;
  };
  const Case cases[] = {
      {"one run", {300, 300, 300, 300}, {}, 1, true},
      {"runs split by other lengths", {300, 300, 310, 300, 300, 300, 42}, {}, 4, true},
      {"GSO refused: one message a report from the refused run on",
       {50, 300, 300, 300}, {{1, 0}, {0, EINVAL}}, 4, false},
      {"GSO refused on an old kernel", {300, 300}, {{0, EIO}}, 2, false},
      {"run refused for want of room counts all its reports", {300, 300, 300}, {{0, EAGAIN}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_unique<report_batch>();
    report_batch_init(*b, udp.fd, sockaddr_in{}, "pw");
    std::vector<bytes> frames;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      frames.push_back(bytes(c.lengths[i], static_cast<uint8_t>(i)));
      report_queue(*b, frames.back());
    }
    script = c.script;
    on_the_wire.clear();
    messages_taken = 0;
    report_flush(*b);
    const bool refused = c.messages == 0;
    ASSERT_EQ(on_the_wire.size(), refused ? 0 : frames.size());
    for (size_t i = 0; i < on_the_wire.size(); ++i) {
      const bytes& d = on_the_wire[i];
      ASSERT_EQ(d.size(), frames[i].size() + report_header_size) << i;
      EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), d.begin() + report_header_size)) << i;
      EXPECT_EQ(check_report(d, "pw"), report_status::ok) << i;
    }
    EXPECT_EQ(messages_taken, c.messages);
    EXPECT_EQ(b->gso, c.gso_after);
    EXPECT_EQ(b->unsent, refused ? frames.size() : 0u);
    EXPECT_EQ(b->sent, refused ? 0u : frames.size());
    EXPECT_TRUE(script.empty());
  }
}

TEST(ReportBatch, NoGsoRunIsLongerThanOneUdpMessageMayBe) {
  // 64 reports of 1,024 bytes would make a message of 65,536 bytes, which
  // the kernel refuses ("Message too long").
  const udp_socket udp;
  constexpr size_t longest = sendbuffer_size - report_header_size;
  struct Case {
    const char* name;
    size_t frame_length;
    size_t reports;
    std::deque<answer> script;
    size_t messages;  // messages the system took
    bool gso_after;
  };
  const Case cases[] = {
      {"64 reports of 1,024 bytes: 63 of them, then one", longest, 64, {}, 2, true},
      {"64 reports of 1,023 bytes: 64 of them make 65,472", longest - 1, 64, {}, 1, true},
      {"64 reports of 1,000 bytes: 65 of them would not fit", 992, 64, {}, 1, true},
      {"Message too long for a run: one message a report", 300, 10, {{0, EMSGSIZE}}, 10, false},
      {"Message too long for the longest run", longest, 64, {{0, EMSGSIZE}}, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_unique<report_batch>();
    report_batch_init(*b, udp.fd, sockaddr_in{}, "pw");
    ASSERT_TRUE(b->gso);
    std::vector<bytes> frames;
    for (size_t i = 0; i < c.reports; ++i) frames.push_back(bytes(c.frame_length, static_cast<uint8_t>(i)));
    for (const bytes& f : frames) report_queue(*b, f);
    script = c.script;
    on_the_wire.clear();
    messages_taken = 0;
    largest_message = 0;
    report_flush(*b);
    ASSERT_EQ(on_the_wire.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const bytes& d = on_the_wire[i];
      ASSERT_EQ(d.size(), frames[i].size() + report_header_size) << i;
      EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), d.begin() + report_header_size)) << i;
      EXPECT_EQ(check_report(d, "pw"), report_status::ok) << i;
    }
    EXPECT_LE(largest_message, 65507u);
    EXPECT_EQ(messages_taken, c.messages);
    EXPECT_EQ(b->gso, c.gso_after);
    EXPECT_EQ(b->sent, frames.size());
    EXPECT_EQ(b->unsent, 0u);
    EXPECT_TRUE(script.empty());
  }
}

TEST(ReportBatch, NoGsoWhereTheKernelLacksIt) {
  // A descriptor that is no UDP socket answers the probe as an old kernel
  // would: every report then goes as a message of its own.
  auto b = std::make_unique<report_batch>();
  report_batch_init(*b, -1, sockaddr_in{}, "pw");
  EXPECT_FALSE(b->gso);
  for (int i = 0; i < 3; ++i) report_queue(*b, bytes(100, 7));
  script.clear();
  on_the_wire.clear();
  messages_taken = 0;
  report_flush(*b);
  EXPECT_EQ(messages_taken, 3u);
  EXPECT_EQ(on_the_wire.size(), 3u);
}

TEST(ReportBatch, AFullBatchIsSentBeforeTheNextReportIsBuilt) {
  const udp_socket udp;
  auto b = std::make_unique<report_batch>();
  report_batch_init(*b, udp.fd, sockaddr_in{}, "pw");
  on_the_wire.clear();
  script.clear();
  for (size_t i = 0; i <= report_batch_slots; ++i) report_queue(*b, bytes(40, static_cast<uint8_t>(i)));
  ASSERT_EQ(on_the_wire.size(), report_batch_slots);
  EXPECT_EQ(on_the_wire.back()[report_header_size], report_batch_slots - 1);
  EXPECT_EQ(b->queued, 1u);
  report_flush(*b);
  ASSERT_EQ(on_the_wire.size(), report_batch_slots + 1);
  EXPECT_EQ(on_the_wire.back()[report_header_size], report_batch_slots);
}

}  // namespace
