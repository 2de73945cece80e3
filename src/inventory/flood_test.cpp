// The flood detector: its lines and records over a flood's life, the
// threshold's edge, many VLANs at once, the fingerprint counts and its
// bounded memory under random fingerprints.
#include "flood.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* fp = "1, 3, 6, 15, 119, 252";

// A random request list's text of 1 to longest codes (the longest texts
// are ItsMemoryIsBoundedWhateverComes's).
std::string random_fingerprint(std::mt19937_64& rng, int longest = 40) {
  std::uniform_int_distribution<int> length(1, longest), code(1, 254);
  std::string text;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    if (i) text += ", ";
    text += std::to_string(code(rng));
  }
  return text;
}

// A steady stream: per_second new devices each second for seconds seconds
// from second from, evenly spread in each second, through agent and VLAN;
// tick is called at the end of each second, as the writer does. local_every:
// every n-th device (counting from 0) has a locally administered address.
struct stream {
  int64_t from = 0;
  int64_t seconds = 0;
  uint32_t per_second = 0;
  std::string agent = "192.0.2.7";
  std::string vlan = "100";
  uint32_t local_every = 1;
};

struct said {
  millis time;
  std::string line;
};

// Runs the streams second by second up to second until, collecting lines.
std::vector<said> run(flood_detector& d, const std::vector<stream>& streams, int64_t until,
                      const std::function<std::string(uint64_t)>& fingerprint_of =
                          [](uint64_t) { return std::string(fp); }) {
  std::vector<said> out;
  std::vector<uint64_t> sent(streams.size(), 0);
  for (int64_t s = 0; s < until; ++s) {
    for (size_t k = 0; k < streams.size(); ++k) {
      const stream& st = streams[k];
      if (s < st.from || s >= st.from + st.seconds) continue;
      for (uint32_t i = 0; i < st.per_second; ++i) {
        const millis t = s * 1000 + i * 1000 / st.per_second;
        const uint64_t n = sent[k]++;
        d.observe(t, st.agent, st.vlan, n % st.local_every == 0, fingerprint_of(n));
        for (std::string& l : d.take_lines()) out.push_back({t, std::move(l)});
      }
    }
    d.tick((s + 1) * 1000);
    for (std::string& l : d.take_lines()) out.push_back({(s + 1) * 1000, std::move(l)});
  }
  return out;
}

