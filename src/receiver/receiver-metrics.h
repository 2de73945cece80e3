// The report receiver's counters for monitoring: reports by status, the
// kernel's drops, and by sender address (the agent) the good reports and the
// time of the last, in the Prometheus text format of node_exporter's
// textfile collector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory.h"
#include "report.h"

// One agent: an IPv4 sender address, the good reports from it and when the
// last of them was read.
struct agent_entry {
  uint32_t address = 0;  // network byte order, as in sockaddr_in
  uint64_t reports = 0;
  timespec last{};       // CLOCK_REALTIME
};

// The agents seen, in a table of fixed size that a flood of forged sender
// addresses cannot grow: once it holds agent_table_capacity addresses, a good
// report from a further address is counted in untracked only. An address
// stays for the receiver's life.
constexpr size_t agent_table_capacity = 4096;
struct agent_table {
  // Open addressing with linear probing, at most half full, so a lookup
  // touches one or two slots.
  struct slot {
    agent_entry entry;
    bool used = false;
  };
  std::vector<slot> slots = std::vector<slot>(2 * agent_table_capacity);
  size_t size = 0;
  uint64_t untracked = 0;
};

// Counts one good report from address (network byte order) read at time at.
void agent_count(agent_table& t, uint32_t address, const timespec& at);

// The agents held, by address in ascending order.
std::vector<agent_entry> agent_list(const agent_table& t);

// The device inventory's counts, when the receiver keeps one (-D).
struct inventory_figures {
  uint64_t devices = 0;
  std::array<uint64_t, event_kinds> events{};   // by kind, in the order of event_kind_names
  uint64_t pending = 0;               // devices whose updates wait to be written
  uint64_t lost = 0;                  // reports not kept past the bounds
  uint64_t unkeyed = 0;               // reports with neither an address nor a DUID
  uint64_t unrecorded = 0;            // a device's changes past what one write keeps
  bool behind = false;
  // Devices by class (each class of the identification rules and
  // "unknown"), as the writer counts them.
  std::vector<std::pair<std::string, uint64_t>> by_class;
  uint64_t refused = 0;                  // new devices not stored past the device limit
  std::array<uint64_t, 3> removed{};     // by retention: events, devices seen once, devices
  std::vector<std::pair<std::string, uint64_t>> new_devices_a_minute;  // by agent
  // The devices of floods kept apart: held, came back, not back in time,
  // pushed out to make room; and those waiting now.
  std::array<uint64_t, 4> probation{};
  uint64_t probation_waiting = 0;
  uint64_t longest_prune_batch_ms = 0;  // the longest a retention batch held the writer
};

// The receiver's counts besides the agents.
struct receiver_counts {
  std::array<uint64_t, 4> by_status{};  // indexed by report_status
  uint64_t kernel_drops = 0;
  double start_time = 0;                // seconds since the epoch
  std::optional<inventory_figures> inventory;
};

// The metrics file's text: each metric with its # HELP and # TYPE lines,
// reports by status (every status, also at zero), the kernel's drops, and per
// agent (label agent="a.b.c.d", ascending) its reports and last report time;
// with an inventory, its devices, its events by kind and what waits.
std::string receiver_metrics_text(const receiver_counts& c, const agent_table& t);

// The status line for the service manager: "G good, R rejected, D dropped by
// the kernel, A agents" ("1 agent" for one), and ", N devices" with an
// inventory (", inventory behind" while it is).
std::string receiver_status_text(const receiver_counts& c, const agent_table& t);
