// What keeps the inventory bounded, as its writer runs it: the flood
// detector and probation between the load of a batch's devices and their
// write, the device limit, and retention's batches between the writes.
// The writer's thread alone calls it (the gauge it publishes aside).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "flood.h"
#include "inventory.h"
#include "probation.h"
#include "retention.h"

struct bounds_settings {
  uint32_t flood_threshold = default_flood_threshold;  // -F
  uint64_t device_limit = default_device_limit;         // -L
  retention_settings retention;                         // -E, -Q, -O
};

// Probation's counts in the metrics, in this order.
enum class probation_outcome : uint8_t { held, came_back, not_back, pushed_out };
inline constexpr size_t probation_outcomes = 4;

// What the metrics show of it, read by any thread.
struct bounds_figures {
  std::atomic<uint64_t> refused{0};  // new devices not stored past the limit
  std::array<std::atomic<uint64_t>, prune_targets> removed{};  // by prune_target
  // Probation: devices of floods held apart, that came back (stored then,
  // within the device limit), dropped because they did not come back in
  // time, dropped to make room;
  // and those waiting now.
  std::array<std::atomic<uint64_t>, probation_outcomes> probation{};  // by probation_outcome
  std::atomic<uint64_t> waiting{0};
  // The longest a retention batch held the writer (its writes wait for
  // it), in milliseconds since start.
  std::atomic<uint64_t> longest_batch_ms{0};
  // New devices in the last minute by agent, sorted by agent.
  mutable std::mutex gauge_mutex;
  std::vector<std::pair<std::string, uint64_t>> gauge;  // guarded by gauge_mutex
  std::vector<std::pair<std::string, uint64_t>> new_devices_a_minute() const {
    std::lock_guard lock(gauge_mutex);
    return gauge;
  }
};

// "2026-12-15T13:11:27.042Z" in milliseconds since the epoch; nullopt for
// a text not of that form.
std::optional<millis> millis_of_time(std::string_view text);

// A flood's record as a row of the events table, in its columns as they
// are: device '', no address or DUID, family 0, old its place and counts
// ("VLAN 100: 601 new devices in a minute, 601 locally administered"),
// new the fingerprint most of its devices send (null when none is named).
device_event flood_event(const flood_record& r);

class inventory_bounds final : public new_device_gate {
 public:
  // start: the writer's start (the first retention pass is due then).
  inventory_bounds(const bounds_settings& s, millis start);

  // Live reports go through the flood detector and probation; an import
  // (old times, written at once) only through the device limit.
  void watch_floods(bool on) { watch_ = on; }
  bool admit(const device_update& u, seen_span& seen) override;
  void extra_events(std::vector<device_event>& events) override;
  // The events extra_events gave were written.
  void committed() { events_.clear(); }
  bool has_events() const { return !events_.empty(); }

  // The store's own count of its devices.
  void set_count(uint64_t devices) { limit_.set_count(devices); }
  // Moves time to t (the wall clock, in the reports' times): floods end or
  // are said again, probation forgets who did not come back.
  void tick(millis t);
  // The orderly stop at t (the wall clock): every flood that goes on ends,
  // its line said and its event given to the last write.
  void finish(millis t);
  // Runs the retention batch due at t, if any, on store (in no transaction).
  // before, if given, runs first when a batch is due: false leaves the batch
  // for later, as one that failed.
  void prune(inventory_store& store, millis t, const std::function<bool()>& before = {});
  // The lines said since the last call (without the program's name).
  std::vector<std::string> take_lines();

  bounds_figures figures;

 private:
  void take_records();
  void count_probation();
  bool watch_ = true;
  flood_detector flood_;
  probation_set probation_;
  device_limit limit_;
  retention_planner planner_;
  std::vector<device_event> events_;
  std::vector<std::string> lines_;
};
