// The device inventory: what the receiver remembers of every DHCP client it
// has seen reports of, and the events it notes (a new device, a changed
// fingerprint, host name or vendor class). The rules live here, once; a
// store (the SQLite file, a PostgreSQL database) only reads and writes rows
// inside a transaction that apply_batch drives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <time.h>

#include "report-view.h"

struct prune_batch;
struct prune_outcome;

// The event kinds, in the order of their counters.
// A flood's two (flood, flood ended) are no device's: see inventory-bounds.h.
enum class event_kind : uint8_t {
  new_device,
  fingerprint_changed,
  hostname_changed,
  vendor_class_changed,
  class_changed,
  flood,
  flood_ended,
};
inline constexpr size_t event_kinds = 7;
inline constexpr const char* event_kind_names[event_kinds] = {
    "new device", "fingerprint changed", "host name changed", "vendor class changed",
    "class changed", "flood", "flood ended"};

// The key a device is stored under: its link-layer address, else (DHCPv6
// without one) its DUID in hex; empty when the report has neither, and is
// then counted and not stored.
std::string device_key(const device_report& r);

// What the rules need to know of one report, in the order they came: only
// those that can give an event are kept (a device's first, and each that
// differs from the one before it in a fingerprint of its family, a host name
// or a vendor class).
struct observation {
  std::string time;
  std::string agent;
  uint8_t family = 4;
  std::string fingerprint;
  std::optional<std::string> hostname;
  std::optional<std::string> vendor_class;
  std::string vlan;
  // The DUID the reports gave up to and with this one: an event says what
  // was known at its report, whatever came later in the same write.
  std::optional<std::string> duid;
};

// The counts and times of one fingerprint, or of one place.
struct seen_span {
  std::string first_seen;
  std::string last_seen;
  uint64_t reports = 0;
};
struct fingerprint_key {
  uint8_t family;
  std::string fingerprint;
  bool operator==(const fingerprint_key&) const = default;
};
struct place_key {
  std::string agent;
  std::string vlan;
  std::optional<std::string> relay_address;
  bool operator==(const place_key&) const = default;
};

// The reports of one device since the last write, coalesced.
struct device_update {
  std::string device;       // device_key
  std::string address;      // empty for a device keyed by its DUID
  seen_span seen;
  // Where the latest report came from (the rest of it is in the members
  // below): kept apart so that a pending device holds no second copy of
  // the report's text.
  struct {
    bool mac_local = false;
    std::string agent;
    std::string vlan;
    std::optional<std::string> relay_address;
  } latest;
  // The latest non-null of each, over the reports coalesced here.
  std::optional<std::string> duid, hostname, fqdn, vendor_class, client_id;
  std::optional<uint32_t> enterprise;
  // The latest fingerprint and vendor class of each family over the reports
  // coalesced here.
  std::string fingerprint4, fingerprint6;
  std::optional<std::string> vendor_class4, vendor_class6;
  std::vector<observation> observations;
  // What a device that changes more often than the bounds below lost
  // between two writes: observations (the middle ones: the first and the
  // latest are kept), fingerprints and places.
  uint32_t dropped = 0;
  std::vector<std::pair<fingerprint_key, seen_span>> fingerprints;
  std::vector<std::pair<place_key, seen_span>> places;
};

// What one device keeps between two writes at most: a device that changes
// more often than that (a forged storm) loses the rest, counted in dropped.
inline constexpr size_t max_observations = 32;
inline constexpr size_t max_fingerprints = 32;
inline constexpr size_t max_places = 16;

// Adds one report to its device's update, which keeps it as the latest.
void coalesce(device_update& u, device_report&& r);

// A device's row in the inventory.
struct device_row {
  std::string device;
  std::optional<std::string> address;  // null for a device keyed by its DUID
  std::optional<std::string> duid;
  std::string first_seen;
  std::string last_seen;
  uint64_t reports = 0;
  std::optional<std::string> fingerprint4, fingerprint6;
  std::optional<std::string> hostname, fqdn, vendor_class, client_id;
  // The latest vendor class of each family: a dual-stack host's DHCPv4 and
  // DHCPv6 vendor classes are apart, so that one is no change of the other.
  std::optional<std::string> vendor_class4, vendor_class6;
  std::optional<uint32_t> enterprise;
  bool mac_local = false;
  std::string agent;
  std::string vlan;
  std::optional<std::string> relay_address;
  // What the device is (docs/identification.md): null until it is first
  // identified (a file of an older schema); maker null also for a device
  // keyed by its DUID.
  std::optional<std::string> maker, klass, class_detail, class_evidence;
};

