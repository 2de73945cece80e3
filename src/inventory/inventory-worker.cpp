#include "inventory-worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

using clock_type = std::chrono::steady_clock;

// Pending updates are written this often, and at once when this many
// devices wait (a flood of new devices makes no batch larger).
constexpr auto write_every = std::chrono::seconds(1);
constexpr size_t write_at = 50'000;
// Devices a transaction at most.
constexpr size_t write_chunk = 10'000;
// A store that others write too is counted again this often.
constexpr auto recount_every = std::chrono::hours(1);
// After a failed write, the pause before the next try grows to this.
constexpr auto longest_pause = std::chrono::seconds(30);

millis wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t minute_now() {
  return std::chrono::duration_cast<std::chrono::minutes>(clock_type::now().time_since_epoch())
      .count();
}

}  // namespace

inventory_writer::inventory_writer(std::unique_ptr<inventory_store> store, std::FILE* log,
                                   const char* program)
    : store_(std::move(store)),
      log_(log),
      program_(program),
      bounds_(std::make_unique<inventory_bounds>(bounds_settings{}, wall_now())) {}

void inventory_writer::configure(const bounds_settings& s) {
  bounds_ = std::make_unique<inventory_bounds>(s, wall_now());
  bounds_->set_count(counts.devices);
}

inventory_writer::~inventory_writer() {
  if (thread_.joinable()) stop();
}

void inventory_writer::say(const std::string& line) {
  std::fprintf(log_, "%s: %s\n", program_, line.c_str());
  std::fflush(log_);
}

std::string inventory_writer::open() {
  if (std::string why = store_->open(); !why.empty()) return why;
  uint64_t devices = 0;
  if (store_->count_devices(devices) == store_result::ok) counts.devices = devices;
  bounds_->set_count(counts.devices);
  return "";
}

std::string inventory_writer::start() {
  if (std::string why = open(); !why.empty()) return why;
  live_ = true;
  // The thread takes no signal: the receiver reads its own from a signalfd,
  // which works only while every thread blocks them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return "";
}

void inventory_writer::add_batch(received_batch& batch) {
  std::lock_guard lock(mutex_);
  // What goes past the bound is the end of the batch, counted in lost.
  const size_t room = max_queued_reports - std::min(queued_, max_queued_reports);
  if (batch.reports.size() > room) {
    counts.lost += batch.reports.size() - room;
    batch.reports.resize(room);
  }
  if (!batch.reports.empty()) {
    queued_ += batch.reports.size();
    queue_.push_back(std::move(batch));
  }
  batch.clear();
  if (!spare_.empty()) {
    std::swap(batch, spare_.back());
    spare_.pop_back();
  }
}

uint64_t inventory_writer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  return pending_.size() + held_.size();
}

// Coalesces a report into the pending updates, within the bound.
void inventory_writer::take(device_report&& r) {
  std::string key = device_key(r);
  if (key.empty()) {
    ++counts.unkeyed;
    return;
  }
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (pending_.size() >= max_pending_devices) {
      ++counts.lost;
      return;
    }
    it = pending_.try_emplace(std::move(key)).first;
  }
  coalesce(it->second, std::move(r));
  counts.pending = pending_.size();
}

// At the end of a minute (or of the run), one line for the events that
// were not said in it.
void inventory_writer::close_minute(bool at_end) {
  const int64_t minute = minute_now();
  if (minute == minute_ && !at_end) return;
  if (unsaid_this_minute_ != 0)
    say(std::to_string(unsaid_this_minute_) +
        " more inventory events not said in the last minute (they are in its events table)");
  minute_ = minute;
  said_this_minute_ = 0;
  unsaid_this_minute_ = 0;
}

void inventory_writer::say_events(const std::vector<device_event>& events) {
  for (const device_event& e : events) {
    ++counts.events[static_cast<size_t>(e.kind)];
    // A flood's lines are the flood detector's.
    if (e.kind == event_kind::flood || e.kind == event_kind::flood_ended) continue;
    close_minute(false);
    if (said_this_minute_ < event_lines_a_minute) {
      ++said_this_minute_;
      say(event_line(e));
    } else {
      ++unsaid_this_minute_;
      ++counts.unsaid;
    }
  }
}

