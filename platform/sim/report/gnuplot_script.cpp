// The gnuplot script and terminal of a figure.
#include "bqsim/gnuplot_script.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "bqsim/csv.hpp"

namespace bqsim {

namespace fs = std::filesystem;

std::string gnuplotString(std::string_view text) {
  // gnuplot reads a doubled quote at a string's start as an empty string:
  // a leading quote is joined on, double-quoted where nothing expands.
  if (text.starts_with('\'')) return "\"'\" . " + gnuplotString(text.substr(1));
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

namespace {

// How gnuplot reads the rows of series drawn by a PlotStream: pairs of
// doubles as this machine stores them, each series after the one before.
constexpr const char* kBinaryRows = "format='%float64%float64'";

// An axis with nothing finite on it would stop gnuplot ("all points
// undefined"); a fixed range lets the panel show as empty instead.
std::string axisRange(const char* axis, const Figure& figure, std::span<const char> finite,
                      std::size_t p, bool right) {
  const PlotPanel& panel = figure.panels[p];
  bool drawn = std::any_of(figure.levels.begin(), figure.levels.end(), [&](const PlotLevel& level) {
    return level.panel == p && panel.series[level.series].rightAxis == right;
  });
  for (std::size_t i = 0; i < panel.series.size(); ++i) {
    drawn = drawn || (panel.series[i].rightAxis == right && finite[i]);
  }
  return fmt::format("set {}range {}\n", axis, drawn ? "[*:*]" : "[-1:1]");
}

// Exact values: wider than the estimates they lie on, so that the dashes
// stay visible where the estimate has met them.
constexpr const char* kDashed = " dashtype (6,4) linewidth 2.5";

}  // namespace

std::string gnuplotTerminal(PlotFormat format, int width, int height) {
  switch (format) {
    case PlotFormat::Svg:
      return fmt::format("set terminal svg noenhanced size {},{} background '#ffffff'\n", width,
                         height);
    case PlotFormat::Pdf:
      // Inches: the page of a printed figure, its text at the size of the PNG's.
      return fmt::format("set terminal pdfcairo noenhanced size {:.3f}in,{:.3f}in\n", width / 150.0,
                         height / 150.0);
    case PlotFormat::Png:
      break;
  }
  return fmt::format(
      "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {{\n"
      "  set terminal pngcairo noenhanced size {0},{1}\n"
      "}} else {{\n"
      "  set terminal png noenhanced size {0},{1}\n"
      "}}\n",
      width, height);
}

// Every path written into the script is absolute, so none can start with
// the '<' or '|' by which gnuplot would hand it to a shell.
std::string figureScript(const Figure& figure, double tMin, double tMax,
                         std::span<const char> finite, std::span<const std::size_t> rows,
                         const fs::path& data, const fs::path& picture) {
  const bool anyRight = anyRightAxis(figure);
  const int height = plotHeight(figure.panels.size());

  std::string s = gnuplotTerminal(figure.format, kPlotWidth, height);
  s += fmt::format("set output {}\n", gnuplotString(picture.string()));
  // Fixed margins keep the time axes of all panels aligned. A PNG's are put
  // at the very terminal units its pixel columns were binned for (the right
  // one is a fraction of one unit fewer); a quarter unit keeps rounding off.
  if (figure.format == PlotFormat::Png) {
    s += fmt::format("set lmargin at screen {:.10f}\nset rmargin at screen {:.10f}\n",
                     (kAreaLeft + 0.25) / kTermWidth,
                     (areaRight(anyRight) + 0.25) / (kTermWidth - 1));
  } else {
    s += fmt::format("set lmargin 12\nset rmargin {}\n", anyRight ? 12 : 4);
  }
  s += fmt::format("set xrange [{}:{}]\n", tMin, tMax);
  // Keys below the panels hide no data; the offsets keep a signal at the
  // top or bottom of its range off the border.
  s += "set grid\nset key below horizontal\nset offsets 0, 0, graph 0.05, graph 0.05\n";
  s += fmt::format("set multiplot layout {},1 title {}\n", figure.panels.size(),
                   gnuplotString(figure.title));
  std::size_t block = 0;
  std::size_t skip = 0;  // bytes of the series before
  for (std::size_t p = 0; p < figure.panels.size(); ++p) {
    const PlotPanel& panel = figure.panels[p];
    const bool right = std::any_of(panel.series.begin(), panel.series.end(),
                                   [](const PlotSeries& x) { return x.rightAxis; });
    s += fmt::format("set ylabel {}\n", gnuplotString(panel.yLabel));
    if (right) {
      s += fmt::format("set y2label {}\nset ytics nomirror\nset y2tics\n",
                       gnuplotString(panel.y2Label));
    } else {
      s += "unset y2label\nset ytics mirror\nunset y2tics\n";
    }
    const auto ofPanel = finite.subspan(block, panel.series.size());
    s += axisRange("y", figure, ofPanel, p, false);
    s += axisRange("y2", figure, ofPanel, p, true);
    if (p + 1 == figure.panels.size()) {
      s += fmt::format("set xlabel {}\nset format x '% h'\n", gnuplotString(figure.xLabel));
    } else {
      s += "unset xlabel\nset format x ''\n";
    }
    s += "plot ";
    // The colour of each series: its own, or that of the one it is dashed like.
    std::vector<std::size_t> linetype(panel.series.size());
    std::size_t colours = 0;
    for (std::size_t i = 0; i < panel.series.size(); ++i) {
      const PlotSeries& x = panel.series[i];
      const auto like = static_cast<std::size_t>(x.dashedLike);
      const bool dashed = x.dashedLike >= 0 && like < i;
      linetype[i] = dashed ? linetype[like] : ++colours;
      s += fmt::format(
          "{}{} binary skip={} record={} {} using 1:2 with steps axes {} linetype {}{} title {}",
          i == 0 ? "" : ", ", gnuplotString(data.string()), skip, rows[block], kBinaryRows,
          x.rightAxis ? "x1y2" : "x1y1", linetype[i], dashed ? kDashed : "", gnuplotString(x.name));
      skip += rows[block++] * 2 * sizeof(double);
    }
    // A constant is drawn across the whole time axis; written to round-trip.
    for (const PlotLevel& level : figure.levels) {
      if (level.panel != p) continue;
      s += fmt::format(", {} axes {} with lines linetype {}{} title {}", formatNumber(level.value),
                       panel.series[level.series].rightAxis ? "x1y2" : "x1y1",
                       linetype[level.series], kDashed, gnuplotString(level.name));
    }
    s += '\n';
  }
  s += "unset multiplot\nunset output\n";
  return s;
}

}  // namespace bqsim
