// The flood detector: notices a burst of new devices through one agent and
// VLAN (a DHCP starvation tool sends thousands of requests a second, each
// from a new address), says it in a few lines and gives the records of the
// events table. The writer feeds it each new device it notes, with the time
// of its report; it reads no clock, so that the same input always gives the
// same lines. Its memory is bounded whatever the input: places (agent and
// VLAN pairs), agents and the fingerprints it counts are tables of a fixed
// size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Times are milliseconds since the epoch (UTC), as the reports' times.
using millis = int64_t;

// More new devices than this in a minute through one agent and VLAN is a
// flood. A busy VLAN sees a few new devices a minute at its morning peak,
// and the first day of a term or a conference some hundreds; a starvation
// tool sends thousands a second.
inline constexpr uint32_t default_flood_threshold = 600;

// The fingerprints of a burst, counted in a fixed number of counters (the
// space-saving algorithm of Metwally, Agrawal and El Abbadi): any
// fingerprint sent by more than one in fingerprint_counters of the devices
// counted holds a counter, and a counter's count less its error is a lower
// bound of how many sent it. Random fingerprints cost no more room than one.
inline constexpr size_t fingerprint_counters = 8;

class fingerprint_counts {
 public:
  void add(std::string_view fingerprint);
  // Adds other's counts (the merge of two summaries: what one of them does
  // not hold may have come up to its smallest count there).
  void merge(const fingerprint_counts& other);
  void clear();
  uint64_t total() const { return total_; }

  struct top {
    std::string fingerprint;  // "" for the devices that sent none
    uint64_t at_least = 0;    // devices known to have sent it
  };
  // The fingerprint most of them send, when it is known to be sent by more
  // than one in fingerprint_counters of the devices counted; else nullopt.
  std::optional<top> most() const;
  // The bytes it holds besides its own size (its fingerprints' texts).
  size_t heap_bytes() const;

 private:
  struct counter {
    uint64_t hash = 0;
    std::string fingerprint;
    uint64_t count = 0;
    uint64_t error = 0;
  };
  void add(uint64_t hash, std::string_view fingerprint, uint64_t count, uint64_t error);
  uint64_t smallest() const;
  std::array<counter, fingerprint_counters> counters_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// New devices in each second of the last minute, and how many of them had
// a locally administered address.
class minute_window {
 public:
  // Moves the window to end at second s (a time before its end counts as
  // its end), and counts one device there.
  void advance(int64_t s);
  void add(int64_t s, bool local);
  uint64_t count() const { return count_; }
  uint64_t local() const { return local_; }

 private:
  std::array<uint32_t, 60> count_at_{};
  std::array<uint32_t, 60> local_at_{};
  int64_t last_ = INT64_MIN;
  uint64_t count_ = 0;
  uint64_t local_ = 0;
};

// A flood's record for the events table: one when it starts (kind "flood",
// the counts of its last minute) and one when it ends (kind "flood ended",
// its totals).
struct flood_record {
  enum class phase : uint8_t { started, ended };
  phase what = phase::started;
  millis time = 0;            // when it started, or ended
  std::string agent;
  std::string vlan;           // "" untagged
  uint64_t devices = 0;       // new devices: in the last minute, or in all
  uint64_t local = 0;         // of them with a locally administered address
  std::optional<std::string> fingerprint;  // the one most of them send, if known
  uint64_t fingerprint_devices = 0;        // at least this many sent it
  millis began = 0;           // when it started (for the end: its length)
  uint64_t peak = 0;          // the most new devices in one minute of it
};

struct flood_settings {
  uint32_t threshold = default_flood_threshold;
  // Places and agents watched at once at most: past them, the stalest place
  // that is not flooding makes room; a new device through a place that
  // finds none (every place watched is in a flood) is counted in unwatched
  // and taken as in a flood.
  size_t max_places = 256;
  size_t max_agents = 256;
  // Flood lines a minute at most, for all floods together; the rest are
  // counted and said in one line at the end of the minute (the records are
  // all given).
  uint32_t lines_a_minute = 60;
};

class flood_detector {
 public:
  explicit flood_detector(flood_settings settings = {});

  // One new device of a report at time t through agent and vlan. True when
  // its place is in a flood once it is counted (the writer keeps such
  // devices apart, see probation.h). Moves time to t first (see tick).
  bool observe(millis t, std::string_view agent, std::string_view vlan, bool locally_administered,
               std::string_view fingerprint);
  // Moves time to t (a time before the latest is the latest): a flood
  // whose place has held no more than the threshold for a whole minute
  // ends; one that goes on is said again once a minute. The writer calls
  // it about once a second.
  void tick(millis t);
  // The orderly stop at t: every flood that goes on ends there, with its
  // line and record of totals as any end (the line says it ended with the
  // stop), and a line for the flood lines not said this minute, if any.
  void end_all(millis t);
  // Whether a flood goes on through agent and vlan.
  bool flooding(std::string_view agent, std::string_view vlan) const;

  // The lines said since the last call (without the program's name and
  // the newline), and the records for the events table, taken.
  std::vector<std::string> take_lines();
  std::vector<flood_record> take_records();

  // New devices in the last minute by agent, sorted by agent: the gauge.
  std::vector<std::pair<std::string, uint64_t>> new_devices_a_minute() const;

  // Counts: floods started, new devices through a place past the bounds,
  // flood lines not said past the rate.
  uint64_t floods() const { return floods_; }
  uint64_t unwatched() const { return unwatched_; }
  uint64_t unsaid() const { return unsaid_total_; }
  size_t places() const { return places_.size(); }
  // The bytes it holds, tables and texts together (for the tests of its bound).
  size_t memory_bytes() const;

 private:
  struct place {
    std::string agent, vlan;
    minute_window window;
    millis last_seen = 0;
    // Calm: the fingerprints of this half minute and of the one before it
    // (so never more devices than the window holds). Flooding: now holds
    // the flood's, from up to a minute before it started.
    fingerprint_counts now, before;
    int64_t half = INT64_MIN;
    bool flooding = false;
    millis began = 0;
    millis said = 0;       // its latest line
    millis calm_since = 0; // 0 while above the threshold
    uint64_t devices = 0, local = 0, peak = 0;
  };
  struct agent_count {
    std::string agent;
    minute_window window;
  };
  place* find_place(std::string_view agent, std::string_view vlan, millis t);
  void forget_place(size_t i);
  void count_agent(std::string_view agent, int64_t s, bool local);
  // Keeps the record of p's flood (what, at time) with top, the fingerprint
  // most of its devices send.
  void record(const place& p, flood_record::phase what, millis time,
              const std::optional<fingerprint_counts::top>& top);
  void start(place& p, millis t);
  void end(place& p, millis t, bool at_stop = false);
  void say(std::string line, millis t);
  void close_minute(millis t);

  flood_settings settings_;
  std::vector<place> places_;
  std::unordered_map<std::string, size_t> place_index_;  // agent '\0' vlan -> places_
  std::vector<agent_count> agents_;
  std::unordered_map<std::string, size_t> agent_index_;
  millis now_ = INT64_MIN;
  std::vector<std::string> lines_;
  std::vector<flood_record> records_;
  uint64_t floods_ = 0;
  uint64_t unwatched_ = 0;
  bool unwatched_said_ = false;
  int64_t line_minute_ = INT64_MIN;
  uint32_t said_this_minute_ = 0;
  uint64_t unsaid_this_minute_ = 0;
  uint64_t unsaid_total_ = 0;
};

// "1h02m05s", "4m10s", "45s": a flood's length in its lines.
std::string duration_text(millis d);