bool inventory_writer::write_pending() {
  bounds_->watch_floods(live_);
  if (pending_.empty() && !bounds_->has_events()) return true;
  // In the order of their keys (the order of the event lines), a
  // transaction of write_chunk devices at a time: a flood of new devices
  // holds no more rows and events at once than that.
  using pending_entry = decltype(pending_)::iterator;
  std::vector<pending_entry> order;
  order.reserve(pending_.size());
  for (auto it = pending_.begin(); it != pending_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(),
            [](const pending_entry& a, const pending_entry& b) { return a->first < b->first; });
  std::vector<const device_update*> updates;
  std::vector<device_event> events;
  uint64_t written = 0;
  // A write with no device carries a flood's events alone.
  for (size_t at = 0; at < order.size() || (at == 0 && bounds_->has_events()); at += write_chunk) {
    const size_t end = std::min(order.size(), at + write_chunk);
    updates.clear();
    for (size_t i = at; i < end; ++i) updates.push_back(&order[i]->second);
    events.clear();
    uint64_t new_devices = 0;
    const store_result r = apply_batch(*store_, updates, events, new_devices, &written_,
                                       identify_.id ? &identify_ : nullptr, bounds_.get(), &held_);
    for (const std::string& line : bounds_->take_lines()) say(line);
    if (r != store_result::ok) {
      if (behind_since_.empty()) {
        behind_since_ = store_->error();
        if (behind_since_.empty()) behind_since_ = "conflicts with other writers persist";
        counts.behind = true;
        say("inventory behind: " + behind_since_ +
            "; its updates are kept and written once it can be written again");
      }
      why_ = store_->error();
      counts.pending = pending_.size();
      return false;
    }
    for (size_t i = at; i < end; ++i) {
      counts.unrecorded += order[i]->second.dropped;
      pending_.erase(order[i]);
    }
    written += end - at;
    bounds_->committed();
    counts.devices += new_devices;
    if (identify_.id) count_classes(identify_.moves);
    say_events(events);
  }
  counts.pending = 0;
  if (!behind_since_.empty()) {
    say("inventory caught up: the updates of " + std::to_string(written) + " devices written");
    behind_since_.clear();
    counts.behind = false;
    lost_said_ = false;
    lost_before_ = counts.lost;
  }
  return true;
}

bool inventory_writer::flush_held() {
  if (held_.empty()) return true;
  if (flush_touches(*store_, held_, &written_) == store_result::ok) return true;
  why_ = store_->error();
  return false;
}

