/*
 * Runs check_query over a small table of rules that has each kind of parameter, and compares the
 * refusal line and the values kept. Refusals are matched word for word, so a change of wording in
 * check_query has to be made here too. The last test reads kept values back through query_values,
 * with fallbacks for names that were not given.
 */
#include "query.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view dirs[] = {"asc", "desc"};
// The fields stand in the order name, kind, max_length, min, max, choices, empty_is_value. The 0
// as max_length of limit and dir has no effect, since check_query bounds the kinds other than text
// at 64 bytes.
constexpr param_rule rules[] = {
    {"q", param_kind::text, 8},
    {"limit", param_kind::number, 0, 1, 500},
    {"dir", param_kind::choice, 0, 0, 0, dirs},
    {"from", param_kind::time},
    {"key", param_kind::text, 8, 0, 0, {}, true},
};

using params = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(CheckQuery, TakesWhatTheRulesAllowAndSaysWhyNot) {
  struct Case {
    const char* name;
    params given;
    std::string refusal;
    params kept;
  };
  // The bad limits fail for different reasons: "-5" parses but lies under min, the huge one
  // overflows int64_t, "+5" is not taken by from_chars, and "5x" leaves a tail unread. In
  // "2026-12-15' OR 1=1" the date passes, and then the character after it is not a T.
  const Case cases[] = {
      {"nothing", {}, "", {}},
      {"all four", {{"q", "abc"}, {"limit", "500"}, {"dir", "desc"}, {"from", "2026-12-15"}}, "",
       {{"q", "abc"}, {"limit", "500"}, {"dir", "desc"}, {"from", "2026-12-15"}}},
      {"a blank field is left out", {{"q", ""}, {"dir", ""}, {"from", ""}}, "", {}},
      {"an empty key is a key", {{"key", ""}}, "", {{"key", ""}}},
      {"text at its bound", {{"q", "12345678"}}, "", {{"q", "12345678"}}},
      {"text past its bound", {{"q", "123456789"}}, "query parameter 'q' is longer than 8 bytes", {}},
      {"a control byte", {{"q", "a\x01"}}, "query parameter 'q' holds a control byte", {}},
      {"an unknown name", {{"page", "2"}}, "unknown query parameter 'page'", {}},
      {"an unknown name too long to repeat", {{std::string(40, 'x'), "2"}}, "unknown query parameter", {}},
      {"a name twice", {{"q", "a"}, {"q", "b"}}, "query parameter 'q' given twice", {}},
      {"limit zero", {{"limit", "0"}}, "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"limit negative", {{"limit", "-5"}}, "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"limit huge", {{"limit", "99999999999999999999999"}},
       "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"limit with a sign", {{"limit", "+5"}}, "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"limit with a tail", {{"limit", "5x"}}, "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"limit empty", {{"limit", ""}}, "query parameter 'limit' must be a whole number from 1 to 500", {}},
      {"a word not among the choices", {{"dir", "up"}}, "query parameter 'dir' must be one of asc, desc", {}},
      {"a time to the millisecond, Z dropped", {{"from", "2026-12-15T13:11:27.042Z"}}, "",
       {{"from", "2026-12-15T13:11:27.042"}}},
      {"a time to the hour", {{"from", "2026-12-15T13"}}, "", {{"from", "2026-12-15T13"}}},
      {"a time to the minute with Z", {{"from", "2026-12-15T13:11Z"}}, "", {{"from", "2026-12-15T13:11"}}},
      {"month 13", {{"from", "2026-13-01"}}, "query parameter 'from' must be a UTC time as 2026-12-15 or 2026-12-15T13:11:27Z", {}},
      {"hour 24", {{"from", "2026-12-15T24"}}, "query parameter 'from' must be a UTC time as 2026-12-15 or 2026-12-15T13:11:27Z", {}},
      {"an offset is no UTC", {{"from", "2026-12-15T13:11:27+01:00"}}, "query parameter 'from' must be a UTC time as 2026-12-15 or 2026-12-15T13:11:27Z", {}},
      {"SQL in a time", {{"from", "2026-12-15' OR 1=1"}}, "query parameter 'from' must be a UTC time as 2026-12-15 or 2026-12-15T13:11:27Z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query_values q;
    EXPECT_EQ(check_query(rules, c.given, q), c.refusal);
    // A refused query may leave the parameters before the bad one in q, so the values are compared
    // for accepted queries alone.
    if (c.refusal.empty()) {
      EXPECT_EQ(q.values, c.kept);
    }
  }
}

TEST(CheckQuery, RefusesMoreParametersThanAnyPageTakes) {
  params many;
  // The loop runs up to max_params inclusive and so gives 17. Using one name throughout also shows
  // that the count is checked before duplicates, or the refusal would be "given twice".
  for (size_t i = 0; i <= max_params; ++i) many.emplace_back("q", "x");
  query_values q;
  EXPECT_EQ(check_query(rules, many, q), "too many query parameters (at most 16)");
}

TEST(CheckQuery, ValuesReadBackWithFallbacks) {
  query_values q;
  const params given = {{"limit", "25"}, {"q", "ab"}};
  ASSERT_EQ(check_query(rules, given, q), "");
  EXPECT_EQ(q.number("limit", 100), 25);
  EXPECT_EQ(q.number("other", 100), 100);
  EXPECT_EQ(q.text("q"), "ab");
  EXPECT_EQ(q.text("dir", "asc"), "asc");
  EXPECT_FALSE(q.get("from").has_value());
}
