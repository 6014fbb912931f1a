// What a picture of a logged run shows: stacked panels of series over one
// time axis, and the known values drawn across them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bqsim/plot_format.hpp"

namespace bqsim {

struct PlotSeries {
  std::string name;                // shown in the key
  std::span<const double> values;  // one per time; NaN and infinities leave a gap
  double scale = 1.0;              // drawn as scale × value
  bool rightAxis = false;          // against the panel's second y axis
  // An exact value beside an estimate: drawn dashed, in the colour of that
  // series of the panel (its index), which comes before it.
  int dashedLike = -1;
};

// A value known beforehand, drawn as a dashed horizontal line in the colour
// of the series it belongs to and against that series' axis.
struct PlotLevel {
  std::string name;
  double value = 0.0;
  std::size_t panel = 0;   // index into the figure's panels
  std::size_t series = 0;  // index into that panel's series
};

struct PlotPanel {
  std::string yLabel;
  std::string y2Label;  // for series on the right axis
  std::vector<PlotSeries> series;
};

// Titles, labels and names are one line each: control characters are
// refused, anything else is drawn as written.
struct Figure {
  std::filesystem::path output;  // for drawPlot(figure)
  PlotFormat format = PlotFormat::Png;
  std::string title;
  std::string xLabel = "time";
  std::span<const double> time;
  std::vector<PlotPanel> panels;  // top to bottom
  std::vector<PlotLevel> levels;  // drawn after the series of their panel
};

// Whether any series of the figure is drawn against a right axis.
inline bool anyRightAxis(const Figure& figure) {
  return std::any_of(figure.panels.begin(), figure.panels.end(), [](const PlotPanel& p) {
    return std::any_of(p.series.begin(), p.series.end(),
                       [](const PlotSeries& s) { return s.rightAxis; });
  });
}

}  // namespace bqsim
