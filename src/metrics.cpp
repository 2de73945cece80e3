/*
 * Renders the agent's counts as text with # HELP and # TYPE lines and puts it in a file by
 * replacement. metrics_open splits the path and keeps a descriptor of the directory; it must
 * succeed before a write. metrics_write then builds the text, and metrics_write_text writes it
 * under a temporary name in that directory and renames it over the target, so a reader finds the
 * old text or the new, not half of one. Errors come back as a message, and an empty string means
 * success.
 */
#include "metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Backslash, double quote and line feed are escaped in a label value.
std::string escape_label(const std::string& v) {
  std::string out;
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

// Appends one metric with its single sample. The strings go in as they are, so labels must come
// already escaped and in braces.
void counter(std::string& out, const char* name, const char* type, const char* help,
             const std::string& labels, const char* value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

std::string number(uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 bytes hold it with its terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, and the caller builds its message from errno.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string metrics_open(metrics_file& m, const char* path, const char* label) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  // "m.prom" gives "." and "m.prom", "/m.prom" gives "/", and "/a/m.prom" gives "/a". "/a/" leaves
  // an empty name, refused below.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return "-M '" + p + "' names no file: give the path of the file to write";
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return "cannot open the directory '" + dir + "' of the metrics file: " + std::strerror(errno);
  // m is filled once the directory is open, so a failed call leaves it as it was.
  m.dirfd = fd;
  m.dir = dir;
  m.name = name;
  m.temporary = name + ".tmp";
  m.label = label;
  return {};
}

std::string metrics_text(const metrics_counts& c, const std::string& label) {
  const std::string labels = "{interface=\"" + escape_label(label) + "\"}";
  std::string out;
  counter(out, "velm_agent_frames_processed_total", "counter",
          "DHCP frames the agent handled.", labels, number(c.frames_processed).c_str());
  counter(out, "velm_agent_frames_dropped_total", "counter",
          "Frames dropped by the kernel or the interface before the agent saw them.", labels,
          number(c.frames_dropped).c_str());
  counter(out, "velm_agent_reports_sent_total", "counter",
          "Report datagrams the system took for sending.", labels, number(c.reports_sent).c_str());
  counter(out, "velm_agent_reports_unsent_total", "counter",
          "Report datagrams the system refused; they are not sent again.", labels,
          number(c.reports_unsent).c_str());
  counter(out, "velm_agent_reports_refused_total", "counter",
          "Report datagrams an ICMP error came back for (port, host or network unreachable, "
          "administratively prohibited and the like).",
          labels, number(c.reports_refused).c_str());
  char start[40];
  std::snprintf(start, sizeof start, "%.3f", c.start_time);
  counter(out, "velm_agent_start_time_seconds", "gauge",
          "When the agent started, in seconds since the epoch.", labels, start);
  return out;
}

std::string metrics_write(metrics_file& m, const metrics_counts& c) {
  return metrics_write_text(m, metrics_text(c, m.label));
}

std::string metrics_write_text(const metrics_file& m, const std::string& text) {
  // errno is taken before any text is built around it.
  auto failed = [&m](bool renaming) {
    const int e = errno;
    const std::string what = renaming ? "cannot rename '" + m.temporary + "' to '" + m.name + "'"
                                      : "cannot write '" + m.temporary + "'";
    return what + " in '" + m.dir + "': " + std::strerror(e);
  };
  // O_TRUNC clears what an interrupted earlier write may have left under this name.
  const int fd = openat(m.dirfd, m.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(false);
  std::string why;
  // The collector runs as another user: the file is readable by all, even
  // under a umask that would hide it.
  if (fchmod(fd, 0644) != 0 || !write_all(fd, text)) why = failed(false);
  // The descriptor is closed after a failed write too, but the first error is the one kept. A file
  // system may report a write error as late as here.
  if (close(fd) != 0 && why.empty()) why = failed(false);
  // Both names are in one directory, hence on one file system, where rename replaces the target in
  // one step.
  if (why.empty() && renameat(m.dirfd, m.temporary.c_str(), m.dirfd, m.name.c_str()) != 0)
    why = failed(true);
  if (!why.empty()) unlinkat(m.dirfd, m.temporary.c_str(), 0);
  return why;
}
