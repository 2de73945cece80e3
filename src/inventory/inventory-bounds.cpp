/*
 * Decides which new devices are stored, turns floods into events and lines, and prunes old rows
 * between writes. admit takes a device through the flood detector and probation first and the
 * device limit last, and may rewrite its span on the way. Events and lines gather in events_ and
 * lines_ until the writer collects them: extra_events gives copies that stay until committed,
 * while take_lines empties its list. tick and prune work from the time they are given, so the
 * writer has to keep calling them.
 */
#include "inventory-bounds.h"

#include <time.h>

#include <chrono>
#include <cstdio>

std::optional<millis> millis_of_time(std::string_view text) {
  // 2026-12-15T13:11:27.042Z
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return std::nullopt;
  const auto number = [&](size_t at, size_t length) -> int {
    int n = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  struct tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const int ms = number(20, 3);
  // A failed number is -1 before its offset, so a bad year gives -1901, while year 0000 gives
  // -1900 and passes; month 00 gives -1 and is refused too.
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || ms < 0)
    return std::nullopt;
  // timegm reads the fields as UTC whatever the local zone, which the Z requires: 1797340287 *
  // 1000 + 42 for the form above.
  return static_cast<millis>(timegm(&tm)) * 1000 + ms;
}

device_event flood_event(const flood_record& r) {
  device_event e;
  e.time = time_text(r.time);
  e.kind = r.what == flood_record::phase::started ? event_kind::flood : event_kind::flood_ended;
  e.family = 0;
  e.agent = r.agent;
  e.vlan = r.vlan;
  std::string counts = "VLAN " + (r.vlan.empty() ? std::string("none") : r.vlan) + ": " +
                       std::to_string(r.devices) + " new devices ";
  if (r.what == flood_record::phase::started) {
    counts += "in a minute, " + std::to_string(r.local) + " locally administered";
  } else {
    counts += "in " + duration_text(r.time - r.began) + ", " + std::to_string(r.local) +
              " locally administered, at most " + std::to_string(r.peak) + " in a minute";
  }
  e.old_value = std::move(counts);
  e.new_value = r.fingerprint;
  return e;
}

inventory_bounds::inventory_bounds(const bounds_settings& s, millis start)
    : flood_(flood_settings{.threshold = s.flood_threshold}),
      limit_(s.device_limit),
      planner_(s.retention, start) {}

bool inventory_bounds::admit(const device_update& u, seen_span& seen) {
  if (watch_) {
    const millis first = millis_of_time(u.seen.first_seen).value_or(0);
    const millis last = millis_of_time(u.seen.last_seen).value_or(first);
    probation_set::released_device back;
    probation_set::verdict v;
    if (probation_.holds(u.device)) {
      // A device already waiting does not go to the detector again, so its repeats are not counted
      // as new devices.
      v = probation_.report(u.device, last, false, &back);
    } else {
      // The place and fingerprint of its first report.
      const observation* o = u.observations.empty() ? nullptr : &u.observations.front();
      const std::string& agent = o ? o->agent : u.latest.agent;
      const std::string& vlan = o ? o->vlan : u.latest.vlan;
      const std::string& fp =
          o ? o->fingerprint : (u.fingerprint4.empty() ? u.fingerprint6 : u.fingerprint4);
      const bool in_flood = flood_.observe(first, agent, vlan, u.latest.mac_local, fp);
      v = probation_.report(u.device, first, in_flood, &back);
      // Its later reports since the last write may bring it back already
      // (a writer that was behind).
      if (v == probation_set::verdict::held && last != first)
        v = probation_.report(u.device, last, false, &back);
    }
    // Before the return for a held device: the report that starts a flood may itself be held, and
    // the flood's event must still reach this batch.
    take_records();
    count_probation();
    if (v == probation_set::verdict::held) return false;
    if (v == probation_set::verdict::released) {
      // Its first report's time, and all it gave: those it gave while it
      // waited (one a write) besides this write's.
      seen.first_seen = time_text(back.first_seen);
      // back.reports already counts the report that released it, hence the - 1: reports at 0, 5
      // and 11 s, one a write, give 1 + 3 - 1 = 3.
      seen.reports = u.seen.reports + back.reports - 1;
    }
  }
  // Held devices have returned by now, so they take no room under the limit while they wait.
  const bool room = limit_.admit();
  figures.refused = limit_.refused();
  for (std::string& line : limit_.take_lines()) lines_.push_back(std::move(line));
  return room;
}

void inventory_bounds::extra_events(std::vector<device_event>& events) {
  // Copied, not moved: if the write fails, the events are still here for the next one.
  events.insert(events.end(), events_.begin(), events_.end());
}

void inventory_bounds::take_records() {
  for (const flood_record& r : flood_.take_records()) events_.push_back(flood_event(r));
}

void inventory_bounds::tick(millis t) {
  flood_.tick(t);
  probation_.expire(t);
  count_probation();
  take_records();
  auto gauge = flood_.new_devices_a_minute();
  // The gauge is built before the lock is taken, so a metrics reader waits for no more than the
  // move.
  std::lock_guard lock(figures.gauge_mutex);
  figures.gauge = std::move(gauge);
}

void inventory_bounds::count_probation() {
  const auto set = [this](probation_outcome o, uint64_t n) {
    // The totals are running ones and overwrite the old figure, so calling this twice counts
    // nothing double.
    figures.probation[static_cast<size_t>(o)].store(n, std::memory_order_relaxed);
  };
  set(probation_outcome::held, probation_.held_total());
  set(probation_outcome::came_back, probation_.released_total());
  set(probation_outcome::not_back, probation_.expired_total());
  set(probation_outcome::pushed_out, probation_.pushed_out_total());
  figures.waiting.store(probation_.size(), std::memory_order_relaxed);
}

void inventory_bounds::finish(millis t) {
  flood_.end_all(t);
  take_records();
}

void inventory_bounds::prune(inventory_store& store, millis t, const std::function<bool()>& before) {
  const std::optional<prune_batch> b = planner_.due(t);
  if (b && before && !before()) {
    // The store has not been touched here; the planner is told of a failure so that the batch
    // stays due for later.
    planner_.failed(t);
  } else if (b) {
    prune_outcome o;
    // A steady clock, since the wall clock may be set while the batch runs; t stays the caller's
    // time, and the batch ends at t + took.
    const auto began = std::chrono::steady_clock::now();
    const store_result r = store.prune(*b, o);
    const millis took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
    // Comparing and then storing is enough without an atomic exchange, as the writer's thread
    // alone changes this figure.
    if (static_cast<uint64_t>(took) > figures.longest_batch_ms)
      figures.longest_batch_ms = static_cast<uint64_t>(took);
    if (r == store_result::ok) {
      planner_.done(*b, o, took, t + took);
      figures.removed[static_cast<size_t>(b->what)] += o.removed;
      // Removed devices give room back under the limit; removed events do not count towards it.
      if (b->what != prune_target::events && o.removed != 0) {
        limit_.removed(o.removed);
        for (std::string& line : limit_.take_lines()) lines_.push_back(std::move(line));
      }
    } else {
      planner_.failed(t);
    }
  }
  // Taken on every path, so the planner's lines come out even when no batch was due or one failed.
  for (std::string& line : planner_.take_lines()) lines_.push_back(std::move(line));
}

std::vector<std::string> inventory_bounds::take_lines() {
  for (std::string& line : flood_.take_lines()) lines_.push_back(std::move(line));
  // The flood lines join last, after limit and retention lines said earlier, and the exchange
  // leaves lines_ empty for the next call.
  return std::exchange(lines_, {});
}
