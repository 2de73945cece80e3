#include "line-output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"

namespace {

constexpr mode_t file_mode = 0640;

// The descriptor of path opened for appending, created when missing; -1 with
// errno set on a failure. A file it creates gets file_mode even under a umask
// that would take more away (a unit's UMask=0077 would hide it from the
// group that reads the reports); a file that was there keeps its mode, as an
// operator or logrotate's "create" set it.
int open_for_appending(const char* path) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  // Two tries: the file may vanish between the two opens.
  for (int tries = 0; tries < 2; ++tries) {
    const int created = open(path, flags | O_CREAT | O_EXCL, file_mode);
    if (created >= 0) {
      if (fchmod(created, file_mode) != 0) {
        const int e = errno;
        close(created);
        errno = e;
        return -1;
      }
      return created;
    }
    if (errno != EEXIST) return -1;
    const int existing = open(path, flags);
    if (existing >= 0 || errno != ENOENT) return existing;
  }
  return -1;
}

}  // namespace

std::string output_open(line_output& o, const std::string& path) {
  const int fd = open_for_appending(path.c_str());
  if (fd < 0) return "cannot open '" + path + "' for the lines: " + std::strerror(errno);
  o.fd = fd;
  o.path = path;
  o.reopen_failing = false;
  return {};
}

std::string output_reopen(line_output& o) {
  if (o.path.empty()) return {};
  const int fd = open_for_appending(o.path.c_str());
  if (fd < 0)
    return "cannot reopen '" + o.path + "': " + std::strerror(errno) +
           "; the lines go on to the file opened before";
  close(o.fd);
  o.fd = fd;
  return {};
}

std::string output_write(const line_output& o, std::string_view text) {
  if (write_all(o.fd, text)) return {};
  const int e = errno;  // taken before any text is built around it
  return std::string("cannot write the lines") + (o.path.empty() ? "" : " to '" + o.path + "'") +
         ": " + std::strerror(e);
}