// What a writer holds in memory of a device whose reports changed nothing
// of it but last_seen and reports (and the last_seen and reports of its
// fingerprint and place rows that exist): written together at the next
// flush, added to what the store holds then (last_seen the later, reports
// the sum), so that it never moves a row backwards, whoever wrote it since.
struct held_touch {
  std::optional<std::string> address, duid;  // as the device's row has them
  std::string last_seen;
  uint64_t reports = 0;
  std::vector<std::pair<fingerprint_key, seen_span>> fingerprints;
  std::vector<std::pair<place_key, seen_span>> places;
};
using held_touches = std::unordered_map<std::string, held_touch>;

struct device_event {
  std::string time;
  event_kind kind;
  std::string device;
  std::optional<std::string> address, duid;
  uint8_t family;
  std::optional<std::string> old_value, new_value;
  std::string agent;
  // For a new device, what its line shows besides.
  std::optional<std::string> hostname, vendor_class;
  std::string vlan;
};

// The rules. row is what the store holds (known false: none yet); on return
// it holds the device after u, and events has the events u gives, in order.
// Several receivers merge: first seen the earliest, last seen the latest,
// reports the sum; the latest values are taken only from an update no older
// than what the row holds.
void apply_update(device_row& row, bool known, const device_update& u,
                  std::vector<device_event>& events);

// The outcome of a store's call.
enum class store_result {
  ok,
  retry,  // a conflict with another writer (serialization, deadlock): redo the transaction
  down,   // the store cannot be written now (locked, full, read-only, unreachable)
};

// What one transaction writes: each device's row after its updates (known:
// the store held it before; else it is new), the fingerprints and places to
// add (first seen the earliest, last seen the latest, reports the sum of
// what the store holds and what is added), and the events. A fingerprint or
// place names its device by the index of its row in devices.
struct write_set {
  std::vector<device_row> devices;
  std::vector<bool> known;
  // For each device, the columns its row changes in the store (a bit a
  // column of device_columns; all for a new device): a device that only
  // reported again changes its times and count alone, and is written so.
  std::vector<uint32_t> changed;
  struct fingerprint_write {
    size_t device;
    fingerprint_key key;
    seen_span seen;
  };
  struct place_write {
    size_t device;
    place_key key;
    seen_span seen;
  };
  std::vector<fingerprint_write> fingerprints;
  std::vector<place_write> places;
  std::vector<device_event> events;
  // Held touches written by a flush: the device's last_seen the later of
  // the row's and the touch's, its reports the row's plus the touch's; its
  // fingerprints and places as above.
  struct touch_write {
    const std::string* device;
    const held_touch* touch;
  };
  std::vector<touch_write> touches;
  void clear();
};

