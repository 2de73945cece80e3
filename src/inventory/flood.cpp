/*
 * Turns a stream of new devices into flood decisions, text lines and records. observe counts a
 * device for its agent, finds or makes its place and calls start once the place's window passes
 * the threshold; tick ages the windows, repeats lines and calls end after a calm minute; end_all
 * ends the floods left. Both start and end go through record, which keeps every record, and say,
 * which holds lines back past the rate. These three entry points first raise t to now_, so time
 * never goes back for the windows.
 */
#include "flood.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Serves twice in tick: how long a flood must stay calm before it ends, and how long until it is
// said again.
constexpr millis minute_ms = 60'000;

// The longest fingerprint a request list gives: 255 codes of up to three
// digits, each but the last with ", " behind it. A longer text (none comes
// from the receiver) is kept cut there.
constexpr size_t longest_fingerprint = 255 * 5 - 2;

// Rounds down on both sides of zero: -1 ms gives second -1, where plain division would give 0 and
// make second 0 twice as long.
int64_t second_of(millis t) { return t >= 0 ? t / 1000 : (t - 999) / 1000; }

// The '\0' keeps pairs apart that would join to the same text: agent "a" with VLAN "bc" and agent
// "ab" with VLAN "c".
std::string place_key(std::string_view agent, std::string_view vlan) {
  std::string key;
  key.reserve(agent.size() + 1 + vlan.size());
  key.append(agent);
  key += '\0';
  key.append(vlan);
  return key;
}

std::string vlan_text(const std::string& vlan) { return vlan.empty() ? "none" : vlan; }

// ", fingerprint \"1, 3, 6\" from at least 1490 of them", or what stands for it.
std::string fingerprint_part(const std::optional<fingerprint_counts::top>& top) {
  // No top and a top with an empty text differ: the first means that nothing is known to pass the
  // share, the second that devices without a fingerprint do.
  if (!top)
    return ", no fingerprint from more than one in " + std::to_string(fingerprint_counters) +
           " of them";
  const std::string at_least = " from at least " + std::to_string(top->at_least) + " of them";
  if (top->fingerprint.empty()) return ", no fingerprint" + at_least;
  return ", fingerprint \"" + top->fingerprint + "\"" + at_least;
}

}  // namespace

std::string duration_text(millis d) {
  // A negative length counts as 0, and the rest below a second is dropped: 250'400 ms is 250 s,
  // said as "4m10s".
  const int64_t s = std::max<millis>(d, 0) / 1000;
  char text[48];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else if (s >= 60)
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  return text;
}

// fingerprint_counts

void fingerprint_counts::add(std::string_view fingerprint) {
  // Cut before hashing, so that the hash and the kept text agree. Two texts that differ only past
  // byte 1273 count as one fingerprint.
  fingerprint = fingerprint.substr(0, longest_fingerprint);
  // Only the devices added here raise total_ by one; the private add leaves it alone, and merge
  // adds the other side's total itself.
  ++total_;
  add(std::hash<std::string_view>{}(fingerprint), fingerprint, 1, 0);
}

uint64_t fingerprint_counts::smallest() const {
  // While a counter is free nothing has been pushed out, so a fingerprint that holds none was sent
  // 0 times. Once full, the least count is the most that an absent one may have reached.
  if (used_ < counters_.size()) return 0;
  uint64_t least = UINT64_MAX;
  for (const counter& c : counters_) least = std::min(least, c.count);
  return least;
}

