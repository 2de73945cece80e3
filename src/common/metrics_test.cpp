// The metrics file: its text, and how it is put in place.
#include "metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names in dir, leaving out those that begin with a dot, which takes care of "." and "..". A
// directory that cannot be opened gives an empty set.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The tests' folders.
struct metrics_dir : temp_dir {
  metrics_dir() : temp_dir("/tmp/velm-metrics-test-") {}
};

TEST(MetricsText, EveryCounterWithHelpTypeAndTheInterfaceLabel) {
  // The values follow the order of the struct's fields, where the refused count (44) comes after
  // the start time, while the text prints it before. The fraction .25 is exact in binary and shows
  // that three decimals are printed: .250.
  const metrics_counts c{12345, 7, 12000, 345, 1797400000.25, 44};
  EXPECT_EQ(metrics_text(c, "eth0"),
            "# HELP velm_agent_frames_processed_total DHCP frames the agent handled.\n"
            "# TYPE velm_agent_frames_processed_total counter\n"
            "velm_agent_frames_processed_total{interface=\"eth0\"} 12345\n"
            "# HELP velm_agent_frames_dropped_total Frames dropped by the kernel or the interface "
            "before the agent saw them.\n"
            "# TYPE velm_agent_frames_dropped_total counter\n"
            "velm_agent_frames_dropped_total{interface=\"eth0\"} 7\n"
            "# HELP velm_agent_reports_sent_total Report datagrams the system took for sending.\n"
            "# TYPE velm_agent_reports_sent_total counter\n"
            "velm_agent_reports_sent_total{interface=\"eth0\"} 12000\n"
            "# HELP velm_agent_reports_unsent_total Report datagrams the system refused; they are "
            "not sent again.\n"
            "# TYPE velm_agent_reports_unsent_total counter\n"
            "velm_agent_reports_unsent_total{interface=\"eth0\"} 345\n"
            "# HELP velm_agent_reports_refused_total Report datagrams an ICMP error came back for "
            "(port, host or network unreachable, administratively prohibited and the like).\n"
            "# TYPE velm_agent_reports_refused_total counter\n"
            "velm_agent_reports_refused_total{interface=\"eth0\"} 44\n"
            "# HELP velm_agent_start_time_seconds When the agent started, in seconds since the "
            "epoch.\n"
            "# TYPE velm_agent_start_time_seconds gauge\n"
            "velm_agent_start_time_seconds{interface=\"eth0\"} 1797400000.250\n");
}

TEST(MetricsText, LabelValuesAreEscapedAndCountersKeepAllDigits) {
  // UINT64_MAX has 20 digits, more than a double could carry exactly. The refused count is left to
  // its default of 0.
  const metrics_counts c{UINT64_MAX, 0, 0, 0, 0};
  const std::string text = metrics_text(c, "we\"ird\\if\n");
  EXPECT_NE(text.find("velm_agent_frames_processed_total{interface=\"we\\\"ird\\\\if\\n\"} "
                      "18446744073709551615\n"),
            std::string::npos)
      << text;
  // Every sample line has exactly the one label.
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches only at the start of the line, so the # HELP and # TYPE lines
    // are skipped. A line feed left unescaped in the label would split a sample in two, and the
    // check below would miss the rest of the label.
    if (line.rfind("velm_agent_", 0) != 0) continue;
    ++samples;
    EXPECT_NE(line.find("{interface=\"we\\\"ird\\\\if\\n\"} "), std::string::npos) << line;
  }
  // Five counters and the start time gauge.
  EXPECT_EQ(samples, 6);
}

TEST(MetricsWrite, RenamesAFileEveryoneCanReadOverTheName) {
  metrics_dir d;
  metrics_file m;
  ASSERT_EQ(metrics_open(m, (d.path + "/velm.prom").c_str(), "lo"), "");
  // Under this umask, open alone would create the file with mode 0600, so the 0644 expected below
  // depends on the fchmod. The umask belongs to the whole process and is put back after the
  // writes; the checks in between are EXPECTs, which do not leave the test early.
  const mode_t old = umask(077);  // the unit's umask
  const metrics_counts first{1, 0, 1, 0, 100};
  const metrics_counts second{5, 2, 4, 1, 100};
  EXPECT_EQ(metrics_write(m, first), "");
  EXPECT_EQ(read_file(d.path + "/velm.prom"), metrics_text(first, "lo"));
  // The second write finds the name already taken and has to replace the file, not add to it.
  EXPECT_EQ(metrics_write(m, second), "");
  umask(old);
  EXPECT_EQ(read_file(d.path + "/velm.prom"), metrics_text(second, "lo"));
  struct stat st{};
  ASSERT_EQ(stat((d.path + "/velm.prom").c_str(), &st), 0);
  // The mask 07777 takes in the permission bits with setuid, setgid and sticky, and leaves out the
  // file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(entries(d.path), std::set<std::string>{"velm.prom"});
  // metrics_file has no destructor that closes the descriptor, so each test that opens one closes
  // it.
  close(m.dirfd);
}

TEST(MetricsWrite, AVanishedDirectoryIsReportedAndLeavesNothing) {
  metrics_file m;
  {
    // The folder lasts only as long as this block, while m outlives it and still holds the
    // descriptor of the directory that is gone.
    metrics_dir d;
    ASSERT_EQ(metrics_open(m, (d.path + "/velm.prom").c_str(), "lo"), "");
  }
  const std::string why = metrics_write(m, metrics_counts{1, 0, 1, 0, 1});
  // Creating the temporary file is the step that fails, so the text says "write" and not "rename".
  // The directory's path comes from the copy kept in m, as the descriptor alone could not name it.
  EXPECT_NE(why.find("cannot write 'velm.prom.tmp' in '/tmp/velm-metrics-test-"), std::string::npos)
      << why;
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  close(m.dirfd);
}

TEST(MetricsOpen, SplitsThePathAndRefusesWhatNamesNoFile) {
  metrics_dir d;
  // The trailing slash and the two dot cases are refused by their last component, before anything
  // is opened. The last two cases get as far as opening the directory and fail there: one does not
  // exist, the other is a regular file, which O_DIRECTORY rejects.
  const struct {
    const char* name;
    std::string path;
    std::string dir;   // empty: refused
    std::string file;
  } cases[] = {
      {"file in a directory", d.path + "/a.prom", d.path, "a.prom"},
      {"relative name", "a.prom", ".", "a.prom"},
      {"trailing slash", d.path + "/", "", ""},
      {"dot", d.path + "/.", "", ""},
      {"dot dot", d.path + "/..", "", ""},
      {"missing directory", d.path + "/none/a.prom", "", ""},
      {"a file for a directory", "/etc/passwd/a.prom", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh metrics_file for each case, so that the dirfd check below sees the initial -1 and
    // nothing from the case before.
    metrics_file m;
    const std::string why = metrics_open(m, c.path.c_str(), "eth0");
    if (c.dir.empty()) {
      EXPECT_NE(why, "");
      EXPECT_EQ(m.dirfd, -1);
      // The reason has to fit on one line, as the header promises.
      EXPECT_EQ(why.find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(m.dir, c.dir);
    EXPECT_EQ(m.name, c.file);
    EXPECT_EQ(m.temporary, c.file + ".tmp");
    EXPECT_EQ(m.label, "eth0");
    close(m.dirfd);
  }
}

}  // namespace