void inventory_writer::run() {
  // Where both want a core, the receiving thread comes first: the writer
  // runs at a lower priority (the package's unit allows setpriority for
  // it; a filter that refuses it leaves the writer at the receiver's).
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  // Emptied batches kept for the receiver at most: their room is what
  // spares it an allocation a batch.
  constexpr size_t max_spare = 64;
  std::vector<received_batch> batches;
  auto next_write = clock_type::now() + write_every;
  auto next_flush = clock_type::now() + flush_every;
  clock_type::duration pause = write_every;
  // The devices are counted at start, and this writer adds the new devices
  // it writes; where other writers add devices too (a shared database),
  // they are counted again now and then, not at every write: a count
  // reads the whole table.
  const bool recount = !store_->sole_writer();
  auto next_count = clock_type::now() + recount_every;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      // Awake now and then even while no report comes, so that a write that
      // failed is tried again and the queue never waits long.
      // A pass naming every device again goes on at once, a chunk a turn.
      const bool passing = pass_ && clock_type::now() >= pass_retry_at_ && behind_since_.empty();
      wake_.wait_for(lock, std::chrono::milliseconds(passing ? 0 : 100), [this] {
        return stopping_ || queued_ >= 4096 || next_identifier_ || reload_from_;
      });
      batches.swap(queue_);
      queued_ = 0;
      stopping = stopping_;
    }
    for (received_batch& batch : batches) {
      for (const received_report& r : batch.reports) {
        std::optional<device_report> d =
            device_report_of_values(std::string_view(batch.lines).substr(r.line), r.values);
        if (d) take(std::move(*d));
      }
      batch.clear();
    }
    if (!batches.empty()) {
      std::lock_guard lock(mutex_);
      for (received_batch& batch : batches) {
        if (spare_.size() >= max_spare) break;
        spare_.push_back(std::move(batch));
      }
    }
    batches.clear();
    // Reports past the queue's or the pending devices' bound: said once
    // until the inventory has caught up again.
    if (!lost_said_ && counts.lost > lost_before_) {
      say("inventory: reports not kept, more than it holds came while it was behind (" +
          std::to_string(max_pending_devices) + " devices, " + std::to_string(max_queued_reports) +
          " reports); they are in the JSON Lines, which -I imports");
      lost_said_ = true;
    }
    const auto now = clock_type::now();
    if (stopping) break;
    const bool healthy = behind_since_.empty();
    const bool write_due = now >= next_write || (healthy && pending_.size() >= write_at);
    run_bounds(write_due);
    if (write_due) {
      if (write_pending()) {
        pause = write_every;
      } else {
        pause = std::min<clock_type::duration>(pause * 2, longest_pause);
      }
      next_write = clock_type::now() + pause;
    }
    // A flush that fails is tried again at the next write's time.
    if (behind_since_.empty() &&
        (clock_type::now() >= next_flush || held_.size() >= max_held_touches)) {
      next_flush = clock_type::now() + (flush_held() ? flush_every : pause);
    }
    take_identifier();
    reidentify_some();
    close_minute(false);
    if (recount && now >= next_count && behind_since_.empty()) {
      uint64_t devices = 0;
      if (store_->count_devices(devices) == store_result::ok) {
        counts.devices = devices;
        bounds_->set_count(devices);
      }
      next_count = now + recount_every;
    }
  }
  // The orderly stop: what is pending is written, with a few tries while
  // the store is behind; then a flood that goes on ends here, with its
  // totals (its pending devices counted), and its event is written.
  bool written = false;
  for (int attempt = 0; attempt < 3 && !(written = write_pending()); ++attempt)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  // (With a store that refused the updates, the line is said all the same.)
  if (live_) {
    bounds_->finish(wall_now());
    for (int attempt = 0; written && attempt < 3 && !write_pending(); ++attempt)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int attempt = 0; attempt < 3 && !flush_held(); ++attempt)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const std::string& line : bounds_->take_lines()) say(line);
  if (!held_.empty())
    say("inventory: the last_seen and reports of " + std::to_string(held_.size()) +
        " devices could not be written (they are in the JSON Lines, which -I imports)");
  if (!pending_.empty())
    say("inventory: the updates of " + std::to_string(pending_.size()) +
        " devices could not be written (they are in the JSON Lines, which -I imports)");
  close_minute(true);
  uint64_t devices = 0;
  if (recount && behind_since_.empty() && store_->count_devices(devices) == store_result::ok)
    counts.devices = devices;
  // The rows kept are freed here, on the writer's own time, not by the
  // receiving thread at its exit.
  written_.clear();
}

// Between the writes: the floods' time moves on (about once a second, with
// the write), and a retention batch runs when one is due while the store
// can be written.
void inventory_writer::run_bounds(bool write_due) {
  const millis now = wall_now();
  if (write_due) bounds_->tick(now);
  if (behind_since_.empty()) {
    const auto devices_removed = [this] {
      const bounds_figures& f = bounds_->figures;
      return f.removed[static_cast<size_t>(prune_target::seen_once)] +
             f.removed[static_cast<size_t>(prune_target::devices)];
    };
    const uint64_t before = devices_removed();
    // A batch may remove rows a held touch has seen since: those are
    // written first.
    bounds_->prune(*store_, now, [this] { return flush_held(); });
    const uint64_t gone = devices_removed() - before;
    counts.devices = counts.devices - std::min<uint64_t>(counts.devices, gone);
    // The rows it kept may be of devices removed: read from the store again.
    if (gone != 0) written_.clear();
  }
  for (const std::string& line : bounds_->take_lines()) say(line);
}

