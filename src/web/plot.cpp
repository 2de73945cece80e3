/*
 * Draws a bar chart as one SVG string, built from front to back: title, grid lines with their
 * numbers, axes, axis labels, then the bars. The tallest value is rounded up to the top of the
 * axis, and that top scales both the ticks and the bars. SVG's y grows downwards, so heights are
 * subtracted from the baseline y0. Caller's text goes through append_html before it joins the
 * markup.
 */
#include "plot.h"

#include <algorithm>
#include <cstdio>

#include "html.h"

namespace {

// The plot's margins in SVG units: room for the y axis's numbers and label
// on the left, the title above and the x labels and axis label below.
constexpr int margin_left = 64, margin_right = 12, margin_top = 28, margin_bottom = 52;

// Coordinates carry one decimal: 72.14 becomes "72.1".
std::string number(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", v);
  return s;
}

}  // namespace

// Finds the smallest 1, 2 or 5 times a power of ten that is not below max: 37 passes 1, 2, 5, 10
// and 20 and gives 50. The result is at least 1, also for max 0, and svg_bar_plot relies on that
// when it divides by it.
uint64_t plot_axis_top(uint64_t max) {
  if (max <= 1) return 1;
  uint64_t power = 1;
  while (true) {
    for (const uint64_t step : {1u, 2u, 5u})
      if (step * power >= max) return step * power;
    // Checked before the multiplication, so that five times the next power still fits in 64 bits.
    // A max above 5 * 10^18 comes back unchanged.
    if (power > UINT64_MAX / 100) return max;  // no rounder top fits
    power *= 10;
  }
}

std::string svg_bar_plot(const plot_spec& p) {
  // A width or height smaller than the margins would make the plot area negative; 10 units is the
  // least it gets.
  const int plot_w = std::max(p.width - margin_left - margin_right, 10);
  const int plot_h = std::max(p.height - margin_top - margin_bottom, 10);
  const int x0 = margin_left, y0 = margin_top + plot_h;  // the origin
  uint64_t max = 0;
  for (const auto& b : p.bars) max = std::max(max, b.value);
  const uint64_t top = plot_axis_top(max);
  // Zero counts as 1, as i % every below would otherwise divide by zero.
  const size_t every = p.label_every == 0 ? 1 : p.label_every;

  std::string s;
  s += "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
       std::to_string(p.width) + "\" height=\"" + std::to_string(p.height) + "\" viewBox=\"0 0 " +
       std::to_string(p.width) + " " + std::to_string(p.height) + "\" aria-label=\"";
  // The title lands in a quoted attribute here and in element text below; append_html escapes
  // quotes too, so it serves both.
  append_html(s, p.title);
  s += "\">\n<title>";
  append_html(s, p.title);
  s += "</title>\n<text class=\"plot-title\" x=\"" + std::to_string(x0) + "\" y=\"18\">";
  append_html(s, p.title);
  s += "</text>\n";

  // The y axis: ticks at 0, 1/4, 1/2, 3/4 and the top, with their numbers
  // (whole numbers only: a tick between two whole numbers is left out).
  for (int q = 0; q <= 4; ++q) {
    // With top 10 the ticks are 0, 5 and 10, as the quarters 2.5 and 7.5 are skipped; with top 5
    // only 0 and 5 remain.
    if (top * static_cast<uint64_t>(q) % 4 != 0) continue;
    const uint64_t v = top * static_cast<uint64_t>(q) / 4;
    const double y = y0 - static_cast<double>(plot_h) * q / 4.0;
    s += "<line class=\"grid\" x1=\"" + std::to_string(x0) + "\" x2=\"" +
         std::to_string(x0 + plot_w) + "\" y1=\"" + number(y) + "\" y2=\"" + number(y) + "\"/>";
    s += "<text class=\"tick\" x=\"" + std::to_string(x0 - 6) + "\" y=\"" + number(y + 4) +
         "\" text-anchor=\"end\">" + std::to_string(v) + "</text>\n";
  }
  s += "<line class=\"axis\" x1=\"" + std::to_string(x0) + "\" y1=\"" + std::to_string(margin_top) +
       "\" x2=\"" + std::to_string(x0) + "\" y2=\"" + std::to_string(y0) + "\"/>";
  s += "<line class=\"axis\" x1=\"" + std::to_string(x0) + "\" y1=\"" + std::to_string(y0) +
       "\" x2=\"" + std::to_string(x0 + plot_w) + "\" y2=\"" + std::to_string(y0) + "\"/>\n";
  s += "<text class=\"axis-label\" transform=\"translate(14 " +
       std::to_string(margin_top + plot_h / 2) + ") rotate(-90)\" text-anchor=\"middle\">";
  append_html(s, p.y_label);
  s += "</text>\n<text class=\"axis-label\" x=\"" + std::to_string(x0 + plot_w / 2) + "\" y=\"" +
       std::to_string(p.height - 6) + "\" text-anchor=\"middle\">";
  append_html(s, p.x_label);
  s += "</text>\n";

  // The bars, each a slot of the axis's width with a gap of a fifth.
  const size_t n = p.bars.size();
  // Without bars the slot is 0 instead of a division by zero, the loop does not run, and the plot
  // shows just its axes.
  const double slot = n == 0 ? 0 : static_cast<double>(plot_w) / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    const plot_bar& b = p.bars[i];
    // The product is formed in double, so a large value cannot overflow it. A value of 25 under a
    // top of 50 fills half of plot_h.
    const double h = static_cast<double>(plot_h) * static_cast<double>(b.value) /
                     static_cast<double>(top);
    // A tenth of the slot stays free on either side. Four bars on a 324-unit axis get slots of 81,
    // so the first starts at 64 + 8.1 = 72.1 and is 64.8 wide.
    const double x = x0 + slot * static_cast<double>(i) + slot * 0.1;
    s += "<rect class=\"bar\" x=\"" + number(x) + "\" y=\"" + number(y0 - h) + "\" width=\"" +
         number(slot * 0.8) + "\" height=\"" + number(h) + "\" data-label=\"";
    append_html(s, b.label);
    s += "\" data-value=\"" + std::to_string(b.value) + "\"><title>";
    append_html(s, b.label);
    s += ": " + std::to_string(b.value) + "</title></rect>\n";
    // Labels go under bars 0, every, 2 * every and so on, centred on the slot. The bars between
    // them still carry their label in data-label and title.
    if (i % every == 0) {
      s += "<text class=\"tick\" x=\"" + number(x0 + slot * (static_cast<double>(i) + 0.5)) +
           "\" y=\"" + std::to_string(y0 + 16) + "\" text-anchor=\"middle\">";
      append_html(s, b.tick.empty() ? b.label : b.tick);
      s += "</text>\n";
    }
  }
  s += "</svg>\n";
  return s;
}
