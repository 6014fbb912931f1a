// Data checks: a figure refused, in one line naming it, before gnuplot sees it.
#include "bqsim/plot_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

void checkPlotText(std::string_view what, std::string_view text) {
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass as below 0x20;
    // the cast keeps such text allowed.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) {
    throw Error(
        fmt::format("plot: {} {:?} holds a line break or another control character; "
                    "it must be one line of text",
                    what, text));
  }
}

bool anyFinite(std::span<const double> values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Checks the texts and structure of a figure but not its samples, so it also serves a stream whose
// rows are still to come. PlotStream calls it before it starts gnuplot.
void checkFigure(const Figure& figure, const fs::path& output) {
  checkPlotText("the title", figure.title);
  checkPlotText("the time axis label", figure.xLabel);
  if (figure.panels.empty()) throw Error(fmt::format("plot {}: no panels", output.string()));
  for (const PlotPanel& panel : figure.panels) {
    checkPlotText("the axis label", panel.yLabel);
    checkPlotText("the axis label", panel.y2Label);
    if (panel.series.empty()) {
      throw Error(
          fmt::format("plot {}: panel \"{}\" has no series", output.string(), panel.yLabel));
    }
    for (const PlotSeries& s : panel.series) checkPlotText("the series name", s.name);
  }
  for (const PlotLevel& level : figure.levels) {
    checkPlotText("the line name", level.name);
    // The order of the tests matters: the panel index must be known to be in range before it is
    // used to look up that panel's series.
    if (level.panel >= figure.panels.size() ||
        level.series >= figure.panels[level.panel].series.size() || !std::isfinite(level.value)) {
      throw Error(fmt::format("plot {}: line \"{}\" belongs to no series or is not finite",
                              output.string(), level.name));
    }
  }
}

// Applies to a figure that carries its own samples: each series needs one value for each time, or
// drawPlot() would read past its end.
void checkData(const Figure& figure, const fs::path& output) {
  for (const PlotPanel& panel : figure.panels) {
    for (const PlotSeries& s : panel.series) {
      if (s.values.size() != figure.time.size()) {
        throw Error(fmt::format("plot {}: series \"{}\" has {} values for {} times",
                                output.string(), s.name, s.values.size(), figure.time.size()));
      }
    }
  }
}

// Does not return; callers rely on the throw to stop before they use a time range.
void noFiniteTime(const fs::path& output) {
  throw Error(fmt::format("plot {}: there is no finite time to draw", output.string()));
}

// Non-finite times are skipped. With one distinct time the range would have no width, so it is
// widened by half a unit each way: 3 alone gives 2.5 to 3.5. With no finite time the result is
// infinity to minus infinity, which callers rule out beforehand with anyFinite().
TimeRange timeRange(std::span<const double> time) {
  double tMin = std::numeric_limits<double>::infinity();
  double tMax = -tMin;
  for (const double t : time) {
    if (std::isfinite(t)) {
      tMin = std::min(tMin, t);
      tMax = std::max(tMax, t);
    }
  }
  if (tMin == tMax) {
    tMin -= 0.5;
    tMax += 0.5;
  }
  return {tMin, tMax};
}

}  // namespace bqsim
