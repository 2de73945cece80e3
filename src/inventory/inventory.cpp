#include "inventory.h"

#include "inventory-columns.h"
#include "inventory-identify.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::string device_key(const device_report& r) {
  if (!r.address.empty()) return r.address;
  return r.duid;
}

namespace {

std::string& fingerprint_of(device_update& u, uint8_t family) {
  return family == 6 ? u.fingerprint6 : u.fingerprint4;
}

std::optional<std::string>& fingerprint_of(device_row& row, uint8_t family) {
  return family == 6 ? row.fingerprint6 : row.fingerprint4;
}

template <typename Record>
std::optional<std::string>& vendor_class_of(Record& r, uint8_t family) {
  return family == 6 ? r.vendor_class6 : r.vendor_class4;
}

// Whether r can give an event that the reports before it in u did not.
bool observable(const device_update& u, const device_report& r) {
  if (u.observations.empty()) return true;
  const std::string& fp = r.family == 6 ? u.fingerprint6 : u.fingerprint4;
  if (!r.fingerprint.empty() && r.fingerprint != fp) return true;
  if (r.hostname && r.hostname != u.hostname) return true;
  return r.vendor_class && r.vendor_class != (r.family == 6 ? u.vendor_class6 : u.vendor_class4);
}

void widen(seen_span& s, const std::string& first, const std::string& last, uint64_t reports) {
  if (s.first_seen.empty() || first < s.first_seen) s.first_seen = first;
  if (last > s.last_seen) s.last_seen = last;
  s.reports += reports;
}

// Counts a report in the entry that is matches, or in a new one that make
// gives, within the bound. The key is made only for a new entry: a report
// of a known fingerprint or place copies no text.
template <typename Key, typename Match, typename Make>
void count_in(std::vector<std::pair<Key, seen_span>>& list, Match is, Make make,
              const std::string& time, size_t bound, uint32_t& dropped) {
  for (auto& [key, span] : list) {
    if (is(key)) {
      widen(span, time, time, 1);
      return;
    }
  }
  if (list.size() >= bound) {
    ++dropped;
    return;
  }
  list.emplace_back(make(), seen_span{time, time, 1});
}

// to = from, but for text that is already the same.
void keep(std::optional<std::string>& to, const std::optional<std::string>& from) {
  if (from && to != from) to = from;
}

}  // namespace

void coalesce(device_update& u, device_report&& r) {
  if (u.device.empty()) {
    u.device = device_key(r);
    u.address = r.address;
  }
  if (observable(u, r)) {
    observation o{r.time,         r.agent, r.family, r.fingerprint, r.hostname,
                  r.vendor_class, r.vlan,  r.duid.empty() ? u.duid : std::optional(r.duid)};
    if (u.observations.size() < max_observations) {
      u.observations.push_back(std::move(o));
    } else {
      u.observations.back() = std::move(o);
      ++u.dropped;
    }
  }
  widen(u.seen, r.time, r.time, 1);
  if (!r.fingerprint.empty()) {
    std::string& fp = fingerprint_of(u, r.family);
    if (fp != r.fingerprint) fp = r.fingerprint;
    count_in(
        u.fingerprints,
        [&r](const fingerprint_key& k) { return k.family == r.family && k.fingerprint == r.fingerprint; },
        [&r] { return fingerprint_key{r.family, r.fingerprint}; }, r.time, max_fingerprints,
        u.dropped);
  }
  count_in(
      u.places,
      [&r](const place_key& k) {
        return k.agent == r.agent && k.vlan == r.vlan && k.relay_address == r.relay_address;
      },
      [&r] { return place_key{r.agent, r.vlan, r.relay_address}; }, r.time, max_places,
      u.dropped);
  if (!r.duid.empty() && u.duid != r.duid) u.duid = r.duid;
  keep(u.hostname, r.hostname);
  keep(u.fqdn, r.fqdn);
  keep(u.vendor_class, r.vendor_class);
  keep(vendor_class_of(u, r.family), r.vendor_class);
  keep(u.client_id, r.client_id);
  if (r.enterprise) u.enterprise = r.enterprise;
  u.latest.mac_local = r.mac_local;
  if (u.latest.agent != r.agent) u.latest.agent = std::move(r.agent);
  if (u.latest.vlan != r.vlan) u.latest.vlan = std::move(r.vlan);
  if (u.latest.relay_address != r.relay_address) u.latest.relay_address = std::move(r.relay_address);
}

