#include "notify.h"

#include <charconv>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::optional<uint64_t> parse_decimal(const char* s) {
  if (s == nullptr || *s == '\0') return std::nullopt;
  const char* end = s + std::strlen(s);
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

int notify_open(const char* value) {
  if (value == nullptr || (value[0] != '/' && value[0] != '@')) return -1;
  const size_t len = std::strlen(value);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name has no terminator; its leading '@' stands for a zero
  // byte. A path keeps room for its terminator.
  if (len > sizeof addr.sun_path - (value[0] == '/' ? 1 : 0)) return -1;
  if (value[0] == '@' && len < 2) return -1;
  std::memcpy(addr.sun_path, value, len);
  if (value[0] == '@') addr.sun_path[0] = '\0';
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len +
                                               (value[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void notify_send(int fd, std::string_view message) {
  if (fd < 0) return;
  (void)!send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::optional<uint64_t> watchdog_interval(const char* usec, const char* pid, pid_t self,
                                          std::string& complaint) {
  if (usec == nullptr) return std::nullopt;
  if (pid != nullptr) {
    // The pings are for another process (the service's main process, when
    // this one is not it): not ours to send.
    const auto owner = parse_decimal(pid);
    if (!owner || *owner != static_cast<uint64_t>(self)) return std::nullopt;
  }
  const auto us = parse_decimal(usec);
  if (!us || *us == 0) {
    complaint = std::string("ignoring WATCHDOG_USEC '") + usec +
                "': not a positive number of microseconds; no watchdog pings are sent";
    return std::nullopt;
  }
  // Half the timeout, as the protocol advises; a zero interval would fire
  // without end.
  return *us / 2 > 0 ? *us / 2 : 1;
}

bool notify_status_update(notify_status& s, const std::string& text, std::string_view prefix) {
  if (s.fd < 0 || (prefix.empty() && text == s.last)) return false;
  std::string msg(prefix);
  msg += "STATUS=";
  msg += text;
  notify_send(s.fd, msg);
  s.last = text;
  return true;
}
