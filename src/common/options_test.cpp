#include "options.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_dir.h"

TEST(ParsePositive, RefusesZeroSignsJunkAndWrapAround) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"1", 1},          {"60", 60},     {"2147483647", 2147483647},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
      {"2147483648", std::nullopt}, {"4294967297", std::nullopt}, {"5s", std::nullopt},
      {" 5", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_positive(c.text), c.want);
  }
}

// -p and -P as both programs' getopt loops take them: what is kept, what
// -p's argument becomes, and when the loop must stop.
TEST(TakePassword, CopiesAndHidesMinusPReadsMinusPFilesFirstLineRefusesAnEmptyOne) {
  temp_dir dir("/tmp/velm-options-test-");
  struct Case {
    const char* name;
    int option;
    const char* arg;   // -p's text, or what -P's file holds (nullptr: no file)
    bool taken;
    std::optional<std::string> password;
    std::string refusal_start;
  };
  const Case cases[] = {
      {"-p is copied", 'p', "s3cret", true, "s3cret", ""},
      {"-p may be empty", 'p', "", true, "", ""},
      {"-P takes the first line", 'P', "first\nsecond\n", true, "first", ""},
      {"-P takes a line ended by CR LF", 'P', "crlf\r\n", true, "crlf", ""},
      {"-P takes a last line with no end", 'P', "unended", true, "unended", ""},
      {"-P refuses an empty file", 'P', "", false, std::nullopt,
       "cannot read a password from '"},
      {"-P refuses a missing file", 'P', nullptr, false, std::nullopt,
       "cannot read a password from '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string arg = c.arg ? c.arg : "";
    const std::string path = dir.path + "/password";
    if (c.option == 'P') {
      arg = path;
      if (c.arg) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.arg, f);
        std::fclose(f);
      }
    }
    const std::string given = arg;
    std::optional<std::string> password = "earlier";
    std::string refusal;
    EXPECT_EQ(take_password(c.option, arg.data(), password, refusal), c.taken);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(refusal.substr(0, c.refusal_start.size()), c.refusal_start);
    EXPECT_EQ(refusal.empty(), c.taken);
    // -p's text does not stay in argv, where the process list shows it;
    // -P's path does, as it is no secret.
    EXPECT_EQ(arg, c.option == 'p' ? std::string(given.size(), 'x') : given);
    std::remove(path.c_str());
  }
}
