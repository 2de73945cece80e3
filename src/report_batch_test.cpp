// The report batch against a scripted sendmmsg (wrapped at link time), so the
// system's partial sends and refusals can be played exactly.
#include "report.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include <sys/socket.h>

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
std::vector<bytes> on_the_wire; // what the system took, in order
int calls_without_dontwait = 0;

}  // namespace

// C linkage keeps the symbol name unmangled, so the linker's wrapping can send report_flush's
// calls here. Nothing reaches a socket, which is why the descriptor is ignored.
extern "C" int __wrap_sendmmsg(int, mmsghdr* msgs, unsigned n, int flags) {
  if ((flags & MSG_DONTWAIT) == 0) ++calls_without_dontwait;
  answer a{all, 0};
  if (!script.empty()) {
    a = script.front();
    script.pop_front();
  }
  // errno must be set along with the -1: report_flush reads it to choose between repeating the
  // call, giving up GSO and skipping one message.
  if (a.err != 0) {
    errno = a.err;
    return -1;
  }
  const unsigned take = std::min(a.take, n);
  for (unsigned i = 0; i < take; ++i) {
    // Only the first buffer is recorded, so a message carrying a run of reports would show up as a
    // single entry.
    const iovec& v = msgs[i].msg_hdr.msg_iov[0];
    const auto* p = static_cast<const uint8_t*>(v.iov_base);
    on_the_wire.emplace_back(p, p + v.iov_len);
  }
  return static_cast<int>(take);
}

namespace {

TEST(ReportBatch, ResumesPartialSendsAndCountsEachRefusedReportOnce) {
  std::vector<size_t> all_but_the_second = {0};
  for (size_t i = 2; i < report_batch_slots; ++i) all_but_the_second.push_back(i);
  struct Case {
    const char* name;
    size_t queued;
    std::deque<answer> script;
    std::vector<size_t> wire;  // which of the queued reports reach the wire, in order
    uint64_t unsent;
  };
  // In "one refused in the middle" the first call takes reports 0 and 1, the second fails at
  // report 2, which goes to unsent, and with the script used up a third call takes 3 and 4.
  // EMSGSIZE in the full batch skips a report like other errors, since a message of one report
  // leaves no run to split.
  const Case cases[] = {
      {"all at once", 5, {}, {0, 1, 2, 3, 4}, 0},
      {"partial, then the rest", 10, {{3, 0}, {4, 0}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"one refused in the middle", 5, {{2, 0}, {0, EAGAIN}}, {0, 1, 3, 4}, 1},
      {"first refused", 3, {{0, ENOBUFS}}, {1, 2}, 1},
      {"interrupted call is repeated", 3, {{0, EINTR}}, {0, 1, 2}, 0},
      {"every report refused", 4,
       {{0, ECONNREFUSED}, {0, ENETUNREACH}, {0, EAGAIN}, {0, EPERM}}, {}, 4},
      {"a full batch", report_batch_slots, {{1, 0}, {0, EMSGSIZE}}, all_but_the_second, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_unique<report_batch>();
    sockaddr_in to{};
    report_batch_init(*b, 3, to, "pw");
    std::vector<bytes> frames;
    for (size_t i = 0; i < c.queued; ++i) {
      // Lengths of 60, 61, 62 and so on keep neighbours from forming a GSO run, so a message is
      // one report whatever b.gso says.
      frames.push_back(bytes(60 + i, static_cast<uint8_t>(i)));
      report_queue(*b, frames.back());
    }
    // No case queues more than report_batch_slots reports, so the loop above sends nothing and the
    // whole script is left for this flush.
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

TEST(ReportBatch, AFullBatchIsSentBeforeTheNextReportIsBuilt) {
  auto b = std::make_unique<report_batch>();
  report_batch_init(*b, 3, sockaddr_in{}, "pw");
  on_the_wire.clear();
  script.clear();
  // The 65th call finds queued at 64 and must flush before it writes, or it would run past the
  // ring. The wire count below equals the number of reports only while b.gso is false: they share
  // one length and would otherwise travel as one message.
  for (size_t i = 0; i <= report_batch_slots; ++i) report_queue(*b, bytes(40, static_cast<uint8_t>(i)));
  ASSERT_EQ(on_the_wire.size(), report_batch_slots);
  EXPECT_EQ(on_the_wire.back()[report_header_size], report_batch_slots - 1);
  EXPECT_EQ(b->queued, 1u);
  report_flush(*b);
  ASSERT_EQ(on_the_wire.size(), report_batch_slots + 1);
  EXPECT_EQ(on_the_wire.back()[report_header_size], report_batch_slots);
}

}  // namespace
