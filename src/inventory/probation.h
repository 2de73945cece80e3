// What keeps the inventory bounded through a flood: the devices a flood
// brings wait apart (probation) and are stored only once they come back,
// and a hard limit on the devices held turns the rest away, counted and
// said once. Plain logic, given the time: the writer asks these before it
// writes a new device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flood.h"

struct probation_settings {
  // Devices waiting at most, and the bytes of their keys (a DUID's key is
  // up to 260 characters): past either, the one that came first is dropped.
  size_t max_devices = 65'536;
  size_t max_key_bytes = 4 << 20;
  // A device comes back with a report this long after its first: a
  // starvation tool's Discover and Request of one address come within a
  // second, while a real client without a lease tries again after a few
  // seconds and a client with one asks again at its renewal.
  millis comes_back_after = 10'000;
  // A device that has not come back this long after its first report is
  // dropped.
  millis keep_for = 3'600'000;
};

// The devices of floods waiting for their second report, first come first
// dropped.
class probation_set {
 public:
  explicit probation_set(probation_settings settings = {});

  enum class verdict : uint8_t {
    not_held,  // not waiting here: the writer stores it as today
    held,      // waiting here: not stored (yet)
    released,  // came back: the writer stores it now, with what released says
  };
  // What a released device brings: its first report's time and how many
  // reports it gave while it waited (this one included).
  struct released_device {
    millis first_seen = 0;
    uint64_t reports = 0;
  };
  // A report of device at time t. in_flood: the device is new to the store
  // and its place is in a flood (flood_detector::observe), so it is held
  // when it is not yet. A device that is held comes back with a report
  // comes_back_after its first, whatever in_flood says. A time before the
  // latest is taken as the latest.
  verdict report(std::string_view device, millis t, bool in_flood,
                 released_device* released = nullptr);
  // Drops the devices that did not come back in keep_for; the writer calls
  // it now and then.
  void expire(millis t);

  size_t size() const { return index_.size(); }
  size_t key_bytes() const { return key_bytes_; }
  bool holds(std::string_view device) const { return index_.count(device) != 0; }

  // Counts for the metrics and the lines: devices held, released (stored
  // once they came back), dropped because they did not come back in time,
  // and dropped to make room.
  uint64_t held_total() const { return held_total_; }
  uint64_t released_total() const { return released_total_; }
  uint64_t expired_total() const { return expired_total_; }
  uint64_t pushed_out_total() const { return pushed_out_total_; }

 private:
  struct waiting {
    std::string device;
    millis first_seen;
    uint64_t reports;
  };
  using order = std::list<waiting>;
  void drop_first();

  probation_settings settings_;
  order order_;  // in the order they came
  std::unordered_map<std::string_view, order::iterator> index_;  // keys into order_'s texts
  size_t key_bytes_ = 0;
  millis latest_ = INT64_MIN;
  uint64_t held_total_ = 0, released_total_ = 0, expired_total_ = 0, pushed_out_total_ = 0;
};

// The hard limit on the devices the inventory holds. Past it a new device
// is not stored: never an old one pushed out to make room. Said once when
// the inventory reaches it and once when it is below it again.
inline constexpr uint64_t default_device_limit = 1'000'000;

class device_limit {
 public:
  explicit device_limit(uint64_t limit = default_device_limit) : limit_(limit) {}

  // The store's own count (read every 15 seconds: other receivers add
  // devices too), or what retention removed.
  void set_count(uint64_t devices);
  void removed(uint64_t devices);
  // One new device to store: true when there is room (it is then counted),
  // false when it is turned away (counted in refused).
  bool admit();

  uint64_t count() const { return count_; }
  uint64_t refused() const { return refused_; }
  bool full() const { return said_full_; }
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

 private:
  void check_room();
  uint64_t limit_;
  uint64_t count_ = 0;
  uint64_t refused_ = 0;
  uint64_t refused_while_full_ = 0;
  bool said_full_ = false;
  std::vector<std::string> lines_;
};
