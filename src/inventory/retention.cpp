/*
 * Removes old events and devices from the inventory in small batches, so that no single
 * transaction runs long. The planner touches no database: due says which batch to run at a given
 * time, run_sqlite_batch carries it out and fills in the outcome, and done takes that outcome with
 * the time it took, or failed is told that it went wrong. One of these two must follow a batch
 * before due is asked again, because they move the position, the batch size and the next time
 * forward. A pass takes the targets in turn under one fixed start time, and a summary line is
 * written once a day.
 */
#include "retention.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr millis day_ms = 86'400'000;

// The batches on SQLite. The events of a batch go in one statement. The
// devices of a batch are first looked at (a scan in the order of
// last_seen, from where the last batch of the pass stopped, so a pass over
// seen-once devices never looks at a long-lived device twice), and those
// to remove then go with their fingerprints and places; one transaction
// holds it all, and SQLite has one writer at a time, so nothing changes a
// device between the look and the removal.
constexpr const char* sqlite_events_sql =
    "DELETE FROM events WHERE id IN"
    " (SELECT id FROM events WHERE time < ?1 ORDER BY time LIMIT ?2)";
// The temporary table belongs to the connection and outlives the batch, so it is created once and
// emptied each time. Rows left from the batch before would be taken as this batch's devices.
constexpr const char* sqlite_scan_table_sql =
    "CREATE TEMP TABLE IF NOT EXISTS velm_pruned"
    " (device TEXT PRIMARY KEY, last_seen TEXT NOT NULL, gone INTEGER NOT NULL);"
    "DELETE FROM temp.velm_pruned";
// ?1 cutoff, ?2 and ?3 the position reached, ?4 the limit, ?5 the span of
// a device seen once in days (a device not seen for its age goes whatever
// its span: ?5 is then null).
constexpr const char* sqlite_scan_sql =
    "INSERT INTO temp.velm_pruned (device, last_seen, gone)"
    " SELECT device, last_seen,"
    " ?5 IS NULL OR julianday(last_seen) - julianday(first_seen) < ?5"
    " FROM devices WHERE last_seen < ?1 AND last_seen >= ?2 AND (last_seen, device) > (?2, ?3)"
    " ORDER BY last_seen, device LIMIT ?4";
// The furthest row looked at, whether it goes or stays. Without the ones that stay, the next batch
// would look at them again.
constexpr const char* sqlite_position_sql =
    "SELECT last_seen, device FROM temp.velm_pruned ORDER BY last_seen DESC, device DESC LIMIT 1";
// The devices go last, because run_in_transaction takes the count of the last statement as the
// number of devices removed.
constexpr const char* sqlite_remove_sql[] = {
    "DELETE FROM fingerprints WHERE device IN (SELECT device FROM temp.velm_pruned WHERE gone)",
    "DELETE FROM places WHERE device IN (SELECT device FROM temp.velm_pruned WHERE gone)",
    "DELETE FROM devices WHERE device IN (SELECT device FROM temp.velm_pruned WHERE gone)",
};

// Finalizes on every way out, so an early return leaves no statement open when the transaction is
// rolled back.
struct statement_deleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_deleter>;

// Compiles just the first statement of the text, which is why the temporary table's two go through
// sqlite3_exec. On failure it returns null and the reason stays with the connection for
// sqlite3_errmsg.
statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  return statement(s);
}

