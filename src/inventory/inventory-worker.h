// The inventory's writer: a thread of its own that takes the receiver's
// reports from a queue, coalesces them by device and writes them about once
// a second, so that receiving and the lines never wait for the store.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "inventory-identify.h"
#include "inventory-bounds.h"
#include "inventory.h"
#include "report-view.h"

// A good report as the receiver hands it over: where its JSON line sits in
// its batch's text and where the line's values sit in it. The writer makes
// the inventory's report of that text on its own thread, so that the
// receiving thread encodes nothing twice and copies one line.
struct received_report {
  uint32_t line;      // the line's offset in received_batch::lines
  line_spans values;  // the values' places in the line
};

// The good reports of one batch the receiver read, handed over whole.
struct received_batch {
  std::string lines;  // their JSON lines, one after another
  std::vector<received_report> reports;
  void clear() {
    lines.clear();
    reports.clear();
  }
};

// The counts the receiver shows (metrics, status text, closing line); the
// writer updates them, anybody may read them.
struct inventory_counts {
  // In the store: counted at start, then this writer's new devices added
  // (and, in a store others write too, counted again every hour).
  std::atomic<uint64_t> devices{0};
  std::array<std::atomic<uint64_t>, event_kinds> events{};
  std::atomic<uint64_t> pending{0};  // devices whose updates wait to be written
  std::atomic<uint64_t> lost{0};     // reports not kept: past the bounds while the store was behind
  std::atomic<uint64_t> unkeyed{0};  // reports with neither an address nor a DUID
  std::atomic<uint64_t> unsaid{0};   // event lines not said, past the rate
  // Changes of a device that came faster than one write keeps (see
  // max_observations), not recorded.
  std::atomic<uint64_t> unrecorded{0};
  std::atomic<bool> behind{false};
};

// Where the writer loads the identification rules and the IEEE registry
// from (identify.h's places unless the receiver was told others).
struct identifier_places {
  std::vector<std::string> rules{operator_rules_file, shipped_rules_file};
  std::vector<std::string> registry{std::begin(ieee_data_dirs), std::end(ieee_data_dirs)};
};

// Reports waiting in the queue at most, and devices waiting to be written:
// past them, what comes is counted in lost, and said once.
inline constexpr size_t max_queued_reports = 1 << 18;
inline constexpr size_t max_pending_devices = 100'000;
// Event lines a minute at most; the rest is counted and said in one line.
inline constexpr uint32_t event_lines_a_minute = 60;
// Held touches are written this often, at stop, before a retention batch,
// and at once when this many devices are held: a crash loses at most the
// last flush_every of last_seen and reports.
inline constexpr auto flush_every = std::chrono::seconds(5);
inline constexpr size_t max_held_touches = 200'000;

class inventory_writer {
 public:
  // log gets the writer's lines, each behind "<program>: ".
  inventory_writer(std::unique_ptr<inventory_store> store, std::FILE* log, const char* program);
  ~inventory_writer();

  // Opens the store (see inventory_store::open); a non-empty text is a
  // refusal. start opens it and starts the thread.
  std::string open();
  std::string start();
  // The flood threshold, the device limit and retention's ages; before
  // start or the first import.
  void configure(const bounds_settings& s);
  const bounds_figures& bounds() const { return bounds_->figures; }
  // Takes a batch of reports whole, without copying or moving them one by
  // one, and leaves batch empty (with room from an earlier batch, when the
  // writer has given one back); never waits for the store.
  void add_batch(received_batch& batch);
  // Writes what is pending and stops the thread; returns the devices whose
  // updates could not be written.
  uint64_t stop();

  // For an import: coalesces r, and writes (waiting for the store) once
  // many devices are pending. Returns false once the store has failed for
  // good (after retries); why() says why. Not with start().
  bool import(device_report&& r);
  bool import_finish();
  // Writes the held touches now (see held_touch); false when the store
  // could not take them, which then stay held. The writer's thread, or an
  // import's, alone.
  bool flush_held();
  size_t held() const { return held_.size(); }
  // The line of the event lines not said, at the end of an import.
  void end_of_lines() { close_minute(true); }
  std::string why() const { return why_; }

  // Names devices with id from now on, and every device the inventory
  // holds again, a chunk at a time between writes (the start's pass says a
  // line only when a class changed; a reload's always says one).
  void set_identifier(std::shared_ptr<const identifier> id, bool reload = false);
  // Loads the rules and the registry from places again on the writer's
  // thread (what loading says is said there), then as set_identifier;
  // when what it loaded is what names devices already (equal rules, lines
  // and registry), it names none again and says one line instead.
  void reload_identifier(const identifier_places& places);
  // The devices by class, as of the latest write (empty without an
  // identifier): each class of the rules and "unknown".
  std::vector<std::pair<std::string, uint64_t>> classes() const;
  inventory_store& store() { return *store_; }

  inventory_counts counts;

 private:
  void run();
  void take(device_report&& r);
  bool write_pending();
  void say_events(const std::vector<device_event>& events);
  void close_minute(bool at_end);
  void say(const std::string& line);
  // The identification's part of the writer's loop (inventory-identify.h).
  void take_identifier();
  void reidentify_some();
  void count_classes(const std::vector<class_move>& moves);
  void run_bounds(bool write_due);

  std::unique_ptr<inventory_store> store_;
  std::FILE* log_;
  const char* program_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The batches handed over, in order, and their reports in all; the
  // queue holds batches, so that it grows by a batch's handles, never by
  // moving the reports it already holds. Guarded by mutex_, as are the
  // emptied batches kept for the receiver to fill again.
  std::vector<received_batch> queue_;
  size_t queued_ = 0;
  std::vector<received_batch> spare_;
  bool stopping_ = false;              // guarded by mutex_
  // The writer thread's own.
  std::unordered_map<std::string, device_update> pending_;
  written_rows written_{max_written_rows};
  // Devices that only reported again, written at the next flush.
  held_touches held_;
  bool lost_said_ = false;
  uint64_t lost_before_ = 0;           // counts.lost when the inventory last caught up
  std::string behind_since_;           // the first failure's text, while behind
  // The event lines of the current minute.
  int64_t minute_ = 0;
  uint32_t said_this_minute_ = 0;
  uint64_t unsaid_this_minute_ = 0;
  std::string why_;
  // Identification: what the receiver hands over (guarded by mutex_), and
  // the writer's own step, pass and counts.
  std::shared_ptr<const identifier> next_identifier_;
  std::optional<identifier_places> reload_from_;
  bool next_is_reload_ = false;
  identification_step identify_;
  std::optional<reidentify_pass> pass_;
  bool pass_is_reload_ = false;
  std::chrono::steady_clock::time_point pass_retry_at_{};  // after a chunk that failed
  class_counts classes_;
  mutable std::mutex classes_mutex_;
  std::vector<std::pair<std::string, uint64_t>> classes_shown_;  // guarded by classes_mutex_
  std::unique_ptr<inventory_bounds> bounds_;
  bool live_ = false;  // started (not an import): floods are watched
};
