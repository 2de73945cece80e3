// Bar plots drawn on the server as SVG, to be put inline in a page: no
// script, nothing loaded from elsewhere, readable as text by a test (each
// bar carries its label and value) and by a screen reader (a <title> each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct plot_bar {
  std::string label;   // the bar's name, in its title and data-label
  uint64_t value = 0;
  std::string tick;    // under the bar (every label_every-th); empty: the label
};

struct plot_spec {
  std::string title;    // above the plot, and the SVG's accessible name
  std::string x_label;  // under the axis
  std::string y_label;  // beside the axis
  std::vector<plot_bar> bars;
  size_t label_every = 1;  // 0 is taken as 1
  int width = 720, height = 260;
};

// The largest value the y axis shows: the smallest of 1, 2, 5 times a power
// of ten that is no less than max (and 1 for 0), so that its ticks are round.
uint64_t plot_axis_top(uint64_t max);

// The plot as an <svg> element: axes, the y axis's ticks at quarters of its
// top with their numbers, the bars (class "bar", data-label, data-value,
// height in proportion to the value; a zero value is a bar of height 0),
// the labels; every text escaped.
std::string svg_bar_plot(const plot_spec& p);
