/*
 * Counts good reports by sender address in a bounded hash table and renders those counts, with the
 * receiver's other counters, as Prometheus text or as one status line. agent_count is the way in,
 * once for each good report; agent_list takes the used slots out in address order, and
 * receiver_metrics_text prints from that list, while the status line needs only the table's size.
 * Addresses stay in network byte order throughout and are turned to host order just for sorting.
 * Nothing here takes a lock, so a caller must not count into a table while another thread renders
 * it.
 */
#include "receiver-metrics.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

#include "inventory.h"
#include "metrics.h"

namespace {

// Must equal the length agent_table gives its slots vector, since agent_count indexes the vector
// by it without a bounds check.
constexpr size_t slot_count = 2 * agent_table_capacity;
static_assert((slot_count & (slot_count - 1)) == 0, "the slot index is a mask of the hash");

// Fibonacci hashing: the multiplication spreads addresses that differ in
// their last byte (the usual case, agents of one subnet) over the table.
size_t slot_of(uint32_t address) {
  // 2 to the 13th is 8192, twice the capacity of 4096. A change of the capacity stops the build at
  // the assertion below until bits follows it.
  constexpr unsigned bits = 13;
  static_assert(size_t{1} << bits == slot_count);
  // The product wraps at 32 bits and its top 13 bits are the slot, so the result is below 8192
  // without a mask. On a little-endian host the last byte of an address is the top byte of the
  // number: one step in it adds 185 << 24 to the product, which moves the slot by 185 * 32 = 5920,
  // modulo 8192. As 185 is odd, the 256 addresses of a /24 all start at different slots.
  return (address * 2654435769u) >> (32 - bits);
}

// name{label="value"} number, or name number when label is null.
void sample(std::string& out, const char* name, const char* label, const char* value,
            const std::string& number) {
  // The label decides alone: without one, value is not looked at and may be null too.
  if (label == nullptr) {
    metrics_sample(out, name, "", number);
    return;
  }
  // Status texts, event kinds and dotted quads: nothing to escape.
  metrics_sample(out, name, std::string("{") + label + "=\"" + value + "\"}", number);
}

// Seconds with three decimals, cut and not rounded: 999'999'999 ns gives .999, so the time shown
// is never later than the real one and there is no carry into the seconds. The padding matters for
// small parts: 42'000'000 ns is .042, not .42.
std::string seconds_text(const timespec& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%03ld", static_cast<long long>(t.tv_sec),
                t.tv_nsec / 1'000'000);
  return buf;
}

std::string address_text(uint32_t address) {
  // INET_ADDRSTRLEN has room for the longest dotted quad and its terminator. The buffer starts
  // zeroed, so it would read as an empty text if inet_ntop wrote nothing.
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

}  // namespace

// Probes from the address's own slot, wrapping from 8191 to 0, until it meets the address or an
// empty slot. The loop has no other end: it relies on the capacity check below, which keeps at
// least half the slots empty. It also relies on slots never being emptied again, since a hole in a
// run of probes would hide the addresses behind it and let them be entered twice.
void agent_count(agent_table& t, uint32_t address, const timespec& at) {
  for (size_t i = slot_of(address);; i = (i + 1) & (slot_count - 1)) {
    agent_table::slot& s = t.slots[i];
    if (s.used) {
      if (s.entry.address != address) continue;
      ++s.entry.reports;
      s.entry.last = at;
      return;
    }
    // An empty slot ends the search: the address is new.
    if (t.size == agent_table_capacity) {
      ++t.untracked;
      return;
    }
    // The entry starts at one report, the one being counted. The size grows here and nowhere else,
    // so it stays equal to the number of used slots, which agent_list reserves by.
    s = agent_table::slot{agent_entry{address, 1, at}, true};
    ++t.size;
    return;
  }
}

std::vector<agent_entry> agent_list(const agent_table& t) {
  std::vector<agent_entry> list;
  list.reserve(t.size);
  for (const agent_table::slot& s : t.slots)
    if (s.used) list.push_back(s.entry);
  std::sort(list.begin(), list.end(), [](const agent_entry& a, const agent_entry& b) {
    return ntohl(a.address) < ntohl(b.address);
  });
  return list;
}