void apply_update(device_row& row, bool known, const device_update& u,
                  std::vector<device_event>& events) {
  const auto event = [&](const observation& o, event_kind kind, std::optional<std::string> old_value,
                         std::optional<std::string> new_value) {
    device_event e;
    e.time = o.time;
    e.kind = kind;
    e.device = u.device;
    e.address = row.address;
    // The DUID as of the event's report: one a later report of the batch
    // gave is not the event's (the batches of a live receiver and of an
    // import differ). A known row holds the store's until the loop ends.
    e.duid = o.duid ? o.duid : known ? row.duid : std::nullopt;
    e.family = o.family;
    e.old_value = std::move(old_value);
    e.new_value = std::move(new_value);
    e.agent = o.agent;
    return e;
  };
  // Where the device was last seen is that of the newest report: an update
  // older than what the row holds (another site's files imported later)
  // leaves it.
  const bool newest = !known || u.seen.last_seen >= row.last_seen;
  size_t from = 0;
  if (!known) {
    row = device_row{};
    row.device = u.device;
    if (!u.address.empty()) row.address = u.address;
    row.duid = u.duid;
    row.first_seen = u.seen.first_seen;
    row.last_seen = u.seen.last_seen;
    if (!u.observations.empty()) {
      // A device's first report is a new device and nothing else.
      const observation& first = u.observations.front();
      device_event e = event(first, event_kind::new_device, std::nullopt,
                             first.fingerprint.empty() ? std::nullopt
                                                       : std::optional<std::string>(first.fingerprint));
      e.hostname = first.hostname;
      e.vendor_class = first.vendor_class;
      e.vlan = first.vlan;
      events.push_back(std::move(e));
      if (!first.fingerprint.empty()) fingerprint_of(row, first.family) = first.fingerprint;
      if (first.hostname) row.hostname = first.hostname;
      if (first.vendor_class) row.vendor_class = vendor_class_of(row, first.family) = first.vendor_class;
      from = 1;
    }
  }
  for (size_t i = from; i < u.observations.size(); ++i) {
    const observation& o = u.observations[i];
    // A family's first fingerprint changes nothing; a later one that
    // differs from the one before it does.
    if (!o.fingerprint.empty()) {
      std::optional<std::string>& fp = fingerprint_of(row, o.family);
      if (fp && *fp != o.fingerprint)
        events.push_back(event(o, event_kind::fingerprint_changed, fp, o.fingerprint));
      fp = o.fingerprint;
    }
    if (o.hostname) {
      if (row.hostname && *row.hostname != *o.hostname)
        events.push_back(event(o, event_kind::hostname_changed, row.hostname, o.hostname));
      row.hostname = o.hostname;
    }
    // A vendor class against the one before it in its family.
    if (o.vendor_class) {
      std::optional<std::string>& vc = vendor_class_of(row, o.family);
      if (vc && *vc != *o.vendor_class)
        events.push_back(event(o, event_kind::vendor_class_changed, vc, o.vendor_class));
      row.vendor_class = vc = o.vendor_class;
    }
  }
  if (known) {
    if (u.seen.first_seen < row.first_seen) row.first_seen = u.seen.first_seen;
    if (u.seen.last_seen > row.last_seen) row.last_seen = u.seen.last_seen;
  }
  row.reports += u.seen.reports;
  if (u.duid) row.duid = u.duid;
  if (u.fqdn) row.fqdn = u.fqdn;
  if (u.client_id) row.client_id = u.client_id;
  if (u.enterprise) row.enterprise = u.enterprise;
  if (!newest) return;
  const auto& l = u.latest;
  row.mac_local = l.mac_local;
  row.agent = l.agent;
  row.vlan = l.vlan;
  row.relay_address = l.relay_address;
}

void written_rows::touched(const std::string& device, const held_touch& t) {
  const auto it = rows_.find(device);
  if (it == rows_.end()) return;
  if (t.last_seen > it->second.last_seen) it->second.last_seen = t.last_seen;
  it->second.reports += t.reports;
}

void written_rows::keep(const device_row& row) {
  const auto it = rows_.find(row.device);
  if (it != rows_.end()) {
    it->second = row;
    return;
  }
  if (rows_.size() >= bound_) rows_.erase(rows_.begin());
  rows_.emplace(row.device, row);
}

void write_set::clear() {
  devices.clear();
  known.clear();
  changed.clear();
  fingerprints.clear();
  places.clear();
  events.clear();
  touches.clear();
}

