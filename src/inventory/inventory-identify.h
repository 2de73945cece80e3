// What the inventory's writer does to say what each device is: a device is
// named (maker, class, detail, evidence; see docs/identification.md) when it
// is new or when what the rules read of it changed (a fingerprint of either
// family, a vendor class of either family, the host name), never on every
// report; and every device is named again, a chunk at a time, after the
// rules or the registry were loaded afresh, without an event for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identify.h"
#include "inventory.h"

// Fills row's maker, class, class_detail and class_evidence from id, out of
// what the row holds. Returns whether any of them changed.
bool identify_row(const identifier& id, device_row& row);

// Whether after must be named again: new (before is null), never named, or
// a value the rules read differs from before's.
bool needs_identification(const device_row* before, const device_row& after);

// A device's class as one write moves it: from (null for a device new or
// never named) to to. The writer's counts by class take it once the write
// is committed.
struct class_move {
  std::string device;
  std::optional<std::string> from;
  std::string to;
};

// The step apply_batch runs for each device it writes (with an identifier
// loaded): names it where needs_identification says so, and gives the
// event "class changed" when the class a device's own reports give differs
// from the one the store held.
struct identification_step {
  std::shared_ptr<const identifier> id;
  std::vector<class_move> moves;  // this attempt's, in the order of the devices
  void begin() { moves.clear(); }
  void apply(const device_row* before, device_row& row, const device_update& u,
             std::vector<device_event>& events);
};

// Naming every device again, chunk by chunk in the order of their keys.
struct reidentify_pass {
  std::string after;        // the last key done ("" before the first)
  bool done = false;
  uint64_t devices = 0;     // named again so far
  uint64_t changed = 0;     // whose class changed (a null class counts)
  uint64_t rewritten = 0;   // whose row changed (class, detail, evidence or maker)
  std::map<std::string, uint64_t> classes;  // the classes of the devices done
  // The rows this chunk changed, for a writer's written_rows.
  std::vector<device_row> written;
};

// Devices a chunk of the pass at most: one transaction, short enough that
// the writer's own writes wait for it no longer than a usual write.
inline constexpr size_t reidentify_chunk_devices = 2'000;

// Names the next chunk of devices after pass.after with id and writes those
// whose row changed, in one transaction, without events. On ok the pass
// moves on (done once no device is left); otherwise nothing is written and
// the same chunk is tried at the next call.
store_result reidentify_chunk(inventory_store& store, const identifier& id, reidentify_pass& pass,
                              size_t limit = reidentify_chunk_devices);

// The counts of devices by class a writer keeps: the classes of the rules
// (and "unknown") always shown, at 0 too, so that the labels stay bounded.
class class_counts {
 public:
  void take(const class_move& m);
  void reset(std::map<std::string, uint64_t> counts) { counts_ = std::move(counts); }
  // Each of the rules' classes and "unknown", sorted, with its count.
  std::vector<std::pair<std::string, uint64_t>> shown(const rule_set& rules) const;

 private:
  std::map<std::string, uint64_t> counts_;
};
