// The receiver's file of lines: how it is opened, moved to a fresh file and
// written.
#include "line-output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace {

// Reads by path, apart from the descriptor under test. A file that cannot be opened gives an empty
// text, which fails a comparison with the lines expected.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The tests' folders.
struct output_dir : temp_dir {
  output_dir() : temp_dir("/tmp/velm-output-test-") {}
};

// The permission bits alone, the file type masked off. A path that stat cannot reach gives 0,
// which matches neither 0640 nor 0600.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LineOutput, CreatesWithMode0640WhateverTheUmaskAndKeepsAnExistingMode) {
  output_dir d;
  const std::string made = d.path + "/made.jsonl";
  const std::string kept = d.path + "/kept.jsonl";
  { std::ofstream(kept) << "before\n"; }
  chmod(kept.c_str(), 0600);
  // A umask of 077 would cut 0640 down to 0600, so made ends at 0640 only through the fchmod after
  // its creation. The umask belongs to the whole process; the checks before its restoring are
  // EXPECT, not ASSERT, so a failed one cannot leave it changed for later tests.
  const mode_t old = umask(077);
  line_output a, b;
  EXPECT_EQ(output_open(a, made), "");
  EXPECT_EQ(output_open(b, kept), "");
  umask(old);
  EXPECT_EQ(mode_of(made), 0640u);
  EXPECT_EQ(mode_of(kept), 0600u);
  // An existing file is appended to, never truncated.
  EXPECT_EQ(output_write(b, "after\n"), "");
  EXPECT_EQ(read_file(kept), "before\nafter\n");
  close(a.fd);
  close(b.fd);
}

TEST(LineOutput, ReopenMovesToAFreshFileAfterARename) {
  output_dir d;
  const std::string path = d.path + "/reports.jsonl";
  line_output o;
  ASSERT_EQ(output_open(o, path), "");
  EXPECT_EQ(output_write(o, "one\n"), "");
  // logrotate renames the file; what is written before the reopen still
  // goes to the renamed one.
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_EQ(output_write(o, "two\n"), "");
  EXPECT_EQ(output_reopen(o), "");
  EXPECT_EQ(output_write(o, "three\n"), "");
  // Both lines are here because an open descriptor follows the renamed file, not its name; the
  // reopen then creates the path anew.
  EXPECT_EQ(read_file(path + ".1"), "one\ntwo\n");
  EXPECT_EQ(read_file(path), "three\n");

  close(o.fd);
}

TEST(LineOutput, AFailedReopenKeepsWritingTheOldFile) {
  output_dir d;
  const std::string dir = d.path + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  line_output o;
  ASSERT_EQ(output_open(o, dir + "/reports.jsonl"), "");
  EXPECT_EQ(output_write(o, "one\n"), "");
  // The directory moved away: the path leads nowhere, even for root.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
  const int before = o.fd;
  EXPECT_EQ(output_reopen(o), "cannot reopen '" + dir +
                                  "/reports.jsonl': No such file or directory; the lines go on "
                                  "to the file opened before");
  // output_reopen opens the new file before it closes the old, so a success would have left
  // another number here.
  EXPECT_EQ(o.fd, before);
  EXPECT_EQ(output_write(o, "two\n"), "");
  EXPECT_EQ(read_file(dir + ".old/reports.jsonl"), "one\ntwo\n");
  close(o.fd);
}

TEST(LineOutput, RefusesWhatCannotBeOpenedWithOneLine) {
  output_dir d;
  const struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"missing directory", d.path + "/none/reports.jsonl", "No such file or directory"},
      {"a directory", d.path, "Is a directory"},
      {"empty name", "", "No such file or directory"},
  };
  // The directory passes through both opens: the exclusive one fails with EEXIST, the plain one
  // with EISDIR. The other two cases stop at the first open with ENOENT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line_output o;
    const std::string why = output_open(o, c.path);
    EXPECT_NE(why.find("cannot open '" + c.path + "' for the lines: "), std::string::npos) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos);
    // A refused open leaves the defaults, and an empty path is what makes output_reopen do
    // nothing.
    EXPECT_EQ(o.fd, 1);
    EXPECT_TRUE(o.path.empty());
  }
}

}  // namespace
