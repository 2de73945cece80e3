/*
 * Builds the text of a metrics file and puts it in place as a whole. metrics_open splits the path
 * once and fills a metrics_file with the directory's descriptor and the names that later writes
 * work with, so it has to succeed first. metrics_write then turns the counters into text, adds the
 * caller's extra metrics and hands over to metrics_write_text, which writes a temporary file and
 * renames it. Errors come back as text, and an empty string means success.
 */
#include "metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"

std::string metrics_escape(std::string_view v) {
  std::string out;
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b.
  for (char ch : v) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

// A metric of one sample: its # HELP and # TYPE lines and the sample.
void counter(std::string& out, const char* name, const char* type, const char* help,
             const std::string& labels, const std::string& value) {
  // The head goes first, since the format wants a metric's type line ahead of its samples.
  metrics_head(out, name, type, help);
  metrics_sample(out, name, labels, value);
}


}  // namespace

void metrics_head(std::string& out, const char* name, const char* type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void metrics_sample(std::string& out, const char* name, std::string_view labels,
                    std::string_view value) {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

std::string metrics_number(uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 bytes hold it and the terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

std::string metrics_open(metrics_file& m, const char* path, const char* label) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  // "a.prom" gives the directory ".", "/a.prom" gives "/", and "/run/x/a.prom" gives "/run/x". The
  // slash at position 0 needs its own case because the substring before it is empty.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return "-M '" + p + "' names no file: give the path of the file to write";
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return "cannot open the directory '" + dir + "' of the metrics file: " + std::strerror(errno);
  // m is filled only from here on, so a refused path leaves it as it was, dirfd included. The
  // descriptor stays open for the later writes, and closing it is up to the caller.
  m.dirfd = fd;
  m.dir = dir;
  m.name = name;
  m.temporary = name + ".tmp";
  m.label = label;
  return {};
}

std::string metrics_text(const metrics_counts& c, const std::string& label) {
  const std::string labels = "{interface=\"" + metrics_escape(label) + "\"}";
  std::string out;
  counter(out, "velm_agent_frames_processed_total", "counter",
          "DHCP frames the agent handled.", labels, metrics_number(c.frames_processed));
  counter(out, "velm_agent_frames_dropped_total", "counter",
          "Frames dropped by the kernel or the interface before the agent saw them.", labels,
          metrics_number(c.frames_dropped));
  counter(out, "velm_agent_reports_sent_total", "counter",
          "Report datagrams the system took for sending.", labels, metrics_number(c.reports_sent));
  counter(out, "velm_agent_reports_unsent_total", "counter",
          "Report datagrams the system refused; they are not sent again.", labels,
          metrics_number(c.reports_unsent));
  counter(out, "velm_agent_reports_refused_total", "counter",
          "Report datagrams an ICMP error came back for (port, host or network unreachable, "
          "administratively prohibited and the like).",
          labels, metrics_number(c.reports_refused));
  char start[40];
  std::snprintf(start, sizeof start, "%.3f", c.start_time);
  counter(out, "velm_agent_start_time_seconds", "gauge",
          "When the agent started, in seconds since the epoch.", labels, start);
  return out;
}

std::string metrics_write(metrics_file& m, const metrics_counts& c, std::string_view more) {
  std::string text = metrics_text(c, m.label);
  text += more;
  return metrics_write_text(m, text);
}

std::string metrics_write_text(const metrics_file& m, const std::string& text) {
  // errno is taken before any text is built around it.
  auto failed = [&m](bool renaming) {
    const int e = errno;
    const std::string what = renaming ? "cannot rename '" + m.temporary + "' to '" + m.name + "'"
                                      : "cannot write '" + m.temporary + "'";
    return what + " in '" + m.dir + "': " + std::strerror(e);
  };
  // O_TRUNC empties a temporary file that an interrupted write may have left behind.
  const int fd = openat(m.dirfd, m.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(false);
  std::string why;
  // The collector runs as another user: the file is readable by all, even
  // under a umask that would hide it.
  if (fchmod(fd, 0644) != 0 || !write_all(fd, text)) why = failed(false);
  // The descriptor is closed on failure too, but an earlier error keeps its text. An error that
  // close itself reports also stops the rename.
  if (close(fd) != 0 && why.empty()) why = failed(false);
  if (why.empty() && renameat(m.dirfd, m.temporary.c_str(), m.dirfd, m.name.c_str()) != 0)
    why = failed(true);
  // After a failure the temporary file is removed, and name keeps its previous content.
  if (!why.empty()) unlinkat(m.dirfd, m.temporary.c_str(), 0);
  return why;
}