namespace {

// Asks the gate about a new device once a batch; let gets a copy of u with
// other times and count when the gate gives them.
bool admit_new(new_device_gate& gate, const device_update& u,
               std::unordered_map<std::string, std::optional<seen_span>>& admitted,
               device_update& let) {
  auto it = admitted.find(u.device);
  if (it == admitted.end()) {
    seen_span seen = u.seen;
    it = admitted.emplace(u.device, gate.admit(u, seen) ? std::optional(seen) : std::nullopt).first;
  }
  if (!it->second) return false;
  if (it->second->first_seen != u.seen.first_seen || it->second->reports != u.seen.reports) {
    let = u;
    let.seen = *it->second;
  }
  return true;
}

// The columns a held touch may change.
constexpr uint32_t touch_columns = (1u << last_seen_column) | (1u << reports_column);

// Whether the update of a known device (before: its row in the store) is a
// touch alone: its row changes in last_seen and reports only, it gave no
// event, and its fingerprints and places are those the row already names.
bool touch_only(const device_row& before, uint32_t changed, const device_update& u,
                size_t events) {
  if (events != 0 || (changed & ~touch_columns) != 0) return false;
  for (const auto& [k, span] : u.fingerprints)
    if ((k.family == 6 ? before.fingerprint6 : before.fingerprint4) != k.fingerprint) return false;
  for (const auto& [k, span] : u.places)
    if (k.agent != before.agent || k.vlan != before.vlan || k.relay_address != before.relay_address)
      return false;
  return true;
}

// A spans' entry added to a list of them: a key copied only when new.
template <typename Key>
void add_span(std::vector<std::pair<Key, seen_span>>& list, const Key& key, const seen_span& span) {
  for (auto& [k, s] : list) {
    if (k == key) {
      widen(s, span.first_seen, span.last_seen, span.reports);
      return;
    }
  }
  list.emplace_back(key, span);
}

// The touch of u (before: the device's row in the store) added to into.
void add_touch(held_touch& into, const device_update& u, const device_row& before) {
  if (into.reports == 0) {
    into.address = before.address;
    into.duid = before.duid;
  }
  if (u.seen.last_seen > into.last_seen) into.last_seen = u.seen.last_seen;
  into.reports += u.seen.reports;
  for (const auto& [key, span] : u.fingerprints) add_span(into.fingerprints, key, span);
  for (const auto& [key, span] : u.places) add_span(into.places, key, span);
}

}  // namespace

store_result apply_batch(inventory_store& store, std::span<const device_update* const> updates,
                         std::vector<device_event>& events, uint64_t& new_devices,
                         written_rows* written, identification_step* identify,
                         new_device_gate* gate, held_touches* touches) {
  if (written && !store.sole_writer()) written = nullptr;
  std::vector<const device_update*> sorted(updates.begin(), updates.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const device_update* a, const device_update* b) { return a->device < b->device; });
  // What the writer wrote itself is not read back.
  std::vector<std::string> keys;
  keys.reserve(sorted.size());
  for (const device_update* u : sorted)
    if (!written || !written->find(u->device)) keys.push_back(u->device);

  std::unordered_map<std::string, device_row> rows;
  // The gate's answers, kept for the attempts after a conflict: empty for
  // a device it turned away.
  std::unordered_map<std::string, std::optional<seen_span>> admitted;
  write_set w;
  // This attempt's touches: the update and the row it leaves as it was.
  std::vector<std::pair<const device_update*, const device_row*>> held_now;
  constexpr int attempts = 5;
  store_result result = store_result::retry;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Writers that met on the same devices start again a little apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    if ((result = store.begin()) != store_result::ok) return result;
    rows.clear();
    w.clear();
    held_now.clear();
    if (identify) identify->begin();
    w.devices.reserve(sorted.size());
    w.known.reserve(sorted.size());
    w.changed.reserve(sorted.size());
    w.fingerprints.reserve(sorted.size());
    w.places.reserve(sorted.size());
    rows.reserve(keys.size());
    if (keys.empty() || (result = store.load_devices(keys, rows)) == store_result::ok) {
      for (const device_update* u : sorted) {
        const device_row* held = written ? written->find(u->device) : nullptr;
        if (!held) {
          const auto found = rows.find(u->device);
          if (found != rows.end()) held = &found->second;
        }
        const bool known = held != nullptr;
        device_update let;
        if (!known && gate && !admit_new(*gate, *u, admitted, let)) continue;
        device_row row = known ? *held : device_row{};
        const device_update& taken = let.device.empty() ? *u : let;
        const size_t events_before = w.events.size();
        apply_update(row, known, taken, w.events);
        if (identify) identify->apply(held, row, taken, w.events);
        const uint32_t changed = known ? changed_columns(*held, row) : ~uint32_t{0};
        if (touches && known) {
          if (touch_only(*held, changed, taken, w.events.size() - events_before)) {
            held_now.emplace_back(u, held);
            continue;
          }
          // Written now: with the touch held of it, if any.
          const auto t = touches->find(u->device);
          if (t != touches->end()) w.touches.push_back({&t->first, &t->second});
        }
        w.changed.push_back(changed);
        const size_t index = w.devices.size();
        w.devices.push_back(std::move(row));
        w.known.push_back(known);
        for (const auto& [k, span] : u->fingerprints) w.fingerprints.push_back({index, k, span});
        for (const auto& [k, span] : u->places) w.places.push_back({index, k, span});
      }
      if (gate) gate->extra_events(w.events);
      if ((result = store.write(w)) == store_result::ok) result = store.commit();
    }
    if (result == store_result::ok) {
      new_devices = static_cast<uint64_t>(std::count(w.known.begin(), w.known.end(), false));
      // The touches first: the rows they point to may leave written below.
      if (touches) {
        for (const auto& [u, before] : held_now) add_touch((*touches)[u->device], *u, *before);
      }
      // A held device read from the store is kept as the store holds it
      // (its touch follows at the flush): its next reports are not read
      // back again.
      if (written) {
        for (const auto& [u, before] : held_now) {
          const auto read = rows.find(u->device);
          if (read != rows.end() && &read->second == before) written->keep(*before);
        }
        for (size_t i = 0; i < w.devices.size(); ++i)
          if (w.known[i]) written->keep(w.devices[i]);
      }
      if (touches) {
        for (const write_set::touch_write& t : w.touches) {
          if (written) written->touched(*t.device, *t.touch);
          touches->erase(*t.device);
        }
      }
      events.insert(events.end(), std::make_move_iterator(w.events.begin()),
                    std::make_move_iterator(w.events.end()));
      return result;
    }
    store.rollback();
    if (result != store_result::retry) return result;
  }
  return result;
}