// One backend of the inventory. Its tables and columns are those
// docs/inventory.md names, the same in every backend. A call other than
// open, count_devices and newest_time_of_agent comes between begin and commit (or
// rollback); error() says why the last call did not return ok.
class inventory_store {
 public:
  virtual ~inventory_store() = default;
  // Checks and prepares the store at start: creates the schema, or upgrades
  // an older one. A non-empty text is a refusal (a newer schema, a target
  // that can never be used, as it stands): the receiver says it and ends
  // with status 255. A store that cannot be reached now (a database that
  // refuses connections) is no refusal: open returns "" and begin returns
  // down until it can be reached, and prepares it then.
  virtual std::string open() = 0;
  virtual store_result begin() = 0;
  virtual store_result commit() = 0;
  virtual void rollback() = 0;
  // Reads the rows of these devices (sorted, distinct), and, where writers
  // share the store, holds them against the others until the transaction
  // ends. A device the store does not hold is not in rows.
  virtual store_result load_devices(std::span<const std::string> devices,
                                    std::unordered_map<std::string, device_row>& rows) = 0;
  virtual store_result write(const write_set& w) = 0;
  // The rows of up to limit devices after the key after ("": from the
  // first), in the order of their keys, read by one range query and held as
  // load_devices holds its rows: a pass over every device, a chunk at a time.
  virtual store_result devices_after(const std::string& after, size_t limit,
                                     std::vector<device_row>& rows) = 0;
  // The devices held, in a transaction of its own.
  virtual store_result count_devices(uint64_t& count) = 0;
  // The latest last_seen of the places of one agent ("" for none): what the
  // inventory holds of that agent's reports; in a transaction of its own.
  virtual store_result newest_time_of_agent(const std::string& agent, std::string& time) = 0;
  virtual std::string error() const = 0;
  // Runs one retention batch (retention.h) in a transaction of its own.
  virtual store_result prune(const prune_batch&, prune_outcome&) { return store_result::down; }
  // Whether no one else writes the store while this receiver does (a file
  // of its own): what it wrote can then be taken as what the store holds.
  virtual bool sole_writer() const { return false; }
};

// The rows a writer wrote last, so that a device that reports again is not
// read back from a store it alone writes. Bounded: past the bound, a device
// is read from the store as before. Only devices that the store held before
// their write are kept, so a flood of new devices fills none of it.
class written_rows {
 public:
  explicit written_rows(size_t bound) : bound_(bound) {}
  const device_row* find(const std::string& device) const {
    const auto it = rows_.find(device);
    return it == rows_.end() ? nullptr : &it->second;
  }
  void keep(const device_row& row);
  void clear() { rows_.clear(); }
  // A held touch of device reached the store: the row kept follows it.
  void touched(const std::string& device, const held_touch& t);
  size_t size() const { return rows_.size(); }

 private:
  size_t bound_;
  std::unordered_map<std::string, device_row> rows_;
};

// The devices a writer keeps in its written_rows at most.
inline constexpr size_t max_written_rows = 32'768;

// What decides whether a device the store does not hold is stored now (a
// flood's devices wait apart, past the device limit none is stored), and
// the rows a write carries besides its devices' (a flood's events). A
// batch done again after a conflict asks once a device.
class new_device_gate {
 public:
  virtual ~new_device_gate() = default;
  // u is new to the store: true to store it, with seen as its first time
  // and count (a device that waited brings those of its first report).
  virtual bool admit(const device_update& u, seen_span& seen) = 0;
  // Events to write with the batch, each attempt (taken once it commits).
  virtual void extra_events(std::vector<device_event>& events) = 0;
};

// Writes updates in one transaction: loads their devices, applies the rules
// (apply_update) and writes the result, redoing the whole on a conflict up
// to a few times. events gets the events written and new_devices their
// number. On down, or when conflicts persist, nothing is written and the
// updates stay the caller's to try again.
// With written (and a store it alone writes), the devices it holds are
// taken from it instead of the store, and what is written goes into it.
// With identify (an identifier loaded), each device is named as it says
// (inventory-identify.h), and its moves from class to class are left in it.
// With touches, a known device whose update changes nothing but its
// last_seen and reports (no event, no new fingerprint or place) is not
// written: its touch goes into touches once the batch commits (added to
// one held before). A device written otherwise carries the touch held of it,
// which then leaves touches.
struct identification_step;
store_result apply_batch(inventory_store& store, std::span<const device_update* const> updates,
                         std::vector<device_event>& events, uint64_t& new_devices,
                         written_rows* written = nullptr, identification_step* identify = nullptr,
                         new_device_gate* gate = nullptr, held_touches* touches = nullptr);

// Writes the held touches in transactions of at most chunk devices, and
// takes each written one out of touches (and into written's rows). On a
// failure the rest stay held for the next try.
store_result flush_touches(inventory_store& store, held_touches& touches,
                           written_rows* written = nullptr, size_t chunk = 50'000);

// The event's line for people (without the program's name and the newline):
// "new device AA:BB:CC:DD:EE:FF family 4 fingerprint \"1, 3, 6\" host name
// \"laptop\" ..."; strings as the JSON escapes them, in quotes.
std::string event_line(const device_event& e);