void fingerprint_counts::add(uint64_t hash, std::string_view fingerprint, uint64_t count,
                             uint64_t error) {
  for (size_t i = 0; i < used_; ++i) {
    counter& c = counters_[i];
    // The hash is compared first as the cheap test; the text decides, since two texts may share a
    // hash.
    if (c.hash == hash && c.fingerprint == fingerprint) {
      c.count += count;
      c.error += error;
      return;
    }
  }
  if (used_ < counters_.size()) {
    counter& c = counters_[used_++];
    c.hash = hash;
    c.fingerprint.assign(fingerprint);
    c.count = count;
    c.error = error;
    return;
  }
  // Full: the fingerprint takes the place of the least counted one, whose
  // count it may have had before.
  counter* least = &counters_[0];
  for (counter& c : counters_)
    if (c.count < least->count) least = &c;
  // The error must be taken from the old count before the count is raised. If the least count is
  // 1, a newcomer gets error 1 and count 2, so its lower bound is 1; after 20 devices it stands at
  // 21 less 1, which is the 20 it sent.
  least->hash = hash;
  least->fingerprint.assign(fingerprint);
  least->error = least->count + error;
  least->count += count;
}

void fingerprint_counts::merge(const fingerprint_counts& other) {
  // What a summary does not hold may have come up to its smallest count
  // there: each side's missing counters get that as count and as error,
  // and the most counted fingerprint_counters of both stay.
  const uint64_t mine = smallest(), theirs = other.smallest();
  std::vector<counter> all;
  all.reserve(used_ + other.used_);
  for (size_t i = 0; i < used_; ++i) all.push_back(counters_[i]);
  for (counter& c : all) {
    bool there = false;
    for (size_t j = 0; j < other.used_ && !there; ++j) {
      const counter& o = other.counters_[j];
      if (o.hash == c.hash && o.fingerprint == c.fingerprint) {
        c.count += o.count;
        c.error += o.error;
        there = true;
      }
    }
    if (!there) {
      // Raising count and error by the same amount keeps the lower bound: count 5 with error 0,
      // absent from a full other side whose least is 2, becomes 7 with error 2, still at least 5.
      c.count += theirs;
      c.error += theirs;
    }
  }
  for (size_t j = 0; j < other.used_; ++j) {
    const counter& o = other.counters_[j];
    // Searches counters_, not all: they still hold this side as it was, and what is found there
    // was already summed in the loop above.
    const bool here = std::any_of(counters_.begin(), counters_.begin() + static_cast<long>(used_),
                                  [&o](const counter& c) {
                                    return c.hash == o.hash && c.fingerprint == o.fingerprint;
                                  });
    if (!here) all.push_back(counter{o.hash, o.fingerprint, o.count + mine, o.error + mine});
  }
  std::sort(all.begin(), all.end(),
            [](const counter& a, const counter& b) { return a.count > b.count; });
  // What falls off the end counted no more than any that stays, so smallest() still bounds what an
  // absent fingerprint may have been sent.
  used_ = std::min(all.size(), counters_.size());
  for (size_t i = 0; i < used_; ++i) {
    counters_[i].hash = all[i].hash;
    counters_[i].fingerprint.assign(all[i].fingerprint);
    counters_[i].count = all[i].count;
    counters_[i].error = all[i].error;
  }
  total_ += other.total_;
}

void fingerprint_counts::clear() {
  // The texts keep their room, which is bounded: no allocation a burst.
  used_ = 0;
  total_ = 0;
}

std::optional<fingerprint_counts::top> fingerprint_counts::most() const {
  const counter* best = nullptr;
  for (size_t i = 0; i < used_; ++i) {
    const counter& c = counters_[i];
    // On equal counts the lesser text wins, so that the answer does not depend on which counter a
    // fingerprint happens to sit in.
    if (!best || c.count > best->count ||
        (c.count == best->count && c.fingerprint < best->fingerprint))
      best = &c;
  }
  if (!best) return std::nullopt;
  // Cannot go below zero: a counter's error never exceeds its count, as both are raised together
  // or the count by more.
  const uint64_t at_least = best->count - best->error;
  // Strictly more than the share is needed: 1 of 8 gives 8 <= 8 and names none, 9 of 10 gives 72 >
  // 10 and is named. The test uses the lower bound, not the count, so that an overcounted
  // fingerprint is not named.
  if (at_least * fingerprint_counters <= total_) return std::nullopt;
  return top{best->fingerprint, at_least};
}

