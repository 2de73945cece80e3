// Retention: what the inventory forgets, and when. Events older than an
// age, devices seen once and not since a shorter age, and devices not seen
// for a longer one (with their fingerprints and places) are removed in small
// batches between the writer's writes: never one long transaction that
// holds the writer or the readers up. The planner says which batch is due
// and learns from each how long it took; the batch itself is SQL the store
// runs (the SQLite form is here, the PostgreSQL form in docs/inventory.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flood.h"

struct sqlite3;

// Ages in seconds; 0 keeps for ever.
inline constexpr int64_t default_events_age = 180 * 86'400;
inline constexpr int64_t default_devices_age = 365 * 86'400;
inline constexpr int64_t default_seen_once_age = 7 * 86'400;
// A device seen once: its last report within this of its first (one
// exchange, with a client's retries).
inline constexpr millis seen_once_span = 5 * 60'000;

struct retention_settings {
  int64_t events_age = default_events_age;
  int64_t devices_age = default_devices_age;
  int64_t seen_once_age = default_seen_once_age;
};

enum class prune_target : uint8_t { events, seen_once, devices };
inline constexpr size_t prune_targets = 3;

// One batch: the rows of what older than cutoff, at most limit of them,
// after the position (last_seen, device) the last batch of a scan reached
// ("" at a pass's start).
struct prune_batch {
  prune_target what = prune_target::events;
  millis cutoff = 0;
  std::string cutoff_text;  // the cutoff in the times' own form
  uint32_t limit = 0;
  std::string after_time, after_device;
};

// What a batch did: rows looked at (for events and devices not seen, the
// rows removed), rows removed, and the position it reached.
struct prune_outcome {
  uint64_t examined = 0;
  uint64_t removed = 0;
  std::string last_time, last_device;
};

struct retention_cadence {
  millis pass_every = 10 * 60'000;  // a pass over the three targets this often
  uint32_t first_limit = 1'000;     // rows a batch, to start with
  uint32_t least_limit = 100;
  uint32_t most_limit = 10'000;
  millis aim = 100;                 // a batch should take about this long
  uint32_t pause_times = 4;         // the pause after a batch: this many times its length,
  millis least_pause = 100;         // and at least this
  millis retry_after = 60'000;      // after a batch the store refused
};

class retention_planner {
 public:
  // start: the time the writer starts; the first pass is due then, the
  // first daily line a day later.
  retention_planner(retention_settings settings, millis start, retention_cadence cadence = {});

  // The batch due at t, if any (none while every target keeps for ever).
  std::optional<prune_batch> due(millis t);
  // A batch ran at t and took took: a short batch ends its target in this
  // pass, a long one makes the next smaller, a quick full one the next larger.
  void done(const prune_batch& b, const prune_outcome& o, millis took, millis t);
  // The store refused a batch: the pass is tried again after retry_after.
  void failed(millis t);

  millis next_at() const { return next_; }
  uint32_t limit() const { return limit_; }
  uint64_t removed_total(prune_target what) const {
    return removed_total_[static_cast<size_t>(what)];
  }
  // The daily line (without the program's name), taken.
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

 private:
  int64_t age_of(prune_target what) const;
  void begin_pass(millis t);
  void next_target();
  void day_line(millis t);

  retention_settings settings_;
  retention_cadence cadence_;
  millis next_;
  millis pass_start_ = 0;
  bool in_pass_ = false;
  size_t target_ = 0;
  std::string after_time_, after_device_;
  uint32_t limit_;
  millis day_end_;
  std::array<uint64_t, prune_targets> removed_total_{};
  std::array<uint64_t, prune_targets> removed_today_{};
  std::vector<std::string> lines_;
};

// "2026-12-15T13:11:27.042Z": t in the form of the inventory's times.
std::string time_text(millis t);
// "180d", "12h", "30m", "45s": an age as the options take it ("for ever" for 0).
std::string age_text(int64_t seconds);

// Runs one batch on an SQLite inventory in a transaction of its own (the
// connection must be in none). "" on success, else SQLite's message (the
// batch is then rolled back).
std::string run_sqlite_batch(sqlite3* db, const prune_batch& b, prune_outcome& o);
