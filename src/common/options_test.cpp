#include "options.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