store_result flush_touches(inventory_store& store, held_touches& touches, written_rows* written,
                           size_t chunk) {
  if (written && !store.sole_writer()) written = nullptr;
  // In the order of their keys: writers that share a store take the rows
  // in the same order.
  std::vector<held_touches::iterator> order;
  order.reserve(touches.size());
  for (auto it = touches.begin(); it != touches.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const held_touches::iterator& a,
                                           const held_touches::iterator& b) {
    return a->first < b->first;
  });
  write_set w;
  for (size_t at = 0; at < order.size(); at += chunk) {
    const size_t end = std::min(order.size(), at + chunk);
    store_result result = store_result::retry;
    for (int attempt = 0; attempt < 5 && result == store_result::retry; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
      if ((result = store.begin()) != store_result::ok) return result;
      w.clear();
      w.touches.reserve(end - at);
      for (size_t i = at; i < end; ++i) w.touches.push_back({&order[i]->first, &order[i]->second});
      if ((result = store.write(w)) == store_result::ok) result = store.commit();
      if (result != store_result::ok) store.rollback();
    }
    if (result != store_result::ok) return result;
    for (size_t i = at; i < end; ++i) {
      if (written) written->touched(order[i]->first, order[i]->second);
      touches.erase(order[i]);
    }
  }
  return store_result::ok;
}

namespace {

void append_quoted(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "none";
    return;
  }
  out += '"';
  out += *s;
  out += '"';
}

}  // namespace

std::string event_line(const device_event& e) {
  std::string line = event_kind_names[static_cast<size_t>(e.kind)];
  line += ' ';
  if (e.address) {
    line += *e.address;
  } else {
    line += "DUID ";
    line += e.device;
  }
  line += e.family == 6 ? " (DHCPv6)" : " (DHCPv4)";
  switch (e.kind) {
    case event_kind::new_device:
      line += ": fingerprint ";
      append_quoted(line, e.new_value);
      line += ", host name ";
      append_quoted(line, e.hostname);
      line += ", vendor class ";
      append_quoted(line, e.vendor_class);
      break;
    default:
      line += ": ";
      append_quoted(line, e.old_value);
      line += " -> ";
      append_quoted(line, e.new_value);
  }
  line += ", agent ";
  line += e.agent;
  if (e.kind == event_kind::new_device) {
    line += ", VLAN ";
    line += e.vlan.empty() ? "none" : e.vlan;
  }
  return line;
}