size_t fingerprint_counts::heap_bytes() const {
  size_t bytes = 0;
  // Goes over every counter, used or not, since clear leaves the texts their room. Capacities up
  // to 15 are taken as held inside the string itself; the 1 is for the closing null.
  for (const counter& c : counters_)
    if (c.fingerprint.capacity() > 15) bytes += c.fingerprint.capacity() + 1;
  return bytes;
}

// minute_window

void minute_window::advance(int64_t s) {
  if (last_ != INT64_MIN && s <= last_) return;
  // The unset end is tested first, as subtracting INT64_MIN would overflow. From 60 seconds on
  // nothing old remains, which also keeps the loop below to 59 steps at most.
  if (last_ == INT64_MIN || s - last_ >= 60) {
    count_at_.fill(0);
    local_at_.fill(0);
    count_ = local_ = 0;
  } else {
    for (int64_t i = last_ + 1; i <= s; ++i) {
      // The slot for second i still holds second i - 60, which leaves the window now. Moving from
      // 59 to 61 empties slots 0 and 1, and the window then covers seconds 2 to 61.
      const size_t at = static_cast<size_t>(i % 60);
      count_ -= count_at_[at];
      local_ -= local_at_[at];
      count_at_[at] = local_at_[at] = 0;
    }
  }
  last_ = s;
}

void minute_window::add(int64_t s, bool local) {
  advance(s);
  // Uses last_ and not s: for an s before the window's end advance did nothing, and the device
  // counts at the end.
  const size_t at = static_cast<size_t>(last_ % 60);
  ++count_at_[at];
  ++count_;
  if (local) {
    ++local_at_[at];
    ++local_;
  }
}

// flood_detector

flood_detector::flood_detector(flood_settings settings) : settings_(settings) {}

void flood_detector::say(std::string line, millis t) {
  // Closing the old minute first puts its count of held lines ahead of this line, and counts this
  // line against the minute of t.
  close_minute(t);
  if (said_this_minute_ < settings_.lines_a_minute) {
    ++said_this_minute_;
    lines_.push_back(std::move(line));
  } else {
    ++unsaid_this_minute_;
    ++unsaid_total_;
  }
}

void flood_detector::close_minute(millis t) {
  const int64_t minute = second_of(t) / 60;
  if (minute == line_minute_) return;
  // This line goes straight to lines_, outside the rate, or it could itself be held back. On the
  // first call nothing is held, so only the minute is set.
  if (unsaid_this_minute_ != 0)
    lines_.push_back(std::to_string(unsaid_this_minute_) +
                     " more flood lines not said in the last minute (the floods are in the "
                     "events table)");
  line_minute_ = minute;
  said_this_minute_ = 0;
  unsaid_this_minute_ = 0;
}

void flood_detector::forget_place(size_t i) {
  // Must come first, while the slot still holds its own agent and VLAN. The last place then moves
  // into the gap and its index entry is rewritten, so pointers and positions taken earlier no
  // longer hold.
  place_index_.erase(place_key(places_[i].agent, places_[i].vlan));
  if (i + 1 != places_.size()) {
    places_[i] = std::move(places_.back());
    place_index_[place_key(places_[i].agent, places_[i].vlan)] = i;
  }
  places_.pop_back();
}

// The pointer leads into places_ and is good only until the next call that adds or forgets a
// place. Null means that the table is full and every place in it is flooding.
flood_detector::place* flood_detector::find_place(std::string_view agent, std::string_view vlan,
                                                  millis t) {
  std::string key = place_key(agent, vlan);
  if (auto it = place_index_.find(key); it != place_index_.end()) return &places_[it->second];
  if (places_.size() >= settings_.max_places) {
    // The stalest calm place makes room: its window is of no use to a
    // place that has seen nothing for longest.
    size_t stalest = places_.size();
    // stalest equal to places_.size() stands for none found yet. Flooding places are passed over,
    // because dropping one would lose its totals and its end.
    for (size_t i = 0; i < places_.size(); ++i)
      if (!places_[i].flooding &&
          (stalest == places_.size() || places_[i].last_seen < places_[stalest].last_seen))
        stalest = i;
    if (stalest == places_.size()) return nullptr;
    forget_place(stalest);
  }
  // The size before emplace_back is the position the new place will get, so the index entry has to
  // be made first.
  place_index_.emplace(std::move(key), places_.size());
  place& p = places_.emplace_back();
  p.agent.assign(agent);
  p.vlan.assign(vlan);
  p.last_seen = t;
  return &p;
}

