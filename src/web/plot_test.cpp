/*
 * Runs svg_bar_plot and plot_axis_top on small specs and checks the SVG as text, with no renderer.
 * The proportion test reads the drawn bars back through bars_of and compares them with the values
 * put in, taking its scale from plot_axis_top, which the first test pins down by itself. The last
 * two tests look for exact pieces of markup, so a change of attribute order or spacing shows up
 * here.
 */
#include "plot.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(Plot, AxisTopIsRoundAndNoLessThanTheLargestValue) {
  struct Case {
    uint64_t max, top;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 5}, {5, 5}, {6, 10}, {11, 20}, {20, 20},
                        {21, 50}, {99, 100}, {101, 200}, {4999, 5000}, {1000000, 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(plot_axis_top(c.max), c.top);
  }
}

namespace {

struct bar_seen {
  std::string label;
  uint64_t value;
  double height;
};

// The bars as a browser would find them: label, value and drawn height.
std::vector<bar_seen> bars_of(const std::string& svg) {
  std::vector<bar_seen> out;
  // The groups are height, label and value. A rect with its attributes in another order matches
  // nothing, and the count check in the test then fails. A label ends at the first quote, which
  // holds as long as quotes in it are escaped.
  const std::regex bar(
      "<rect class=\"bar\" x=\"[0-9.]+\" y=\"[0-9.-]+\" width=\"[0-9.]+\" height=\"([0-9.]+)\" "
      "data-label=\"([^\"]*)\" data-value=\"([0-9]+)\">");
  for (std::sregex_iterator it(svg.begin(), svg.end(), bar), end; it != end; ++it)
    out.push_back({(*it)[2], std::stoull((*it)[3]), std::stod((*it)[1])});
  return out;
}

}  // namespace

TEST(Plot, BarsCarryTheirValuesAndHeightsInProportion) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
  };
  // With all values zero the axis top is 1, so the proportion below has no division by zero.
  const Case cases[] = {
      {"all zero", {0, 0, 0}},
      {"one bar", {7}},
      {"rising", {1, 2, 3, 4}},
      {"one tall among zeros", {0, 0, 1000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plot_spec p{"t", "x", "y", {}, 1};
    uint64_t max = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      p.bars.push_back({"d" + std::to_string(i), c.values[i], ""});
      max = std::max(max, c.values[i]);
    }
    const std::string svg = svg_bar_plot(p);
    const auto seen = bars_of(svg);
    ASSERT_EQ(seen.size(), c.values.size());
    // With the default height of 260 this is 180. For the values 1 to 4 the axis top is 5, so the
    // bars are 36, 72, 108 and 144 high.
    const double full = p.height - 28 - 52;  // the plot's height inside its margins
    const double top = static_cast<double>(plot_axis_top(max));
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].label, "d" + std::to_string(i));
      EXPECT_EQ(seen[i].value, c.values[i]);
      // Rounding a height to one decimal moves it by at most 0.05, which 0.06 lets through.
      EXPECT_NEAR(seen[i].height, full * static_cast<double>(c.values[i]) / top, 0.06);
    }
    // The y axis names its top.
    EXPECT_NE(svg.find(">" + std::to_string(plot_axis_top(max)) + "</text>"), std::string::npos);
  }
}

TEST(Plot, AShortTickStandsUnderTheBarInPlaceOfItsLabel) {
  plot_spec p{"t", "x", "y", {{"2026-12-16T03h", 4, "12-16 03h"}, {"2026-12-16T04h", 5, ""}}, 1};
  const std::string svg = svg_bar_plot(p);
  EXPECT_NE(svg.find("text-anchor=\"middle\">12-16 03h</text>"), std::string::npos);
  EXPECT_EQ(svg.find("text-anchor=\"middle\">2026-12-16T03h</text>"), std::string::npos);
  EXPECT_NE(svg.find("data-label=\"2026-12-16T03h\" data-value=\"4\""), std::string::npos);
  EXPECT_NE(svg.find("text-anchor=\"middle\">2026-12-16T04h</text>"), std::string::npos);
}

TEST(Plot, WritesEveryNthLabelAndEscapesAllText) {
  plot_spec p{"<b>title</b>", "days & nights", "\"count\"", {}, 3};
  // Each label has the shape of a tag, so one left unescaped anywhere is found by the search for
  // "<l" and a digit.
  for (int i = 0; i < 7; ++i) p.bars.push_back({"<l" + std::to_string(i) + ">", 1, ""});
  const std::string svg = svg_bar_plot(p);
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_FALSE(std::regex_search(svg, std::regex("<l[0-9]")));
  EXPECT_NE(svg.find("&lt;b&gt;title&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(svg.find("days &amp; nights"), std::string::npos);
  EXPECT_NE(svg.find("&quot;count&quot;"), std::string::npos);
  // Labels 0, 3 and 6 are written under the axis; every bar has its own in
  // its data-label and title.
  for (int i = 0; i < 7; ++i) {
    const std::string label = "&lt;l" + std::to_string(i) + "&gt;";
    const std::string under = "text-anchor=\"middle\">" + label + "</text>";
    SCOPED_TRACE(i);
    EXPECT_EQ(svg.find(under) != std::string::npos, i % 3 == 0);
    EXPECT_NE(svg.find("data-label=\"" + label + "\""), std::string::npos);
  }
}
