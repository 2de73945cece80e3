// Probation (the devices a flood brings wait apart until they come back)
// and the hard limit on the devices the inventory holds.
#include "probation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using verdict = probation_set::verdict;

// Each case runs on a fresh probation_set with the default settings, so the times are milliseconds
// measured against a wait of 10,000 to come back and 3,600,000 to be kept. A report exactly 10,000
// after the first releases, while one at 9,999 is still held.
TEST(ProbationSet, HoldsAFloodsDevicesUntilTheyComeBack) {
  struct step {
    std::string device;
    millis t;
    bool in_flood;
    verdict want;
    probation_set::released_device released{};  // when want is released
  };
  struct Case {
    const char* name;
    std::vector<step> steps;
    // The walk drops a device whose age equals keep_for. At 3,600,500 A is 3,600,500 old and goes,
    // while B, first seen at 1,000, is 3,599,500 old and stays.
    millis expire_at;  // expire() at the end, 0: not called
    size_t size_after;
  };
  const Case cases[] = {
      {"a device of no flood is not held", {{"A", 0, false, verdict::not_held}}, 0, 0},
      // Its Discover, its Request half a second later, then a retry ten
      // seconds after its first: stored then, with its three reports.
      {"held, then it comes back",
       {{"A", 0, true, verdict::held},
        {"A", 500, true, verdict::held},
        {"A", 10'000, false, verdict::released, {0, 3}},
        {"A", 10'001, false, verdict::not_held}},
       0,
       0},
      {"a Discover and Request alone stay held, then are dropped",
       {{"A", 0, true, verdict::held}, {"A", 300, true, verdict::held}},
       3'600'000,
       0},
      {"not dropped before its hour",
       {{"A", 0, true, verdict::held}, {"B", 1, true, verdict::held}},
       3'599'999,
       2},
      {"dropped in the order they came",
       {{"A", 0, true, verdict::held}, {"B", 1'000, true, verdict::held}},
       3'600'500,
       1},
      // A time before the latest is the latest: B's first report is at 10 s.
      {"a time that goes back",
       {{"A", 10'000, true, verdict::held},
        {"B", 5'000, true, verdict::held},
        {"B", 19'999, false, verdict::held},
        {"B", 20'000, false, verdict::released, {10'000, 3}}},
       0,
       1},
      {"each device apart",
       {{"A", 0, true, verdict::held},
        {"B", 0, true, verdict::held},
        {"C", 0, false, verdict::not_held},
        {"B", 12'000, true, verdict::released, {0, 2}},
        {"A", 12'000, true, verdict::released, {0, 2}}},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probation_set p;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      // Set to -1 because 0 is a real first_seen in these cases: a release that failed to fill r
      // in would otherwise pass. report writes to it on a release and at no other verdict, hence
      // the check below.
      probation_set::released_device r{-1, 0};
      EXPECT_EQ(p.report(s.device, s.t, s.in_flood, &r), s.want) << i;
      if (s.want == verdict::released) {
        EXPECT_EQ(r.first_seen, s.released.first_seen) << i;
        EXPECT_EQ(r.reports, s.released.reports) << i;
      }
    }
    if (c.expire_at) p.expire(c.expire_at);
    EXPECT_EQ(p.size(), c.size_after);
    // The books must balance: a device that was held is still waiting, or was released, expired or
    // pushed out. held_total counts a device once and not its reports, so A at 0 and again at 500
    // adds one.
    EXPECT_EQ(p.held_total(), p.size() + p.released_total() + p.expired_total() +
                                  p.pushed_out_total());
  }
}

// A flood of distinct devices, each reporting once, fills the set past one bound or the other.
// What should remain is the smaller of max_devices and max_key_bytes / key_length: 26,000 / 260
// gives 100 long keys, whereas 65,536 addresses of 17 bytes take about 1.1 MB and meet the device
// bound first.
TEST(ProbationSet, StaysWithinItsBoundsAndDropsTheFirstCome) {
  struct Case {
    const char* name;
    size_t max_devices, max_key_bytes;
    size_t key_length;  // 17: an address; 260: the longest DUID in hex
    size_t devices;     // new devices of a flood, each once
    size_t want_size;
  };
  const Case cases[] = {
      {"under the bound", 1'000, 4 << 20, 17, 999, 999},
      {"addresses past the bound", 1'000, 4 << 20, 17, 5'000, 1'000},
      {"long DUIDs past the bytes", 1'000'000, 26'000, 260, 5'000, 100},
      {"the default bounds, 200,000 addresses", 65'536, 4 << 20, 17, 200'000, 65'536},
      {"the default bounds, long DUIDs", 65'536, 4 << 20, 260, 100'000, (4 << 20) / 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probation_settings settings;
    settings.max_devices = c.max_devices;
    settings.max_key_bytes = c.max_key_bytes;
    probation_set p(settings);
    // Pads the number with zeros on the left, so keys differ but all have key_length bytes. The
    // number must not have more digits than key_length, or the unsigned subtraction would wrap.
    const auto key = [&c](size_t i) {
      std::string k = std::to_string(i);
      return std::string(c.key_length - k.size(), '0') + k;
    };
    // The key is a temporary that dies with the statement, so this also relies on the set keeping
    // its own copy of the text. ASSERT stops at the first wrong verdict instead of printing
    // thousands.
    for (size_t i = 0; i < c.devices; ++i)
      ASSERT_EQ(p.report(key(i), static_cast<millis>(i), true), verdict::held);
    EXPECT_EQ(p.size(), c.want_size);
    // Not an equality, since whole keys seldom fill the bytes: 16,131 keys of 260 take 4,194,060
    // of 4,194,304.
    EXPECT_LE(p.key_bytes(), c.max_key_bytes);
    EXPECT_EQ(p.pushed_out_total(), c.devices - c.want_size);
    // The latest stay, the first went: the first is new again, and the
    // latest comes back.
    EXPECT_EQ(p.holds(key(c.devices - 1)), true);
    // The first device is still there just when nothing was pushed out, as in the case of 999
    // devices.
    EXPECT_EQ(p.holds(key(0)), c.want_size == c.devices);
    // The last device first reported at devices - 1, so it has waited 10,001 ms here, enough to
    // come back. in_flood is false to show that the release does not depend on it.
    EXPECT_EQ(p.report(key(c.devices - 1), static_cast<millis>(c.devices) + 10'000, false),
              verdict::released);
  }
}

// Each case drives a limit of 3 through its steps and compares the lines after each one, so a line
// that is missing, repeated or said a step late fails at that step.
TEST(DeviceLimit, TurnsNewDevicesAwayPastItAndSaysSoOnce) {
  enum class act { admit, set_count, removed };
  struct step {
    act what;
    // Ignored for admit, just as admitted is ignored for the other two.
    uint64_t n;  // set_count, removed
    bool admitted;
    std::vector<std::string> lines;
  };
  const std::string full =
      "inventory full: 3 devices, its limit of 3; new devices are counted and not stored until "
      "retention makes room (their reports are in the JSON Lines)";
  struct Case {
    const char* name;
    std::vector<step> steps;
    uint64_t refused;
  };
  const Case cases[] = {
      {"under it",
       {{act::admit, 0, true, {}}, {act::admit, 0, true, {}}, {act::admit, 0, true, {}}},
       0},
      {"past it, said once, then room again",
       {{act::admit, 0, true, {}},
        {act::admit, 0, true, {}},
        {act::admit, 0, true, {}},
        {act::admit, 0, false, {full}},
        {act::admit, 0, false, {}},
        {act::removed, 1, false,
         {"inventory below its limit again: 2 devices of 3; 2 new devices were not stored while "
          "it was full"}},
        {act::admit, 0, true, {}},
        {act::admit, 0, false, {full}}},
       3},
      // The store's count (other receivers add devices) is past it at once.
      {"the store's own count",
       {{act::set_count, 7, false, {}},
        {act::admit, 0, false,
         {"inventory full: 7 devices, its limit of 3; new devices are counted and not stored "
          "until retention makes room (their reports are in the JSON Lines)"}},
        {act::set_count, 3, false, {}},
        {act::set_count, 0, false,
         {"inventory below its limit again: 0 devices of 3; 1 new devices were not stored while "
          "it was full"}},
        {act::admit, 0, true, {}}},
       1},
      {"removed more than it holds", {{act::removed, 5, false, {}}, {act::admit, 0, true, {}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_limit limit(3);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      switch (s.what) {
        case act::admit:
          EXPECT_EQ(limit.admit(), s.admitted) << i;
          break;
        case act::set_count:
          limit.set_count(s.n);
          break;
        case act::removed:
          limit.removed(s.n);
          break;
      }
      // take_lines empties the list, so a step sees just the lines it caused. An empty list is a
      // check too: the second refusal in a row must say nothing, and so must a count of 3, which
      // is at the limit and not below it.
      EXPECT_EQ(limit.take_lines(), s.lines) << i;
    }
    // This total is not reset when room returns: the second case is refused twice, then once more
    // after the removal, and ends at 3 though its line spoke of 2.
    EXPECT_EQ(limit.refused(), c.refused);
    // 7 is the highest count a step sets. A refused device must not raise it, and removing 5 from
    // an empty inventory must stop at 0, not wrap to a huge number.
    EXPECT_LE(limit.count(), 7u);
  }
}

}  // namespace