// Parameters count from 1, while the columns of text_of count from 0. SQLITE_TRANSIENT makes
// SQLite take its own copy, so the text need not outlive the call.
void bind(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string text_of(sqlite3_stmt* s, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The batch's statements, between BEGIN IMMEDIATE and COMMIT.
bool run_in_transaction(sqlite3* db, const prune_batch& b, prune_outcome& o) {
  if (b.what == prune_target::events) {
    statement s = prepare(db, sqlite_events_sql);
    if (!s) return false;
    bind(s.get(), 1, b.cutoff_text);
    sqlite3_bind_int64(s.get(), 2, b.limit);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return false;
    // Removed events cannot turn up again, so no position is kept: the next batch simply starts at
    // the oldest one left.
    o.examined = o.removed = static_cast<uint64_t>(sqlite3_changes64(db));
    return true;
  }
  if (sqlite3_exec(db, sqlite_scan_table_sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  statement scan = prepare(db, sqlite_scan_sql);
  if (!scan) return false;
  bind(scan.get(), 1, b.cutoff_text);
  bind(scan.get(), 2, b.after_time);
  bind(scan.get(), 3, b.after_device);
  sqlite3_bind_int64(scan.get(), 4, b.limit);
  // The span is in milliseconds and julianday counts days, hence the division. Null switches the
  // span test off, and every device scanned is then marked gone.
  if (b.what == prune_target::seen_once)
    sqlite3_bind_double(scan.get(), 5, static_cast<double>(seen_once_span) / day_ms);
  else
    sqlite3_bind_null(scan.get(), 5);
  if (sqlite3_step(scan.get()) != SQLITE_DONE) return false;
  // Counts the rows scanned, kept ones included, and must be read before the deletes below change
  // it. done compares it with the limit to tell whether the target has more.
  o.examined = static_cast<uint64_t>(sqlite3_changes64(db));
  statement position = prepare(db, sqlite_position_sql);
  if (!position) return false;
  const int r = sqlite3_step(position.get());
  // No row means that the scan found nothing; that is not an error, and the position stays empty.
  if (r == SQLITE_ROW) {
    o.last_time = text_of(position.get(), 0);
    o.last_device = text_of(position.get(), 1);
  } else if (r != SQLITE_DONE) {
    return false;
  }
  for (const char* sql : sqlite_remove_sql) {
    statement s = prepare(db, sql);
    if (!s || sqlite3_step(s.get()) != SQLITE_DONE) return false;
  }
  o.removed = static_cast<uint64_t>(sqlite3_changes64(db));
  return true;
}

}  // namespace

std::string time_text(millis t) {
  // The remainder is brought into 0 to 999 for times before 1970 too: t = -1 gives ms 999 and s
  // -1, so 23:59:59.999 of the day before. The fixed width matters, since the queries compare
  // these texts and their order must be the order of time.
  const int64_t ms = ((t % 1000) + 1000) % 1000;
  const time_t s = static_cast<time_t>((t - ms) / 1000);
  struct tm tm{};
  gmtime_r(&s, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

std::string age_text(int64_t seconds) {
  if (seconds <= 0) return "for ever";
  // Takes the largest unit that divides the age evenly, so nothing is rounded: 172,800 is 2d,
  // 90,000 is 25h, 5,400 is 90m and 45 stays 45s.
  for (auto [unit, size] : {std::pair{'d', int64_t{86'400}}, {'h', int64_t{3'600}},
                            {'m', int64_t{60}}}) {
    if (seconds % size == 0) return std::to_string(seconds / size) + unit;
  }
  return std::to_string(seconds) + "s";
}

// Returns an empty text on success and the reason otherwise. On failure o is cleared, so removals
// that were rolled back are not reported.
std::string run_sqlite_batch(sqlite3* db, const prune_batch& b, prune_outcome& o) {
  o = prune_outcome{};
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db);
  if (!run_in_transaction(db, b, o)) {
    // Copied before the ROLLBACK, which would replace the connection's message with its own.
    std::string why = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    o = prune_outcome{};
    return why;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    // A COMMIT that fails, as when the database is busy, can leave the transaction open, and the
    // next BEGIN would then fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    o = prune_outcome{};
    return why;
  }
  return "";
}

retention_planner::retention_planner(retention_settings settings, millis start,
                                     retention_cadence cadence)
    : settings_(settings),
      cadence_(cadence),
      next_(start),
      limit_(cadence.first_limit),
      day_end_(start + day_ms) {}

// Ages are in seconds, and 0 means that the rule is off and the target is skipped.
int64_t retention_planner::age_of(prune_target what) const {
  switch (what) {
    case prune_target::events:
      return settings_.events_age;
    case prune_target::seen_once:
      return settings_.seen_once_age;
    case prune_target::devices:
      return settings_.devices_age;
  }
  return 0;
}

void retention_planner::begin_pass(millis t) {
  in_pass_ = true;
  pass_start_ = t;
  target_ = 0;
  after_time_.clear();
  after_device_.clear();
}

// The position belongs to one target's scan. Carried over, it would make the next target skip the
// devices before it.
void retention_planner::next_target() {
  ++target_;
  after_time_.clear();
  after_device_.clear();
}

// Called two and a half days after day_end_, it writes one line and sets the next end three days
// after the old one, so the time of day stays the same.
void retention_planner::day_line(millis t) {
  if (t < day_end_) return;
  static constexpr std::array<std::pair<const char*, const char*>, prune_targets> rules = {{
      {"events", "older than"},
      {"devices seen once", "and not since"},
      {"devices", "not seen for"},
  }};
  static constexpr std::array<const char*, prune_targets> kept_names = {
      "events", "devices seen once", "devices not seen"};
  std::string removed, kept;
  bool devices = false;
  for (size_t k = 0; k < prune_targets; ++k) {
    const int64_t age = age_of(static_cast<prune_target>(k));
    std::string& to = age == 0 ? kept : removed;
    if (!to.empty()) to += ", ";
    if (age == 0) {
      to += kept_names[k];
      continue;
    }
    to += std::to_string(removed_today_[k]) + " " + rules[k].first + " " + rules[k].second + " " +
          age_text(age);
    // Index 0 is the events, which have no fingerprints or places to mention.
    devices = devices || k != 0;
  }
  std::string line = "inventory retention in the last day: ";
  line += removed.empty() ? "nothing removed" : "removed " + removed;
  if (devices) line += " (with their fingerprints and places)";
  if (!kept.empty()) line += "; kept for ever: " + kept;
  lines_.push_back(std::move(line));
  removed_today_.fill(0);
  // A day in which the writer did not run (a stopped receiver, a clock
  // that jumped) gives no line of its own.
  day_end_ = std::max(day_end_ + day_ms, t - (t - day_end_) % day_ms + day_ms);
}

// Hands out a batch without moving on: asked again before done or failed, it gives the same one.
std::optional<prune_batch> retention_planner::due(millis t) {
  day_line(t);
  if (t < next_) return std::nullopt;
  if (!in_pass_) begin_pass(t);
  while (target_ < prune_targets && age_of(static_cast<prune_target>(target_)) == 0) next_target();
  if (target_ == prune_targets) {
    in_pass_ = false;
    next_ = std::max(t, pass_start_ + cadence_.pass_every);
    return std::nullopt;
  }
  prune_batch b;
  b.what = static_cast<prune_target>(target_);
  // Counted from the start of the pass and not from t, so the cutoff stands still while the
  // batches walk towards it.
  b.cutoff = pass_start_ - age_of(b.what) * 1000;
  b.cutoff_text = time_text(b.cutoff);
  b.limit = limit_;
  b.after_time = after_time_;
  b.after_device = after_device_;
  return b;
}

void retention_planner::done(const prune_batch& b, const prune_outcome& o, millis took, millis t) {
  removed_total_[static_cast<size_t>(b.what)] += o.removed;
  removed_today_[static_cast<size_t>(b.what)] += o.removed;
  // Were the aim 100 ms, a batch over 200 would halve the limit and one under 50 would double it.
  // A batch that was not full does not raise it, since it was quick for lack of rows.
  if (took > 2 * cadence_.aim)
    limit_ = std::max(cadence_.least_limit, limit_ / 2);
  else if (took < cadence_.aim / 2 && o.examined >= b.limit)
    limit_ = std::min(cadence_.most_limit, limit_ * 2);
  // Fewer rows than asked for means that this target is finished. The comparison is with b.limit
  // because limit_ may just have changed.
  if (o.examined < b.limit) {
    next_target();
  } else {
    after_time_ = o.last_time;
    after_device_ = o.last_device;
  }
  // The pause grows with the work: with pause_times at 9, a batch of 200 ms is followed by 1,800
  // ms for other writers.
  next_ = t + std::max(cadence_.least_pause, took * cadence_.pause_times);
  while (target_ < prune_targets && age_of(static_cast<prune_target>(target_)) == 0) next_target();
  // pass_every runs from the start of the pass, so a long pass does not push the next one back,
  // but the pause after the last batch still holds.
  if (target_ == prune_targets) {
    in_pass_ = false;
    next_ = std::max(next_, pass_start_ + cadence_.pass_every);
  }
  // Comes after the counts are added, so a batch that ends past the day's end is still in that
  // day's line.
  day_line(t);
}

// Gives up the pass, and the next one starts at the first target with a new cutoff. What earlier
// batches removed stays counted, and the limit they arrived at is kept.
void retention_planner::failed(millis t) {
  in_pass_ = false;
  next_ = t + cadence_.retry_after;
}