TEST(FloodDetector, SaysAFloodWhenItStartsOnceAMinuteWhileItLastsAndItsTotalsAtItsEnd) {
  // 1000 new devices a second for 150 seconds through one agent and VLAN,
  // against the threshold of 600 a minute: the 601st device (at 0.6 s)
  // starts it. The window is whole seconds: at 61 s it holds seconds 2 to
  // 60, at 181 s seconds 122 to 149; at 209 s it is empty, and a minute
  // later the flood ends, 208.4 s after it began.
  struct Case {
    const char* name;
    uint32_t local_every;
    std::vector<said> want;
  };
  const std::string f = std::string("fingerprint \"") + fp + "\"";
  const Case cases[] = {
      {"every address random",
       1,
       {{600, "flood of new devices through agent 192.0.2.7, VLAN 100: 601 new devices in the last "
              "minute, 601 of them locally administered, " + f + " from at least 601 of them"},
        {61'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 59000 new devices "
                 "in the last minute, 59000 of them locally administered, 61000 since it began "
                 "1m00s ago, " + f + " from at least 61000 of them"},
        {121'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 59000 new "
                  "devices in the last minute, 59000 of them locally administered, 121000 since it "
                  "began 2m00s ago, " + f + " from at least 121000 of them"},
        {181'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 28000 new "
                  "devices in the last minute, 28000 of them locally administered, 150000 since it "
                  "began 3m00s ago, " + f + " from at least 150000 of them"},
        {269'000, "flood of new devices through agent 192.0.2.7, VLAN 100 ended: 150000 new "
                  "devices in 3m28s, 150000 of them locally administered, at most 60000 in a "
                  "minute, " + f + " from at least 150000 of them"}}},
      // Devices 0, 4, 8, ... are locally administered: 151 of the first
      // 601, a quarter of each whole second.
      {"one address in four random",
       4,
       {{600, "flood of new devices through agent 192.0.2.7, VLAN 100: 601 new devices in the last "
              "minute, 151 of them locally administered, " + f + " from at least 601 of them"},
        {61'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 59000 new devices "
                 "in the last minute, 14750 of them locally administered, 61000 since it began "
                 "1m00s ago, " + f + " from at least 61000 of them"},
        {121'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 59000 new "
                  "devices in the last minute, 14750 of them locally administered, 121000 since it "
                  "began 2m00s ago, " + f + " from at least 121000 of them"},
        {181'000, "flood of new devices through agent 192.0.2.7, VLAN 100 goes on: 28000 new "
                  "devices in the last minute, 7000 of them locally administered, 150000 since it "
                  "began 3m00s ago, " + f + " from at least 150000 of them"},
        {269'000, "flood of new devices through agent 192.0.2.7, VLAN 100 ended: 150000 new "
                  "devices in 3m28s, 37500 of them locally administered, at most 60000 in a "
                  "minute, " + f + " from at least 150000 of them"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flood_detector d;
    stream s;
    s.seconds = 150;
    s.per_second = 1000;
    s.local_every = c.local_every;
    const std::vector<said> got = run(d, {s}, 400);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].time, c.want[i].time) << i;
      EXPECT_EQ(got[i].line, c.want[i].line) << i;
    }
    EXPECT_EQ(d.floods(), 1u);
    EXPECT_FALSE(d.flooding("192.0.2.7", "100"));

    const std::vector<flood_record> records = d.take_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].what, flood_record::phase::started);
    EXPECT_EQ(records[0].time, 600);
    EXPECT_EQ(records[0].agent, "192.0.2.7");
    EXPECT_EQ(records[0].vlan, "100");
    EXPECT_EQ(records[0].devices, 601u);
    EXPECT_EQ(records[0].fingerprint, fp);
    EXPECT_EQ(records[0].fingerprint_devices, 601u);
    EXPECT_EQ(records[1].what, flood_record::phase::ended);
    EXPECT_EQ(records[1].began, 600);
    EXPECT_EQ(records[1].time, 209'000);
    EXPECT_EQ(records[1].devices, 150'000u);
    EXPECT_EQ(records[1].local, c.local_every == 1 ? 150'000u : 37'500u);
    EXPECT_EQ(records[1].peak, 60'000u);
  }
}

TEST(FloodDetector, TheThresholdIsMoreThanItsNumberInAMinute) {
  struct Case {
    const char* name;
    std::vector<stream> streams;
    int64_t seconds;
    uint64_t floods;
  };
  auto at = [](int64_t from, int64_t seconds, uint32_t per_second) {
    stream s;
    s.from = from;
    s.seconds = seconds;
    s.per_second = per_second;
    return s;
  };
  const Case cases[] = {
      // 600 a minute, for an hour: never more than 600 in any minute.
      {"just under it for an hour", {at(0, 3600, 10)}, 3700, 0},
      {"600 in one second, then nothing", {at(0, 1, 600)}, 200, 0},
      {"601 in one second", {at(0, 1, 601)}, 200, 1},
      // 590 a minute plus a burst of 11: over it for a moment.
      {"just under it and a small burst", {at(0, 600, 10), at(300, 1, 11)}, 700, 1},
      // Two bursts of 601 an hour apart are two floods.
      {"two bursts an hour apart", {at(0, 1, 601), at(3600, 1, 601)}, 3800, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flood_detector d;
    const std::vector<said> got = run(d, c.streams, c.seconds);
    EXPECT_EQ(d.floods(), c.floods);
    // Each flood is said when it starts and when it ends, nothing else.
    EXPECT_EQ(got.size(), 2 * c.floods);
    EXPECT_EQ(d.take_records().size(), 2 * c.floods);
  }
}

TEST(FloodDetector, ManyVlansAtOnceStayWithinItsBoundsAndItsLineRate) {
  struct Case {
    const char* name;
    int vlans;
    uint64_t floods, unwatched;
    size_t unsaid_lines;  // the lines that say how many were not said
  };
  // Each VLAN gets 700 new devices in second 0 (its flood's start) and
  // nothing after; each flood ends at 120 s. 60 lines a minute at most.
  const Case cases[] = {
      {"40 VLANs: every start and end said", 40, 40, 0, 0},
      {"200 VLANs: past 60 lines a minute, the rest counted", 200, 200, 0, 2},
      {"300 VLANs: past the 256 places watched", 300, 256, 44 * 700, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flood_detector d;
    std::vector<stream> streams;
    for (int v = 0; v < c.vlans; ++v) {
      stream s;
      s.seconds = 1;
      s.per_second = 700;
      s.vlan = std::to_string(v + 1);
      streams.push_back(s);
    }
    const std::vector<said> got = run(d, streams, 300);
    EXPECT_EQ(d.floods(), c.floods);
    EXPECT_EQ(d.unwatched(), c.unwatched);
    EXPECT_LE(d.places(), 256u);
    size_t unsaid_lines = 0;
    std::map<int64_t, size_t> by_minute;
    for (const said& s : got) {
      if (s.line.find("more flood lines not said") != std::string::npos) {
        ++unsaid_lines;
        continue;
      }
      if (s.line.rfind("flood detector:", 0) == 0) continue;
      ++by_minute[s.time / 60'000];
    }
    for (const auto& [minute, n] : by_minute) EXPECT_LE(n, 60u) << minute;
    EXPECT_EQ(unsaid_lines, c.unsaid_lines);
    size_t said_lines = 0;
    for (const auto& [minute, n] : by_minute) said_lines += n;
    EXPECT_EQ(d.unsaid() + said_lines, 2 * c.floods);
    EXPECT_LT(d.memory_bytes(), 1u << 20);
    // Every flood has its two records, said or not.
    EXPECT_EQ(d.take_records().size(), 2 * c.floods);
    const bool said_unwatched = std::any_of(got.begin(), got.end(), [](const said& s) {
      return s.line.rfind("flood detector: new devices through more than 256", 0) == 0;
    });
    EXPECT_EQ(said_unwatched, c.unwatched != 0);
  }
}

TEST(FloodDetector, APlaceNotWatchedWhileAllAreInFloodsIsTakenAsAFloods) {
  flood_settings settings;
  settings.max_places = 2;
  settings.threshold = 10;
  flood_detector d(settings);
  struct step {
    millis t;
    const char* vlan;
    int devices;
    bool in_flood;  // the answer to the last of them
  };
  const step steps[] = {
      {0, "1", 11, true},        // a flood through VLAN 1
      {100, "3", 1, false},      // VLAN 3 takes the second place, calm
      {200, "2", 1, false},      // VLAN 2: the calm VLAN 3 makes room
      {300, "2", 10, true},      // a flood through VLAN 2 too
      {400, "3", 1, true},       // both places in floods: not watched, a flood's
      {500, "4", 1, true},
      // Ticks find both places calm, and a minute later the floods over:
      // VLAN 3 is watched again, calm.
      {200'000, "3", 0, false},
      {260'000, "3", 1, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.t);
    d.tick(s.t);
    bool in_flood = false;
    for (int i = 0; i < s.devices; ++i) in_flood = d.observe(s.t, "192.0.2.7", s.vlan, true, fp);
    EXPECT_EQ(in_flood, s.in_flood);
  }
  EXPECT_EQ(d.unwatched(), 2u);
  EXPECT_EQ(d.floods(), 2u);
  EXPECT_EQ(d.places(), 2u);
}

TEST(FloodDetector, RandomFingerprintsKeepItsMemoryBoundedAndADominantOneIsNamed) {
  struct Case {
    const char* name;
    int dominant_percent;  // of the devices, the rest random
    bool named;
  };
  const Case cases[] = {
      {"every fingerprint random", 0, false},
      {"one in two the same", 50, true},
      {"nine in ten the same", 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flood_detector d;
    std::mt19937_64 rng(7);
    size_t most = 0;
    stream s;
    s.seconds = 120;
    s.per_second = 500;
    const auto fingerprint_of = [&](uint64_t n) {
      if (static_cast<int>(n % 100) < c.dominant_percent) return std::string(fp);
      return random_fingerprint(rng);
    };
    // 60,000 devices; the memory is looked at every 10,000.
    const std::vector<said> got = run(d, {s}, 300, [&](uint64_t n) {
      std::string f = fingerprint_of(n);
      if (n % 10'000 == 0) most = std::max(most, d.memory_bytes());
      return f;
    });
    most = std::max(most, d.memory_bytes());
    // One place and one agent: its tables and at most 16 counters' texts of
    // up to 1273 bytes.
    EXPECT_LT(most, 64u * 1024u);
    ASSERT_FALSE(got.empty());
    const std::string& end = got.back().line;
    ASSERT_NE(end.find(" ended: 60000 new devices"), std::string::npos) << end;
    const std::vector<flood_record> records = d.take_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].fingerprint.has_value(), c.named);
    if (c.named) {
      EXPECT_EQ(*records[1].fingerprint, fp);
      // A lower bound, and within one in 8 of the truth.
      const uint64_t truth = 60'000u * static_cast<uint64_t>(c.dominant_percent) / 100;
      EXPECT_LE(records[1].fingerprint_devices, truth);
      EXPECT_GE(records[1].fingerprint_devices, truth - 60'000u / fingerprint_counters);
      EXPECT_NE(end.find(std::string("fingerprint \"") + fp + "\" from at least "),
                std::string::npos);
    } else {
      EXPECT_NE(end.find("no fingerprint from more than one in 8 of them"), std::string::npos)
          << end;
    }
  }
}

TEST(FloodDetector, ItsMemoryIsBoundedWhateverComes) {
  // 256 VLANs, each with 40 devices that send request lists of 255 codes,
  // each list another, then 3000 VLANs more: past 256 places the stalest
  // calm one makes room, and a place holds at most 16 texts. The bound:
  // 256 places, each its tables and 16 texts of up to 1273 bytes, and the
  // maps.
  flood_detector d;
  std::string longest;
  for (int code = 1; code <= 255; ++code) longest += (code > 1 ? ", " : "") + std::to_string(code);
  ASSERT_EQ(longest.size(), 9 * 3 + 90 * 4 + 156 * 5 - 2);
  size_t most = 0;
  millis t = 0;
  for (int round = 0; round < 40; ++round) {
    for (int v = 0; v < 256; ++v) {
      std::string f = longest;
      f[f.size() - 1] = static_cast<char>('0' + round % 10);
      f[f.size() - 2] = static_cast<char>('0' + round / 10);
      d.observe(t += 10, "192.0.2.7", std::to_string(v), true, f);
    }
    d.tick(t);
    most = std::max(most, d.memory_bytes());
  }
  for (int v = 256; v < 3256; ++v) d.observe(t += 10, "192.0.2.7", std::to_string(v), true, longest);
  most = std::max(most, d.memory_bytes());
  EXPECT_EQ(d.places(), 256u);
  EXPECT_EQ(d.floods(), 0u);
  EXPECT_GT(most, 256u * 16u * 1165u);  // it did hold that many texts
  EXPECT_LT(most, 256u * (2048u + 16u * 1290u) + 64u * 1024u);
}

TEST(FingerprintCounts, FindsWhatMostSendWithinItsCounters) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> stream;  // in turn, each this many times
    std::optional<std::string> most;
    uint64_t at_least;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, 0},
      {"one fingerprint", {{"1, 3, 6", 5}}, "1, 3, 6", 5},
      {"devices without one are counted as such", {{"", 9}, {"1, 3", 1}}, "", 9},
      // Eight fill the counters, a ninth takes the place of one of them,
      // and x takes another: its count starts at that one's count, which
      // is its error, so its lower bound is what it really sent.
      {"a majority after many others",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}, {"i", 1},
        {"x", 20}},
       "x", 20},
      {"an even spread names none",
       {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}, {"e", 3}, {"f", 3}, {"g", 3}, {"h", 3}, {"i", 3}},
       std::nullopt, 0},
      // Eight sent once each: one in eight is not more than one in eight.
      {"one in eight is not enough",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}},
       std::nullopt, 0},
      {"the higher count wins", {{"a", 4}, {"b", 6}}, "b", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fingerprint_counts f;
    for (const auto& [text, times] : c.stream)
      for (int i = 0; i < times; ++i) f.add(text);
    const auto top = f.most();
    ASSERT_EQ(top.has_value(), c.most.has_value());
    if (!top) continue;
    EXPECT_EQ(top->fingerprint, *c.most);
    EXPECT_EQ(top->at_least, c.at_least);
  }
}

