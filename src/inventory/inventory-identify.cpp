#include "inventory-identify.h"

#include <algorithm>
#include <optional>

#include "inventory-columns.h"

namespace {

std::string_view or_empty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// to = from, telling whether it changed.
bool set(std::optional<std::string>& to, std::optional<std::string> from) {
  if (to == from) return false;
  to = std::move(from);
  return true;
}

}  // namespace

bool identify_row(const identifier& id, device_row& row) {
  const identification r = identify(id, {.fingerprint4 = or_empty(row.fingerprint4),
                                         .fingerprint6 = or_empty(row.fingerprint6),
                                         .vendor_class4 = or_empty(row.vendor_class4),
                                         .vendor_class6 = or_empty(row.vendor_class6),
                                         .hostname = or_empty(row.hostname),
                                         .address = or_empty(row.address)});
  // A device keyed by its DUID has no address, so no maker either.
  std::optional<std::string> maker;
  if (r.maker.kind != maker_kind::invalid) maker = std::string(maker_text(r.maker));
  bool changed = set(row.maker, std::move(maker));
  changed |= set(row.klass, r.klass);
  changed |= set(row.class_detail, r.detail);
  changed |= set(row.class_evidence, evidence_text(r));
  return changed;
}

bool needs_identification(const device_row* before, const device_row& after) {
  if (!before || !before->klass) return true;
  return before->fingerprint4 != after.fingerprint4 || before->fingerprint6 != after.fingerprint6 ||
         before->vendor_class4 != after.vendor_class4 ||
         before->vendor_class6 != after.vendor_class6 || before->hostname != after.hostname;
}

void identification_step::apply(const device_row* before, device_row& row, const device_update& u,
                                std::vector<device_event>& events) {
  if (!id || !needs_identification(before, row)) return;
  identify_row(*id, row);
  const std::optional<std::string> from = before ? before->klass : std::nullopt;
  if (from == row.klass) return;
  moves.push_back({row.device, from, *row.klass});
  // Only a class the store held before is changed: a device's first naming
  // (new, or a file of an older schema) is none.
  if (!from || u.observations.empty()) return;
  // Nor is a class that the rules changed, not the device (a reload whose
  // pass has not come to this device yet): what the rules now say of what
  // it sent before is what its reports are told against.
  device_row earlier = *before;
  identify_row(*id, earlier);
  if (earlier.klass == row.klass) return;
  const observation& o = u.observations.back();
  device_event e;
  e.time = o.time;
  e.kind = event_kind::class_changed;
  e.device = row.device;
  e.address = row.address;
  e.duid = o.duid ? o.duid : before->duid;
  e.family = o.family;
  e.old_value = from;
  e.new_value = row.klass;
  e.agent = o.agent;
  events.push_back(std::move(e));
}

store_result reidentify_chunk(inventory_store& store, const identifier& id, reidentify_pass& pass,
                              size_t limit) {
  pass.written.clear();
  store_result result = store.begin();
  if (result != store_result::ok) return result;
  std::vector<device_row> rows;
  write_set w;
  uint64_t changed = 0;
  std::map<std::string, uint64_t> classes;
  std::string last;  // the chunk's last key, read before its rows move into w
  if ((result = store.devices_after(pass.after, limit, rows)) == store_result::ok) {
    if (!rows.empty()) last = rows.back().device;
    for (device_row& row : rows) {
      // identify_row changes these four columns alone: kept aside, they
      // give the row as read for the few that change, without a copy of
      // every row.
      std::optional<std::string> maker = row.maker, klass = row.klass,
                                 detail = row.class_detail, evidence = row.class_evidence;
      const bool renamed = identify_row(id, row);
      ++classes[*row.klass];
      if (row.klass != klass) ++changed;
      if (!renamed) continue;
      device_row before = row;
      before.maker = std::move(maker);
      before.klass = std::move(klass);
      before.class_detail = std::move(detail);
      before.class_evidence = std::move(evidence);
      const uint32_t bits = changed_columns(before, row);
      if (bits == 0) continue;
      w.devices.push_back(std::move(row));
      w.known.push_back(true);
      w.changed.push_back(bits);
    }
    if (w.devices.empty() || (result = store.write(w)) == store_result::ok) result = store.commit();
  }
  if (result != store_result::ok) {
    store.rollback();
    return result;
  }
  pass.devices += rows.size();
  pass.changed += changed;
  pass.rewritten += w.devices.size();
  for (auto& [k, n] : classes) pass.classes[k] += n;
  pass.written = std::move(w.devices);
  if (rows.size() < limit) pass.done = true;
  if (!rows.empty()) pass.after = std::move(last);
  return result;
}

void class_counts::take(const class_move& m) {
  if (m.from) {
    const auto it = counts_.find(*m.from);
    if (it != counts_.end() && it->second > 0) --it->second;
  }
  ++counts_[m.to];
}

std::vector<std::pair<std::string, uint64_t>> class_counts::shown(const rule_set& rules) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(rules.classes.size() + 1);
  for (const std::string& c : rules.classes) out.emplace_back(c, 0);
  if (!std::binary_search(rules.classes.begin(), rules.classes.end(), std::string("unknown")))
    out.emplace_back("unknown", 0);
  std::sort(out.begin(), out.end());
  for (auto& [c, n] : out) {
    const auto it = counts_.find(c);
    if (it != counts_.end()) n = it->second;
  }
  return out;
}