// Builds the text metric by metric: a head, then all samples of that name, as the format wants the
// lines of one metric in one group. That is why the agents are walked twice below instead of
// printing both of an agent's figures together. The order of the lines is fixed by the code, and a
// test compares the text without an inventory as a whole.
std::string receiver_metrics_text(const receiver_counts& c, const agent_table& t) {
  std::string out;
  metrics_head(out, "velm_receiver_reports_total", "counter",
       "Report datagrams the receiver read, by the outcome of their check.");
  for (const auto s : {report_status::ok, report_status::bad_header, report_status::bad_length,
                       report_status::bad_checksum})
    sample(out, "velm_receiver_reports_total", "status", status_text(s),
           metrics_number(c.by_status[static_cast<size_t>(s)]));
  metrics_head(out, "velm_receiver_datagrams_dropped_total", "counter",
       "Datagrams the kernel dropped for the receiver's socket for want of room.");
  sample(out, "velm_receiver_datagrams_dropped_total", nullptr, nullptr,
         metrics_number(c.kernel_drops));
  // Taken once, so both agent metrics list the same agents in the same order. With no agents their
  // heads still appear, without samples.
  const std::vector<agent_entry> agents = agent_list(t);
  metrics_head(out, "velm_receiver_agent_reports_total", "counter",
       "Good reports from an agent, by its sender address.");
  for (const agent_entry& a : agents)
    sample(out, "velm_receiver_agent_reports_total", "agent", address_text(a.address).c_str(),
           metrics_number(a.reports));
  metrics_head(out, "velm_receiver_last_report_timestamp_seconds", "gauge",
       "When the last good report from an agent was read, in seconds since the epoch.");
  for (const agent_entry& a : agents)
    sample(out, "velm_receiver_last_report_timestamp_seconds", "agent",
           address_text(a.address).c_str(), seconds_text(a.last));
  metrics_head(out, "velm_receiver_untracked_reports_total", "counter",
       "Good reports from sender addresses beyond the " + metrics_number(agent_table_capacity) +
           " the receiver counts apart.");
  sample(out, "velm_receiver_untracked_reports_total", nullptr, nullptr,
         metrics_number(t.untracked));
  // Without an inventory its metrics are absent, not zero, so a reader can tell a receiver that
  // keeps none from one that holds no devices.
  if (c.inventory) {
    const inventory_figures& inv = *c.inventory;
    metrics_head(out, "velm_receiver_devices", "gauge", "Devices in the inventory.");
    sample(out, "velm_receiver_devices", nullptr, nullptr, metrics_number(inv.devices));
    metrics_head(out, "velm_receiver_device_events_total", "counter",
                 "Events the inventory noted, by kind.");
    for (size_t k = 0; k < event_kinds; ++k)
      sample(out, "velm_receiver_device_events_total", "kind", event_kind_names[k],
             metrics_number(inv.events[k]));
    // Here the head too is left out while there are no classes, unlike the agent metrics above.
    if (!inv.by_class.empty()) {
      metrics_head(out, "velm_receiver_devices_by_class", "gauge",
                   "Devices in the inventory by class, as the identification rules name them.");
      for (const auto& [klass, n] : inv.by_class)
        sample(out, "velm_receiver_devices_by_class", "class", klass.c_str(), metrics_number(n));
    }
    metrics_head(out, "velm_receiver_inventory_pending_devices", "gauge",
                 "Devices whose updates wait to be written to the inventory.");
    sample(out, "velm_receiver_inventory_pending_devices", nullptr, nullptr,
           metrics_number(inv.pending));
    metrics_head(out, "velm_receiver_inventory_lost_reports_total", "counter",
                 "Good reports the inventory did not keep, past its bounds while it was behind.");
    sample(out, "velm_receiver_inventory_lost_reports_total", nullptr, nullptr,
           metrics_number(inv.lost));
    metrics_head(out, "velm_receiver_inventory_unkeyed_reports_total", "counter",
                 "Good reports with neither a link-layer address nor a DUID, not stored.");
    sample(out, "velm_receiver_inventory_unkeyed_reports_total", nullptr, nullptr,
           metrics_number(inv.unkeyed));
    metrics_head(out, "velm_receiver_inventory_unrecorded_changes_total", "counter",
                 "Changes of a device (fingerprints, places, events) that came faster than the "
                 "inventory keeps between two writes, not recorded.");
    sample(out, "velm_receiver_inventory_unrecorded_changes_total", nullptr, nullptr,
           metrics_number(inv.unrecorded));
    metrics_head(out, "velm_receiver_inventory_behind", "gauge",
                 "1 while the inventory cannot be written, else 0.");
    sample(out, "velm_receiver_inventory_behind", nullptr, nullptr, inv.behind ? "1" : "0");
    metrics_head(out, "velm_receiver_inventory_refused_devices_total", "counter",
                 "New devices not stored, past the inventory's device limit.");
    sample(out, "velm_receiver_inventory_refused_devices_total", nullptr, nullptr,
           metrics_number(inv.refused));
    metrics_head(out, "velm_receiver_inventory_removed_total", "counter",
                 "Rows the inventory's retention removed, by what.");
    // Paired with inv.removed by index, in the order the header gives; the loop runs by the
    // array's size, so a longer array needs a name more here.
    constexpr const char* removed_names[] = {"events", "devices seen once", "devices"};
    for (size_t k = 0; k < inv.removed.size(); ++k)
      sample(out, "velm_receiver_inventory_removed_total", "what", removed_names[k],
             metrics_number(inv.removed[k]));
    metrics_head(out, "velm_receiver_inventory_longest_prune_batch_seconds", "gauge",
                 "The longest one retention batch held the inventory's writer since start.");
    char longest[32];
    // Milliseconds to seconds with all three digits kept: 1234 becomes 1.234.
    std::snprintf(longest, sizeof longest, "%.3f",
                  static_cast<double>(inv.longest_prune_batch_ms) / 1000.0);
    sample(out, "velm_receiver_inventory_longest_prune_batch_seconds", nullptr, nullptr, longest);
    metrics_head(out, "velm_receiver_inventory_probation_devices_total", "counter",
                 "New devices of floods kept apart until they come back, by what became of them.");
    // Paired by index with inv.probation, under the same rule as removed_names.
    constexpr const char* probation_names[] = {"held", "came back", "not back", "pushed out"};
    for (size_t k = 0; k < inv.probation.size(); ++k)
      sample(out, "velm_receiver_inventory_probation_devices_total", "what", probation_names[k],
             metrics_number(inv.probation[k]));
    metrics_head(out, "velm_receiver_inventory_probation_devices", "gauge",
                 "New devices of floods kept apart now, waiting to come back.");
    sample(out, "velm_receiver_inventory_probation_devices", nullptr, nullptr,
           metrics_number(inv.probation_waiting));
    metrics_head(out, "velm_receiver_new_devices_a_minute", "gauge",
                 "New devices through each agent in the last minute.");
    for (const auto& [agent, n] : inv.new_devices_a_minute)
      sample(out, "velm_receiver_new_devices_a_minute", "agent", agent.c_str(), metrics_number(n));
  }
  metrics_head(out, "velm_receiver_start_time_seconds", "gauge",
       "When the receiver started, in seconds since the epoch.");
  char start[40];
  std::snprintf(start, sizeof start, "%.3f", c.start_time);
  sample(out, "velm_receiver_start_time_seconds", nullptr, nullptr, start);
  return out;
}

// Index 0 of by_status is the good reports and all the rest are rejections: {120, 3, 0, 7} reads
// as 120 good, 10 rejected. The number of agents is the table's size, so senders counted as
// untracked do not show in this line.
std::string receiver_status_text(const receiver_counts& c, const agent_table& t) {
  uint64_t rejected = 0;
  for (size_t i = 1; i < c.by_status.size(); ++i) rejected += c.by_status[i];
  return metrics_number(c.by_status[0]) + " good, " + metrics_number(rejected) + " rejected, " +
         metrics_number(c.kernel_drops) + " dropped by the kernel, " + metrics_number(t.size) +
         (t.size == 1 ? " agent" : " agents") +
         (c.inventory ? ", " + metrics_number(c.inventory->devices) +
                            (c.inventory->devices == 1 ? " device" : " devices") +
                            (c.inventory->behind ? ", inventory behind" : "")
                      : "");
}