// Counts by agent alone, over all its VLANs, in a table apart from places_; a device whose place
// is not watched can still be in the gauge.
void flood_detector::count_agent(std::string_view agent, int64_t s, bool local) {
  const std::string key(agent);
  auto it = agent_index_.find(key);
  if (it == agent_index_.end()) {
    if (agents_.size() >= settings_.max_agents) {
      // An agent with no new device in the last minute makes room; while
      // every one has some, the newcomer is not in the gauge.
      size_t idle = agents_.size();
      for (size_t i = 0; i < agents_.size() && idle == agents_.size(); ++i) {
        // A window's count is only right for second s once moved there; without this an agent
        // silent for long would still look busy. The search stops at the first idle one.
        agents_[i].window.advance(s);
        if (agents_[i].window.count() == 0) idle = i;
      }
      if (idle == agents_.size()) return;
      // Erased while the slot still has its own name; the last agent then fills the gap under a
      // rewritten position, as in forget_place.
      agent_index_.erase(agents_[idle].agent);
      if (idle + 1 != agents_.size()) {
        agents_[idle] = std::move(agents_.back());
        agent_index_[agents_[idle].agent] = idle;
      }
      agents_.pop_back();
    }
    it = agent_index_.emplace(key, agents_.size()).first;
    agents_.push_back(agent_count{key, {}});
  }
  agents_[it->second].window.add(s, local);
}

void flood_detector::record(const place& p, flood_record::phase what, millis time,
                            const std::optional<fingerprint_counts::top>& top) {
  flood_record r;
  r.what = what;
  r.time = time;
  r.began = p.began;
  r.agent = p.agent;
  r.vlan = p.vlan;
  r.devices = p.devices;
  r.local = p.local;
  r.peak = p.peak;
  // Without a top the record's fingerprint stays nullopt, which is not the same as "", the devices
  // that sent none.
  if (top) {
    r.fingerprint = top->fingerprint;
    r.fingerprint_devices = top->at_least;
  }
  records_.push_back(std::move(r));
}

void flood_detector::start(place& p, millis t) {
  p.flooding = true;
  // Setting said here puts the first "goes on" line a minute after the start line.
  p.began = p.said = t;
  p.calm_since = 0;
  // The window already holds the device that passed the threshold, so the totals begin with the
  // whole last minute: 601 for a burst under the default threshold, not 1.
  p.devices = p.window.count();
  p.local = p.window.local();
  p.peak = p.window.count();
  // Merged before most() is asked, so that the half minute before counts too. At second 95 now
  // covers seconds 90 to 95 and before 60 to 89, while the window reaches back to 36: the
  // fingerprints may cover fewer devices than the line gives.
  p.now.merge(p.before);
  p.before.clear();
  ++floods_;
  const auto top = p.now.most();
  record(p, flood_record::phase::started, t, top);
  say("flood of new devices through agent " + p.agent + ", VLAN " + vlan_text(p.vlan) + ": " +
          std::to_string(p.devices) + " new devices in the last minute, " +
          std::to_string(p.local) + " of them locally administered" + fingerprint_part(top),
      t);
}

