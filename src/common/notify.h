// Telling the service manager how the agent is doing: systemd's notification
// protocol (one datagram of KEY=value lines to $NOTIFY_SOCKET), written here
// because libsystemd has no static form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// Makes a datagram socket connected to the notification socket that value
// names: a path, or an abstract name when it starts with '@'. Returns the
// descriptor, or -1 when value is null, empty, of another form, too long, or
// names nothing that can be reached; like systemd's own client, it says
// nothing about that.
int notify_open(const char* value);

// Sends message as one datagram on fd (from notify_open); does nothing when fd
// is -1. A refused send is ignored: the service manager may be gone.
void notify_send(int fd, std::string_view message);

// The watchdog's ping interval, half of WATCHDOG_USEC, when the service
// manager asks this process for pings: usec is a positive number of
// microseconds and pid is unset or self. nullopt when no ping is asked for.
// A usec that is set for this process but not a positive number sets
// complaint to one line saying so.
std::optional<uint64_t> watchdog_interval(const char* usec, const char* pid, pid_t self,
                                          std::string& complaint);

// The status line last sent, so an unchanged status costs no system call.
struct notify_status {
  int fd = -1;
  std::string last;
};

// Sends "STATUS=" + text (after prefix, e.g. "READY=1\n", when given) unless
// text equals what was sent last. Returns true when it sent.
bool notify_status_update(notify_status& s, const std::string& text, std::string_view prefix = {});
