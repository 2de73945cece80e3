// Losing rights once start-up is done: the switch to an unprivileged user,
// the capabilities, and the system-call filter around the event loop.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

// A user to run as: its ids from the password file.
struct run_as {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Looks name up in passwd_file (the system's /etc/passwd unless a test names
// another), read directly so that a static program needs no name service.
std::optional<run_as> find_user(const char* name, const char* passwd_file = "/etc/passwd");

// Gives up everything the loop does not need. Started as root, the process
// becomes user (no supplementary groups, the user's group, then the user);
// with user root it stays root. Either way every capability is dropped from
// the effective, permitted, inheritable and ambient sets, and
// no-new-privileges is set; started as root, the bounding set is emptied too
// (that takes a right an unprivileged start does not have, and with
// no-new-privileges nothing can be gained from it). Returns an empty text, or
// what failed.
std::string drop_privileges(const std::optional<run_as>& user);

// Installs the system-call filter: the calls the event loop makes are
// allowed, any other kills the process. Needs no-new-privileges (set by
// drop_privileges). Sends on notify_fd (the service manager's socket) are
// allowed when it is not -1; files may be created, written and renamed only
// relative to metrics_dir when it is not -1; the report socket report_fd
// may be read without waiting (its error queue) when it is not -1. Returns
// an empty text, or what failed. In a sanitizer
// build other calls are let through and logged instead, since the
// sanitizer's runtime makes calls of its own at exit (its leak check stops
// and traces the process).
std::string confine_loop(int notify_fd = -1, int metrics_dir = -1, int report_fd = -1);
