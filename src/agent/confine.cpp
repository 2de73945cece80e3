#include "confine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<run_as> find_user(const char* name, const char* passwd_file) {
  std::unique_ptr<std::FILE, file_closer> f(std::fopen(passwd_file, "re"));
  if (!f) return std::nullopt;
  while (const passwd* pw = fgetpwent(f.get())) {
    if (std::strcmp(pw->pw_name, name) == 0) return run_as{pw->pw_name, pw->pw_uid, pw->pw_gid};
  }
  return std::nullopt;
}

std::string drop_privileges(const std::optional<run_as>& user) {
  if (geteuid() == 0) {
    // While still root, the bounding set can shrink; afterwards nothing can
    // bring a capability back, not even a program run later.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
        return failed("cannot drop a capability from the bounding set");
    }
    if (user && user->uid != 0) {
      // Groups first: once the user is switched, changing them is refused.
      if (setgroups(0, nullptr) != 0) return failed("cannot clear the supplementary groups");
      if (setgid(user->gid) != 0) return failed("cannot switch to the user's group");
      if (setuid(user->uid) != 0) return failed("cannot switch to the user");
      if (setuid(0) == 0) return "could switch back to root after the switch";
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("cannot clear the ambient capabilities");
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &head, none) != 0) return failed("cannot drop the capabilities");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("cannot set no-new-privileges");
  return {};
}

namespace {

struct filter_releaser {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t off_the_list = SCMP_ACT_LOG;
#else
constexpr uint32_t off_the_list = SCMP_ACT_KILL_PROCESS;
#endif

}  // namespace

std::string confine_loop(int notify_fd, int metrics_dir, int report_fd) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit traces the process, which needs it dumpable (the
  // switch of user cleared that).
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
  std::unique_ptr<void, filter_releaser> ctx(seccomp_init(off_the_list));
  if (!ctx) return "cannot make the system-call filter";
  void* c = ctx.get();
  bool ok = true;
  auto allow = [&](int nr) { ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, nr, 0) == 0; };

  // The event loop: libevent's epoll backend, and its clock where the vDSO
  // does not answer.
  for (int nr : {SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait), SCMP_SYS(epoll_ctl),
                 SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time),
                 SCMP_SYS(restart_syscall), SCMP_SYS(rt_sigreturn)})
    allow(nr);
  // pcap_dispatch: a poll for error indications before every read of the
  // ring, the socket's pending error, and, once the interface went down,
  // whether it still exists (its bound address and its flags).
  for (int nr : {SCMP_SYS(poll), SCMP_SYS(getsockopt), SCMP_SYS(getsockname)}) allow(nr);
  ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                              SCMP_A1(SCMP_CMP_EQ, SIOCGIFFLAGS)) == 0;
  // pcap_stats, for the console's counters and the closing line: the kernel's
  // counters by getsockopt, and the interface's drop counters, which libpcap
  // reads from sysfs each time. Only opens for reading are allowed.
  ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY)) == 0;
  // Console and saved-capture reads, the lines on standard output and error,
  // and the descriptors pcap_stats and pcap_close close.
  for (int nr : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(close),
                 SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(lseek)})
    allow(nr);
  // The reports, in batches; a saved capture's paced by a timer.
  allow(SCMP_SYS(sendmmsg));
  allow(SCMP_SYS(timerfd_settime));
  // The report socket's error queue (the refusals), and whatever datagram
  // came to it, read without waiting; no other socket is read.
  if (report_fd >= 0)
    for (const int flags : {MSG_ERRQUEUE | MSG_DONTWAIT, int{MSG_DONTWAIT}})
      ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(recvmsg), 2,
                                  SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(report_fd)),
                                  SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(flags))) == 0;
  // The service manager's notifications: readiness, status, watchdog.
  if (notify_fd >= 0)
    ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(sendto), 1,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(notify_fd))) == 0;
  // The metrics file: a temporary file made, written and made readable for
  // the collector, then renamed over the name, all in the one directory
  // opened at start. (The filter sees the descriptor, not the name; the name
  // is always the program's own.)
  if (metrics_dir >= 0) {
    const auto dir = static_cast<scmp_datum_t>(metrics_dir);
    ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(openat), 2, SCMP_A0(SCMP_CMP_EQ, dir),
                                SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC,
                                        O_WRONLY | O_CREAT | O_TRUNC)) == 0;
    ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(fchmod), 1,
                                SCMP_A1(SCMP_CMP_EQ, 0644)) == 0;
    for (int nr : {SCMP_SYS(renameat), SCMP_SYS(renameat2)})
      ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, nr, 2, SCMP_A0(SCMP_CMP_EQ, dir),
                                  SCMP_A2(SCMP_CMP_EQ, dir)) == 0;
    ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(unlinkat), 1,
                                SCMP_A0(SCMP_CMP_EQ, dir)) == 0;
  }
  // pcap_close takes the capture ring down.
  ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(setsockopt), 1,
                              SCMP_A1(SCMP_CMP_EQ, SOL_PACKET)) == 0;
  // Memory: the heap and the areas malloc maps for large blocks.
  // Nothing new becomes executable.
  for (int nr : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise)}) allow(nr);
  ok = ok && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  // The end.
  allow(SCMP_SYS(exit_group));
  allow(SCMP_SYS(exit));

  if (!ok) return "cannot build the system-call filter";
  const int rc = seccomp_load(c);
  if (rc != 0) return std::string("cannot install the system-call filter: ") + std::strerror(-rc);
  return {};
}
