// The import of the receiver's own JSON Lines (plain, or gzip as logrotate
// leaves them) into the inventory: what a receiver that was stopped hard
// could not write is still in its lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"

class inventory_writer;

// One line of the receiver's JSON Lines as the inventory takes it. nullopt
// and why set for a line that is no such object (bad); nullopt and why
// empty for a report that is not good or holds no DHCP message (skipped).
std::optional<device_report> device_report_of_line(std::string_view line, std::string& why);

struct import_counts {
  uint64_t taken = 0;
  uint64_t skipped = 0;  // not newer than what the inventory holds of its agent, or no DHCP message
  uint64_t bad = 0;
};

// Imports the files in the order given. A line no later than the newest
// report the inventory held of its agent before the import (the latest
// last_seen of the agent's places) is skipped: an import is idempotent, and
// the newer rows of other sites' agents in a shared database skip none of
// this site's lines. The first few bad lines are named on log by file and
// line number. "" on success, else why the import stopped.
std::string import_files(inventory_writer& writer, const std::vector<std::string>& files,
                         import_counts& counts, std::FILE* log, const char* program);