TEST(FingerprintCounts, MergedCountsAreThoseOfOneStream) {
  // Two halves merged name what one stream of both names, with a lower
  // bound no higher than the truth.
  std::mt19937_64 rng(11);
  fingerprint_counts first, second, whole;
  for (int i = 0; i < 4000; ++i) {
    const std::string f = i % 3 == 0 ? random_fingerprint(rng) : std::string(fp);
    (i < 2500 ? first : second).add(f);
    whole.add(f);
  }
  first.merge(second);
  EXPECT_EQ(first.total(), 4000u);
  ASSERT_TRUE(first.most() && whole.most());
  EXPECT_EQ(first.most()->fingerprint, fp);
  EXPECT_LE(first.most()->at_least, 2666u);
  EXPECT_GE(first.most()->at_least, 2666u - 4000u / fingerprint_counters);
}

TEST(FloodDetector, GaugesNewDevicesAMinuteByAgent) {
  flood_detector d;
  stream a, b;
  a.seconds = 30;
  a.per_second = 2;
  b.agent = "192.0.2.9";
  b.vlan = "";
  b.from = 20;
  b.seconds = 50;
  b.per_second = 1;
  run(d, {a, b}, 70);
  // At 70 s: agent .7 gave 60 in seconds 0 to 29, of which 11..29 are in
  // the last minute; agent .9 one a second from 20 to 69.
  using gauge = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(d.new_devices_a_minute(), (gauge{{"192.0.2.7", 38}, {"192.0.2.9", 50}}));
  d.tick(200'000);
  EXPECT_EQ(d.new_devices_a_minute(), (gauge{{"192.0.2.7", 0}, {"192.0.2.9", 0}}));
}

TEST(FloodDetector, ATimeBeforeTheLatestCountsAsTheLatest) {
  flood_detector d;
  d.tick(100'000);
  // 601 devices "an hour ago": counted now, a flood now.
  for (int i = 0; i < 601; ++i) d.observe(100'000 - 3'600'000, "192.0.2.7", "", false, "1");
  EXPECT_TRUE(d.flooding("192.0.2.7", ""));
  const auto records = d.take_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, 100'000);
  const auto lines = d.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "flood of new devices through agent 192.0.2.7, VLAN none: 601 new devices in the last "
            "minute, 0 of them locally administered, fingerprint \"1\" from at least 601 of them");
}

TEST(FloodDetector, AtTheStopEveryFloodThatGoesOnEndsWithItsTotals) {
  // 1000 new devices a second for 150 seconds (a flood from 0.6 s, calm
  // from 209 s, ended at 269 s), stopped at various times; or a trickle
  // that is no flood.
  struct Case {
    const char* name;
    uint32_t per_second;
    int64_t stop;            // the second of the stop
    bool ends;               // whether the stop ends a flood
    millis ended;            // its record's time
    uint64_t devices;
    const char* line;        // the stop's line
  };
  const std::string f = std::string(", fingerprint \"") + fp + "\" from at least ";
  const Case cases[] = {
      {"in full flow", 1000, 100, true, 100'000, 100'000,
       "flood of new devices through agent 192.0.2.7, VLAN 100 ended with the receiver's stop: "
       "100000 new devices in 1m39s, 100000 of them locally administered, at most 60000 in a "
       "minute"},
      {"calm for less than a minute: ended when it became calm", 1000, 230, true, 209'000, 150'000,
       "flood of new devices through agent 192.0.2.7, VLAN 100 ended with the receiver's stop: "
       "150000 new devices in 3m28s, 150000 of them locally administered, at most 60000 in a "
       "minute"},
      {"ended before the stop", 1000, 300, false, 0, 0, ""},
      {"no flood", 5, 100, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flood_detector d;
    stream s;
    s.seconds = 150;
    s.per_second = c.per_second;
    const std::vector<said> before = run(d, {s}, c.stop);
    const size_t records_before = d.take_records().size();
    d.end_all(c.stop * 1000);
    const std::vector<std::string> lines = d.take_lines();
    const std::vector<flood_record> records = d.take_records();
    EXPECT_FALSE(d.flooding("192.0.2.7", "100"));
    if (!c.ends) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(records.empty());
      continue;
    }
    EXPECT_EQ(records_before, 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line + f + std::to_string(c.devices) + " of them");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].what, flood_record::phase::ended);
    EXPECT_EQ(records[0].time, c.ended);
    EXPECT_EQ(records[0].began, 600);
    EXPECT_EQ(records[0].devices, c.devices);
    EXPECT_EQ(records[0].local, c.devices);
    EXPECT_EQ(records[0].peak, 60'000u);
    EXPECT_EQ(records[0].fingerprint, fp);
    // Ended once: a later stop or tick says nothing more.
    d.end_all(c.stop * 1000 + 120'000);
    d.tick(c.stop * 1000 + 240'000);
    EXPECT_TRUE(d.take_lines().empty());
    EXPECT_TRUE(d.take_records().empty());
  }
}

TEST(FloodDetector, AtTheStopTheLinesPastTheRateAreCountedInALine) {
  // 200 VLANs flood in second 0: 60 of their 200 start lines are said in
  // that minute; the stop at 30 s ends all 200 (records for all), says
  // none of their lines past the rate, and says at once how many it held.
  flood_detector d;
  std::vector<stream> streams;
  for (int v = 0; v < 200; ++v) {
    stream s;
    s.seconds = 1;
    s.per_second = 700;
    s.vlan = std::to_string(v + 1);
    streams.push_back(s);
  }
  const std::vector<said> before = run(d, streams, 30);
  EXPECT_EQ(before.size(), 60u);
  EXPECT_EQ(d.take_records().size(), 200u);
  d.end_all(30'000);
  const std::vector<flood_record> records = d.take_records();
  ASSERT_EQ(records.size(), 200u);
  for (const flood_record& r : records) {
    EXPECT_EQ(r.what, flood_record::phase::ended);
    EXPECT_EQ(r.devices, 700u);
  }
  EXPECT_EQ(d.take_lines(),
            std::vector<std::string>{"340 more flood lines not said in the last minute (the floods "
                                     "are in the events table)"});
}

TEST(DurationText, HoursMinutesSeconds) {
  const std::pair<millis, const char*> cases[] = {
      {0, "0s"},          {999, "0s"},           {45'000, "45s"},      {60'000, "1m00s"},
      {250'400, "4m10s"}, {3'725'000, "1h02m05s"}, {-5, "0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text) << d;
}

}  // namespace
