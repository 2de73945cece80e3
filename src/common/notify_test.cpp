// The service manager's notification protocol, against sockets of the test
// playing the service manager.
#include "notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A datagram socket bound to name (a path, or an abstract name after '@'),
// as the service manager has it.
struct manager {
  int fd = -1;
  std::string name;

  // The socket is bound before the constructor returns, so a test can connect to name as soon as
  // the object exists.
  explicit manager(std::string n) : name(std::move(n)) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed address already supplies the NUL that ends a path, so only the name's own bytes
    // are copied.
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    // An abstract name is delimited by the address length alone, so an extra byte would make it a
    // different name; a path counts its ending NUL. "@ab" adds 3 to the offset of sun_path, "/ab"
    // adds 4.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) ADD_FAILURE() << "bind " << name;
  }
  ~manager() {
    close(fd);
    // Closing a bound socket leaves its path in the file system, while an abstract name goes away
    // with the socket.
    if (name[0] == '/') unlink(name.c_str());
  }
  // The next datagram, or "(none)" when nothing is waiting.
  std::string next() const {
    char buf[512];
    // A local datagram is already queued when its send returns, so this need not wait, and a test
    // that expects silence gets its answer at once. An empty datagram gives "", which stays
    // distinct from "(none)".
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
  }
};

// The process id keeps test runs going on at the same time off each other's paths.
std::string temp_path(const char* stem) {
  return std::string("/tmp/velm-notify-test-") + std::to_string(getpid()) + "-" + stem;
}

TEST(NotifyOpen, ReachesAPathAndAnAbstractName) {
  for (const std::string& name : {temp_path("path"), "@velm-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    manager m(name);
    const int fd = notify_open(name.c_str());
    ASSERT_GE(fd, 0);
    notify_send(fd, "READY=1\nSTATUS=processed 0 frames");
    EXPECT_EQ(m.next(), "READY=1\nSTATUS=processed 0 frames");
    notify_send(fd, "WATCHDOG=1");
    EXPECT_EQ(m.next(), "WATCHDOG=1");
    close(fd);
  }
}

TEST(NotifyOpen, NamesThatReachNothingGiveNoSocket) {
  const std::string stale = temp_path("stale");
  {
    manager gone(stale);  // bound, then closed: the path stays, nobody listens
    close(gone.fd);
    // The destructor still runs at the end of this block: with -1 its close cannot hit a
    // descriptor number that has been reused.
    gone.fd = -1;
    gone.name = "@";  // keep the file for the case below
  }
  const std::string regular = temp_path("file");
  close(open(regular.c_str(), O_CREAT | O_WRONLY, 0600));
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"no such path", temp_path("missing")},
      {"socket nobody listens on", stale},
      {"regular file", regular},
      {"abstract name nobody holds", "@velm-notify-test-nobody"},
      {"relative path", "run/notify"},
      {"other address kind", "vsock:2:999"},
      {"empty", ""},
      {"lone @", "@"},
      {"path too long for an address", "/" + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notify_open(c.value.c_str()), -1);
  }
  EXPECT_EQ(notify_open(nullptr), -1);
  notify_send(-1, "READY=1");  // no socket: nothing to do, and no crash
  // Both files have to outlast the loop, or their cases would only repeat the missing path.
  unlink(stale.c_str());
  unlink(regular.c_str());
}

TEST(NotifyStatus, SendsOnlyWhatChangedButReadinessAlways) {
  manager m(temp_path("status"));
  notify_status s;
  s.fd = notify_open(m.name.c_str());
  ASSERT_GE(s.fd, 0);
  EXPECT_TRUE(notify_status_update(s, "processed 0 frames", "READY=1\n"));
  EXPECT_EQ(m.next(), "READY=1\nSTATUS=processed 0 frames");
  EXPECT_FALSE(notify_status_update(s, "processed 0 frames"));
  // The return value alone would not show a stray datagram, so the queue is checked too.
  EXPECT_EQ(m.next(), "(none)");
  EXPECT_TRUE(notify_status_update(s, "processed 3 frames, 1 dropped by the kernel"));
  EXPECT_EQ(m.next(), "STATUS=processed 3 frames, 1 dropped by the kernel");
  EXPECT_FALSE(notify_status_update(s, "processed 3 frames, 1 dropped by the kernel"));
  EXPECT_EQ(m.next(), "(none)");
  // notify_status has no destructor, so whoever opened the descriptor closes it.
  close(s.fd);

  notify_status none;  // without a socket nothing is sent, whatever the text
  // The text differs from the empty last, so false can only come from the missing descriptor.
  EXPECT_FALSE(notify_status_update(none, "processed 1 frames", "READY=1\n"));
}

TEST(WatchdogInterval, HalfTheTimeoutWhenTheServiceManagerAsksThisProcess) {
  const pid_t self = 4242;
  // Half of 1 us would round down to 0, yet 1 is expected, so an interval is never zero here. A
  // pid that doesn't match turns the pings off without a complaint.
  const struct {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<uint64_t> interval;
    bool complaint;
  } cases[] = {
      {"no watchdog", nullptr, nullptr, std::nullopt, false},
      {"30 s, no pid", "30000000", nullptr, 15000000, false},
      {"30 s, our pid", "30000000", "4242", 15000000, false},
      {"another process's pings", "30000000", "4243", std::nullopt, false},
      {"pid that is no number", "30000000", "self", std::nullopt, false},
      {"1 us", "1", nullptr, 1, false},
      {"not a number", "abc", nullptr, std::nullopt, true},
      {"trailing text", "30s", nullptr, std::nullopt, true},
      {"negative", "-5", nullptr, std::nullopt, true},
      {"zero", "0", nullptr, std::nullopt, true},
      {"empty", "", nullptr, std::nullopt, true},
      {"beyond 64 bits", "99999999999999999999", nullptr, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string complaint;
    EXPECT_EQ(watchdog_interval(c.usec, c.pid, self, complaint), c.interval);
    EXPECT_EQ(!complaint.empty(), c.complaint) << complaint;
    // The complaint has to quote the value it rejects. The guard also keeps the null usec of the
    // first case out of find.
    if (c.complaint) {
      EXPECT_NE(complaint.find(c.usec), std::string::npos) << complaint;
    }
  }
}

}  // namespace