void flood_detector::end(place& p, millis t, bool at_stop) {
  // Still 0 only when end_all stops a flood above the threshold or one no tick has found calm;
  // tick itself calls with it set.
  if (p.calm_since == 0) p.calm_since = t;
  const auto top = p.now.most();
  // The end is when it became calm, not when that was noticed: a flood from 0.6 s, calm at 209 s
  // and ended by the tick at 269 s lasted 208.4 s, said as "3m28s".
  record(p, flood_record::phase::ended, p.calm_since, top);
  say("flood of new devices through agent " + p.agent + ", VLAN " + vlan_text(p.vlan) +
          (at_stop ? " ended with the receiver's stop: " : " ended: ") + std::to_string(p.devices) + " new devices in " +
          duration_text(p.calm_since - p.began) + ", " + std::to_string(p.local) +
          " of them locally administered, at most " + std::to_string(p.peak) + " in a minute" +
          fingerprint_part(top),
      t);
  // Reset only after the record and the line have read the totals. The window is kept, as it
  // follows time and not the flood; the unset half makes the next device start its fingerprints
  // afresh.
  p.flooding = false;
  p.now.clear();
  p.before.clear();
  p.half = INT64_MIN;
  p.devices = p.local = p.peak = 0;
  p.calm_since = 0;
}

bool flood_detector::observe(millis t, std::string_view agent, std::string_view vlan,
                             bool locally_administered, std::string_view fingerprint) {
  now_ = std::max(now_, t);
  t = now_;
  close_minute(t);
  const int64_t s = second_of(t);
  // Before find_place, so that the gauge also sees devices whose place finds no room.
  count_agent(agent, s, locally_administered);
  place* p = find_place(agent, vlan, t);
  if (!p) {
    ++unwatched_;
    if (!unwatched_said_) {
      // Said once for the run, past the rate of the flood lines.
      unwatched_said_ = true;
      lines_.push_back("flood detector: new devices through more than " +
                       std::to_string(settings_.max_places) +
                       " agents and VLANs in floods at once; those through others are counted, "
                       "not watched, and kept apart as a flood's");
    }
    // With every place watched in a flood, a new one is most likely the
    // same flood through another VLAN: kept apart, the inventory stays
    // bounded, and a real device is stored when it comes back.
    return true;
  }
  p->last_seen = t;
  p->window.add(s, locally_administered);
  const uint64_t in_minute = p->window.count();
  if (p->flooding) {
    ++p->devices;
    if (locally_administered) ++p->local;
    p->peak = std::max(p->peak, in_minute);
    // A single device that brings the minute above the threshold again undoes the calm, and the
    // full calm minute has to start over.
    if (in_minute > settings_.threshold) p->calm_since = 0;
    // During a flood the halves no longer turn: now gathers the fingerprints until the end, still
    // in its fixed counters.
    p->now.add(fingerprint);
    return true;
  }
  const int64_t half = s / 30;
  if (half != p->half) {
    // In the very next half minute now becomes before, and the swap lets both keep their texts'
    // room. After a longer gap both are dropped.
    if (half == p->half + 1 && p->half != INT64_MIN) {
      std::swap(p->before, p->now);
      p->now.clear();
    } else {
      p->before.clear();
      p->now.clear();
    }
    p->half = half;
  }
  p->now.add(fingerprint);
  // The threshold itself is still calm: with 600 the 600th device in the window returns false, and
  // the 601st starts the flood and returns true. Devices answered false before it are not taken
  // back.
  if (in_minute <= settings_.threshold) return false;
  start(*p, t);
  return true;
}

