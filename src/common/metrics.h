// The agent's counters for a fleet's monitoring: a file in the Prometheus
// text format, written the way node_exporter's textfile collector expects it.
// The report receiver puts its own counters in such a file the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the file says.
struct metrics_counts {
  uint64_t frames_processed;
  uint64_t frames_dropped;  // by the kernel or the interface
  uint64_t reports_sent;
  uint64_t reports_unsent;
  double start_time;        // seconds since the epoch
  uint64_t reports_refused = 0;  // an ICMP error came back for them
};

// Where the file goes: the directory, opened at start, and the names in it.
struct metrics_file {
  int dirfd = -1;
  std::string dir;       // its path, for messages
  std::string name;      // the file node_exporter reads
  std::string temporary; // written first, then renamed over name
  std::string label;     // the interface label's value
  bool failing = false;  // the last write failed (said once, not at every write)
};

// The lines of the text format, for the agent's file and the receiver's:
// a metric's "# HELP name help" and "# TYPE name type" lines; one sample,
// "name<labels> value", labels either empty or "{key=\"value\",...}" as the
// format wants them; a counter's value in decimal.
void metrics_head(std::string& out, const char* name, const char* type, std::string_view help);
void metrics_sample(std::string& out, const char* name, std::string_view labels,
                    std::string_view value);
std::string metrics_number(uint64_t v);
// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string metrics_escape(std::string_view v);

// Opens the directory of path (which must name a file in it) and fills m.
// Returns an empty text, or one line on why the file cannot be written there.
std::string metrics_open(metrics_file& m, const char* path, const char* label);

// The file's text: each counter with its # HELP and # TYPE lines and the
// label interface="<label>", the label escaped as the format wants.
std::string metrics_text(const metrics_counts& c, const std::string& label);

// Writes the text to the temporary file (mode 0644, whatever the umask) and
// renames it over the name, all relative to the directory's descriptor, so
// the collector never reads half a file; more (whole metrics of another
// module) follows the counters. Returns an empty text, or why not.
std::string metrics_write(metrics_file& m, const metrics_counts& c, std::string_view more = {});

// The same for a text made elsewhere (the report receiver's counters).
std::string metrics_write_text(const metrics_file& m, const std::string& text);