bool inventory_writer::import(device_report&& r) {
  take(std::move(r));
  if (pending_.size() < write_at) return true;
  return import_finish();
}

bool inventory_writer::import_finish() {
  // An import waits for its store: a few tries, then it gives up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (write_pending() && flush_held()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1 << attempt));
  }
  return false;
}

void inventory_writer::set_identifier(std::shared_ptr<const identifier> id, bool reload) {
  // An import (no thread) names the devices it writes, and passes over no others.
  if (!thread_.joinable()) {
    identify_.id = std::move(id);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    next_identifier_ = std::move(id);
    next_is_reload_ = reload;
  }
  wake_.notify_one();
}

void inventory_writer::reload_identifier(const identifier_places& places) {
  {
    std::lock_guard lock(mutex_);
    reload_from_ = places;
  }
  wake_.notify_one();
}

std::vector<std::pair<std::string, uint64_t>> inventory_writer::classes() const {
  std::lock_guard lock(classes_mutex_);
  return classes_shown_;
}

// Takes what the receiver handed over: an identifier, or the places to load
// one from again (loaded here, off the receiving thread). Either starts a
// pass over every device, but for a reload that loaded the very rules and
// registry in use (logrotate's daily SIGHUP): that pass would name every
// device as it is, so one line says so instead.
void inventory_writer::take_identifier() {
  std::shared_ptr<const identifier> id;
  std::optional<identifier_places> places;
  bool reload = false, next_reload = false;
  {
    std::lock_guard lock(mutex_);
    id = std::move(next_identifier_);
    next_identifier_.reset();
    places = std::move(reload_from_);
    reload_from_.reset();
    next_reload = next_is_reload_;
    reload = next_is_reload_ || places.has_value();
  }
  if (places) {
    std::vector<std::string> said;
    std::shared_ptr<const identifier> loaded = load_identifier(said, places->rules, places->registry);
    for (const std::string& line : said) say(line);
    // Compared with what names the devices from now on: the identifier
    // handed over with it (a start's), else the one in use.
    const identifier* current = id ? id.get() : identify_.id.get();
    if (current && *loaded == *current) {
      say("identification: rules and registry unchanged; devices not identified again");
      reload = next_reload;
    } else {
      id = std::move(loaded);
    }
  }
  if (!id) return;
  identify_.id = std::move(id);
  pass_.emplace();
  pass_is_reload_ = reload;
  pass_retry_at_ = {};
  std::lock_guard lock(classes_mutex_);
  classes_shown_ = classes_.shown(identify_.id->rules);
}

// One chunk of the pass, while the store can be written.
void inventory_writer::reidentify_some() {
  if (!pass_ || !identify_.id || !behind_since_.empty() || clock_type::now() < pass_retry_at_)
    return;
  if (reidentify_chunk(*store_, *identify_.id, *pass_) != store_result::ok) {
    pass_retry_at_ = clock_type::now() + write_every;
    return;
  }
  // What the writer holds of a device it wrote is what the store now has.
  for (const device_row& row : pass_->written)
    if (written_.find(row.device)) written_.keep(row);
  if (!pass_->done) return;
  if (pass_is_reload_ || pass_->changed != 0)
    say("identification: " + std::to_string(pass_->devices) + " devices identified again, " +
        std::to_string(pass_->changed) + " changed class");
  classes_.reset(std::move(pass_->classes));
  pass_.reset();
  std::lock_guard lock(classes_mutex_);
  classes_shown_ = classes_.shown(identify_.id->rules);
}

// The moves of a committed write: into the counts shown, and, for the
// devices a pass has done already, into the counts it is making.
void inventory_writer::count_classes(const std::vector<class_move>& moves) {
  if (moves.empty()) return;
  for (const class_move& m : moves) {
    classes_.take(m);
    if (pass_ && !pass_->after.empty() && m.device <= pass_->after) {
      if (m.from) {
        const auto it = pass_->classes.find(*m.from);
        if (it != pass_->classes.end() && it->second > 0) --it->second;
      }
      ++pass_->classes[m.to];
    }
  }
  std::lock_guard lock(classes_mutex_);
  classes_shown_ = classes_.shown(identify_.id->rules);
}