void flood_detector::tick(millis t) {
  now_ = std::max(now_, t);
  t = now_;
  close_minute(t);
  const int64_t s = second_of(t);
  for (place& p : places_) {
    // Old seconds leave the window here even when no device comes; without it a flood whose
    // devices stop would never be found calm.
    p.window.advance(s);
    if (!p.flooding) continue;
    if (p.window.count() > settings_.threshold) {
      p.calm_since = 0;
    } else if (p.calm_since == 0) {
      p.calm_since = t;
    }
    // Ends only after a minute without going above the threshold. While calm for less, neither
    // branch is taken, so such a flood is not said to go on.
    if (p.calm_since != 0 && t - p.calm_since >= minute_ms) {
      end(p, t);
    } else if (p.calm_since == 0 && t - p.said >= minute_ms) {
      // Set even if say holds the line back: a held line is counted, not tried again at the next
      // tick.
      p.said = t;
      const auto top = p.now.most();
      say("flood of new devices through agent " + p.agent + ", VLAN " + vlan_text(p.vlan) +
              " goes on: " + std::to_string(p.window.count()) + " new devices in the last minute, " +
              std::to_string(p.window.local()) + " of them locally administered, " +
              std::to_string(p.devices) + " since it began " + duration_text(t - p.began) +
              " ago" + fingerprint_part(top),
          t);
    }
  }
  // new_devices_a_minute cannot move the windows itself, so an agent gone silent falls to 0 in the
  // gauge through this.
  for (agent_count& a : agents_) a.window.advance(s);
}

void flood_detector::end_all(millis t) {
  now_ = std::max(now_, t);
  t = now_;
  close_minute(t);
  // A flood still calm for less than a minute ends when it became calm.
  for (place& p : places_)
    if (p.flooding) end(p, t, true);
  // What the rate held back is said now: there is no next minute.
  if (unsaid_this_minute_ != 0) {
    // Pushed past the rate like the line of close_minute. With 200 floods started and stopped in
    // one minute at 60 lines, 140 starts and 200 ends are held, so it says 340. The reset keeps
    // close_minute from saying it again.
    lines_.push_back(std::to_string(unsaid_this_minute_) +
                     " more flood lines not said in the last minute (the floods are in the "
                     "events table)");
    unsaid_this_minute_ = 0;
  }
}

// Answers as of the latest observe, tick or end_all: it moves no time and makes no place for an
// unknown pair.
bool flood_detector::flooding(std::string_view agent, std::string_view vlan) const {
  const auto it = place_index_.find(place_key(agent, vlan));
  return it != place_index_.end() && places_[it->second].flooding;
}

// Lines and records pile up until taken, so the caller has to take both regularly to keep their
// memory small.
std::vector<std::string> flood_detector::take_lines() { return std::exchange(lines_, {}); }
std::vector<flood_record> flood_detector::take_records() { return std::exchange(records_, {}); }

std::vector<std::pair<std::string, uint64_t>> flood_detector::new_devices_a_minute() const {
  std::vector<std::pair<std::string, uint64_t>> gauge;
  gauge.reserve(agents_.size());
  // Counts stand as of each window's last move; an agent at 0 stays listed until another needs its
  // room.
  for (const agent_count& a : agents_) gauge.emplace_back(a.agent, a.window.count());
  std::sort(gauge.begin(), gauge.end());
  return gauge;
}

size_t flood_detector::memory_bytes() const {
  // An estimate that counts every table and text: the hash maps' nodes as
  // their key and two words of links besides the bucket array.
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  // Capacities rather than sizes, so that the vectors' spare room counts. sizeof(place) already
  // includes its window and both sets of counters; only their longer texts are added below.
  size_t bytes = sizeof(*this) + places_.capacity() * sizeof(place) +
                 agents_.capacity() * sizeof(agent_count);
  for (const place& p : places_)
    bytes += text(p.agent) + text(p.vlan) + p.now.heap_bytes() + p.before.heap_bytes();
  for (const agent_count& a : agents_) bytes += text(a.agent);
  for (const auto& [key, i] : place_index_) bytes += sizeof(key) + text(key) + 3 * sizeof(void*);
  for (const auto& [key, i] : agent_index_) bytes += sizeof(key) + text(key) + 3 * sizeof(void*);
  bytes += (place_index_.bucket_count() + agent_index_.bucket_count()) * sizeof(void*);
  for (const std::string& l : lines_) bytes += sizeof(l) + text(l);
  bytes += records_.capacity() * sizeof(flood_record);
  return bytes;
}
