/*
 * Draws the runs of a sweep through gnuplot, as points placed by one or two axes and coloured by
 * the error of the critical gain. sweepPlotAxes picks the axes, scaleOf maps the value texts of an
 * axis to coordinates and kindOf sorts each run into one of the marks. drawSweepPlot joins these
 * into a data text with one block per kind that occurs and a script that plots each block by its
 * index. checkSweepPlot makes the checks that need no runs, so it can come before the sweep.
 */
#include "bqsim/sweep_plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "bqsim/error.hpp"
#include "bqsim/plot.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1000;
constexpr int kHeight = 760;
// More distinct numbers than this are drawn at their values, fewer as cells.
constexpr std::size_t kMostCells = 12;
// What an error of exactly 0 is drawn as on a log scale.
constexpr double kFloor = 1e-16;

// from_chars stops at the first character it cannot use, so the end must be that of the whole
// text: 1e3 is a number, but 5 mm, an empty text and inf are not.
std::optional<double> number(std::string_view text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// An axis called a.x+b.y answers to its whole name, to a.x and to b.y, but not to a part such as
// a.
bool names(const std::string& axis, const std::string& name) {
  if (axis == name) return true;
  std::string_view rest = axis;
  for (;;) {
    const std::size_t plus = rest.find('+');
    if (rest.substr(0, plus) == name) return true;
    if (plus == std::string_view::npos) return false;
    rest.remove_prefix(plus + 1);
  }
}

// Turns names into axis indices in the order given, the x axis first. An empty list gives an empty
// result, and a name that two axes share finds the first.
std::vector<std::size_t> chosenAxes(const std::vector<std::string>& axisNames,
                                    const std::vector<std::string>& chosen) {
  if (chosen.size() > 2) {
    throw Error(fmt::format("--plot-axes {}: name one or two axes, the x axis first",
                            fmt::join(chosen, ",")));
  }
  std::vector<std::size_t> axes;
  for (const std::string& name : chosen) {
    const auto it = std::find_if(axisNames.begin(), axisNames.end(),
                                 [&](const std::string& a) { return names(a, name); });
    if (it == axisNames.end()) {
      throw Error(fmt::format("--plot-axes {}: the sweep has no axis of that name: give one of {}",
                              name,
                              axisNames.empty() ? std::string("(none: the sweep has no axes)")
                                                : fmt::format("{}", fmt::join(axisNames, ", "))));
    }
    const auto index = static_cast<std::size_t>(it - axisNames.begin());
    // Two settings of the same axis find the same index: with a.x+b.y, asking for a.x and b.y is
    // refused here.
    if (std::find(axes.begin(), axes.end(), index) != axes.end()) {
      throw Error(fmt::format("--plot-axes {}: name two different axes", fmt::join(chosen, ",")));
    }
    axes.push_back(index);
  }
  return axes;
}

// Where one axis puts its values: in cells, one per distinct value (numbers
// in order, anything else as it first comes), or at the numbers themselves.
struct Scale {
  std::string label;
  bool cells = true;
  bool log = false;
  std::vector<std::string> distinct;    // of cells, in their order
  // The key is the text, so 1 and 1.0 are two entries: two cells side by side, or the same
  // coordinate when drawn at the numbers.
  std::map<std::string, double> place;  // value -> coordinate
};

// A text of 30 bytes keeps its first 21 and ends in three dots, 24 in all. Only labels are cut;
// places go by the full text, so two values that shorten alike keep their own cells.
std::string shortened(const std::string& text) {
  constexpr std::size_t kLongest = 24;
  return text.size() <= kLongest ? text : text.substr(0, kLongest - 3) + "...";
}

// An axis of several settings by its first, which the rest follow.
std::string axisLabel(const std::string& name) {
  const auto more = std::count(name.begin(), name.end(), '+');
  if (more == 0) return name;
  return fmt::format("{} (and {} more setting{} with it)", name.substr(0, name.find('+')), more,
                     more == 1 ? "" : "s");
}

// Twelve distinct numbers still get cells and thirteen are drawn at their values; a single text
// that is no number gives cells however many there are.
Scale scaleOf(const std::string& name, const std::vector<std::string>& values) {
  Scale scale;
  scale.label = axisLabel(name);
  std::vector<std::string> distinct;
  for (const std::string& v : values) {
    if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
  }
  const bool numeric = std::all_of(distinct.begin(), distinct.end(),
                                   [](const std::string& v) { return number(v).has_value(); });
  if (numeric && distinct.size() > kMostCells) {
    scale.cells = false;
    double low = INFINITY, high = -INFINITY;
    for (const std::string& v : distinct) {
      const double x = *number(v);
      scale.place[v] = x;
      low = std::min(low, x);
      high = std::max(high, x);
    }
    // Logarithmic when the values are above 0 and span a factor of ten: 1 to 10 is, 1 to 9 is not.
    scale.log = low > 0.0 && high >= 10.0 * low;
    return scale;
  }
  if (numeric) {
    std::stable_sort(
        distinct.begin(), distinct.end(),
        [](const std::string& a, const std::string& b) { return *number(a) < *number(b); });
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    scale.place[distinct[i]] = static_cast<double>(i);
  }
  scale.distinct = std::move(distinct);
  return scale;
}

std::string axisSettings(const char* axis, const Scale& scale) {
  std::string s = fmt::format("set {}label {}\n", axis, gnuplotString(scale.label));
  if (!scale.cells) {
    s += scale.log ? fmt::format("set logscale {}\n", axis)
                   : fmt::format("unset logscale {}\n", axis);
    // The values' own range, not the next round tics (a decade, on a log scale).
    s += fmt::format("set autoscale {}fix\n", axis);
    return s;
  }
  const std::size_t n = scale.distinct.size();
  // Cell i is centred on i and reaches half a unit each way, so three cells give the range -0.5 to
  // 2.5.
  s += fmt::format("set {}range [-0.5:{}.5]\nset {}tics scale 0 (", axis, n - 1, axis);
  for (std::size_t i = 0; i < n; ++i) {
    s += fmt::format("{}{} {}", i == 0 ? "" : ", ", gnuplotString(shortened(scale.distinct[i])), i);
  }
  s += ")\n";
  // Lines between the cells.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // The loop stops one short, so three cells get lines at 0.5 and 1.5 and none at the outer
    // edge.
    const std::string at = fmt::format("{}.5", i);
    // gnuplot carries a coordinate system over to the next coordinate, so a y line must say first
    // after graph 0.
    s += std::string(axis) == "x"
             ? fmt::format(
                   "set arrow from {0}, graph 0 to {0}, graph 1 nohead back lc rgb '#c0c0c0'\n", at)
             : fmt::format(
                   "set arrow from graph 0, first {0} to graph 1, first {0} nohead back lc rgb "
                   "'#c0c0c0'\n",
                   at);
  }
  return s;
}

// How each kind of run is drawn, in the legend's order.
struct Mark {
  const char* title;
  const char* style;  // after `with points`
  bool coloured;      // by the error, on the colour scale
};

// The values index kMarks, blocks and counts, so their order must be that of kMarks, and kKinds
// stays last because it is their number.
enum Kind { kConverged, kNotConverged, kNoExact, kNonFinite, kFailed, kCrashed, kTimedOut, kKinds };

constexpr Mark kMarks[kKinds] = {
    {"converged: within 1 % at the end", "pt 7", true},
    {"not converged: outside 1 % at the end", "pt 5", true},
    {"no exact critical gain to compare", "pt 6 lw 2 lc rgb '#808080'", false},
    {"a signal went non-finite", "pt 12 lw 2 lc rgb '#e66101'", false},
    {"failed", "pt 2 lw 2 lc rgb '#000000'", false},
    {"crashed", "pt 3 lw 2 lc rgb '#7b3294'", false},
    {"timed out", "pt 8 lw 2 lc rgb '#0571b0'", false},
};

// A coloured kind is given only to a run that has a gainError, which is why drawSweepPlot reads it
// there without a test. An infinite or NaN error counts as not converged even if within is set,
// and a status not named here counts as failed.
Kind kindOf(const SweepPoint& p) {
  if (p.status == "ok") {
    if (!p.gainError) return kNoExact;
    return p.within && std::isfinite(*p.gainError) ? kConverged : kNotConverged;
  }
  if (p.status == "non-finite") return kNonFinite;
  if (p.status == "crashed") return kCrashed;
  if (p.status == "timed out") return kTimedOut;
  return kFailed;
}

}  // namespace

// Takes the chosen axes, or else the first two whose values differ between the points: if the
// first of three axes stays fixed, the second and third are drawn. When none differs the first
// axis is used, and a sweep without axes gives an empty list.
std::vector<std::size_t> sweepPlotAxes(const std::vector<std::string>& axisNames,
                                       const std::vector<SweepPoint>& points,
                                       const std::vector<std::string>& chosen) {
  if (!chosen.empty()) return chosenAxes(axisNames, chosen);
  std::vector<std::size_t> axes;
  for (std::size_t a = 0; a < axisNames.size() && axes.size() < 2; ++a) {
    const bool varies = std::any_of(points.begin(), points.end(), [&](const SweepPoint& p) {
      return p.values.at(a) != points.front().values.at(a);
    });
    if (varies) axes.push_back(a);
  }
  if (axes.empty() && !axisNames.empty()) axes.push_back(0);
  return axes;
}

void checkSweepPlot(const fs::path& plot, const std::vector<std::string>& axisNames,
                    const std::vector<std::string>& chosen) {
  plotFormat(plot);
  chosenAxes(axisNames, chosen);
  requireGnuplot(plot);
}

void drawSweepPlot(const std::vector<std::string>& axisNames, const std::vector<SweepPoint>& points,
                   const std::vector<std::string>& chosen, const std::string& title,
                   OutputFile& out) {
  checkPlotText("the title", title);
  const PlotFormat format = plotFormat(out.target());
  const std::vector<std::size_t> axes = sweepPlotAxes(axisNames, points, chosen);

  // Without axes, the runs themselves are the one axis.
  const auto valuesOf = [&](std::size_t axis) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < points.size(); ++i) {
      values.push_back(axes.empty() ? std::to_string(i) : points[i].values[axes[axis]]);
    }
    return values;
  };
  const std::vector<std::string> xValues = valuesOf(0);
  const Scale x = scaleOf(axes.empty() ? "run" : axisNames[axes[0]], xValues);
  const bool twoAxes = axes.size() == 2;
  const std::vector<std::string> yValues = twoAxes ? valuesOf(1) : std::vector<std::string>{};
  const Scale y = twoAxes ? scaleOf(axisNames[axes[1]], yValues) : Scale{};

  // The error's range, for the colours (and the y axis of one axis).
  double low = INFINITY, high = -INFINITY;
  for (const SweepPoint& p : points) {
    const Kind kind = kindOf(p);
    if (!kMarks[kind].coloured || !std::isfinite(*p.gainError)) continue;
    const double e = std::max(std::abs(*p.gainError), kFloor);
    low = std::min(low, e);
    high = std::max(high, e);
  }
  // If no run gave a finite error, low is still above high; 0.01 then takes their place so that
  // the powers below are finite.
  const bool anyColour = low <= high;
  if (!anyColour) low = high = 0.01;
  // Whole decades around the errors, at least one wide: 0.003 to 0.2 gives 0.001 to 1.
  const double cbLow = std::pow(10.0, std::floor(std::log10(low)));
  const double cbHigh =
      std::pow(10.0, std::max(std::ceil(std::log10(high)), std::floor(std::log10(low)) + 1.0));
  // With one axis, runs without an error sit in a row of their own above the rest.
  const double failedRow = cbHigh * 10.0;

  // Runs sharing a place are spread over a grid inside their cell, in plan
  // order, left to right and top to bottom.
  std::map<std::pair<double, double>, std::size_t> taken;
  std::vector<std::pair<double, double>> base(points.size());
  std::size_t most = 1;
  for (std::size_t i = 0; i < points.size(); ++i) {
    base[i] = {x.place.at(xValues[i]), twoAxes ? y.place.at(yValues[i]) : 0.0};
    most = std::max(most, ++taken[base[i]]);
  }
  // The second pass counts again from 0 to number the runs that share a place.
  taken.clear();
  const bool spreadX = x.cells;
  const bool spreadY = twoAxes && y.cells;
  std::size_t columns = 1, rows = 1;
  if (spreadX && spreadY) {
    columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(most))));
    // Rounded up: five runs at one place give 3 columns and 2 rows.
    rows = (most + columns - 1) / columns;
  } else if (spreadX) {
    columns = most;
  } else if (spreadY) {
    rows = most;
  }
  constexpr double kUsed = 0.84;  // of a cell, leaving a gap at its edges

  std::string blocks[kKinds];
  std::size_t counts[kKinds] = {};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const SweepPoint& p = points[i];
    const Kind kind = kindOf(p);
    const std::size_t k = taken[base[i]]++;
    double px = base[i].first, py = base[i].second;
    // Shifts from the middle of the cell: with 3 columns, k = 0, 1, 2 move x by -0.28, 0 and 0.28.
    // y is subtracted because it grows upwards, so later rows lie lower.
    px += kUsed * ((static_cast<double>(k % columns) + 0.5) / static_cast<double>(columns) - 0.5);
    py -= kUsed * ((static_cast<double>(k / columns) + 0.5) / static_cast<double>(rows) - 0.5);
    // A coloured run whose error is not finite keeps cbHigh, the top of the scale.
    double colour = cbHigh;
    if (kMarks[kind].coloured && std::isfinite(*p.gainError)) {
      colour = std::max(std::abs(*p.gainError), kFloor);
    }
    if (!twoAxes) py = kMarks[kind].coloured ? colour : failedRow;
    blocks[kind] += fmt::format("{} {} {}\n", px, py, colour);
    ++counts[kind];
  }

  const std::size_t cellsAcross = x.cells ? x.distinct.size() : 10;
  const std::size_t cellsDown = twoAxes && y.cells ? y.distinct.size() : 6;
  // The room one point has in pixels, by the tighter direction: with one axis, 12 cells of 5 runs
  // each give 760 / 60 = 12.7 across, and a point size of about 1.4.
  const double pixels = std::min(760.0 / static_cast<double>(cellsAcross * columns),
                                 520.0 / static_cast<double>(cellsDown * rows));
  const double pointSize = std::clamp(pixels / 9.0, 0.25, 1.6);

  std::string data;
  std::string plot;
  std::size_t block = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    // An empty kind gets no block, so block and not kind is the index gnuplot counts.
    if (counts[kind] == 0) continue;
    // Two blank lines end a data set for gnuplot's index.
    if (block > 0) data += "\n\n";
    data += blocks[kind];
    const Mark& mark = kMarks[kind];
    plot += fmt::format("{}DATA index {} using 1:2{} with points {}{} ps {} title {}",
                        block == 0 ? "" : ", ", block, mark.coloured ? ":3" : "", mark.style,
                        mark.coloured ? " lc palette" : "", pointSize,
                        gnuplotString(fmt::format("{} ({})", mark.title, counts[kind])));
    ++block;
  }

  const GnuplotScript script = [&](const fs::path& file, const fs::path& picture) {
    std::string s = gnuplotTerminal(format, kWidth, kHeight);
    s += fmt::format("set output {}\n", gnuplotString(picture.string()));
    s += fmt::format("DATA = {}\n", gnuplotString(file.string()));
    s += fmt::format("set title {}\n", gnuplotString(title));
    s += "set key outside below horizontal maxrows 3\nset border back\n";
    s += axisSettings("x", x);
    if (!x.cells) s += "set offsets graph 0.02, graph 0.02, 0, 0\n";
    const char* errorLabel = "|relative error of the critical gain|";
    if (twoAxes) {
      s += axisSettings("y", y);
      if (!y.cells) s += "set offsets graph 0.02, graph 0.02, graph 0.03, graph 0.03\n";
      if (!x.cells || !y.cells) s += "set grid\n";
    } else {
      // The top leaves room above the extra row: with cbHigh at 1 that row is at 10 and the range
      // ends at 30.
      s += fmt::format(
          "set ylabel {}\nset logscale y\nset yrange [{}:{}]\nset format y '%g'\nset grid y\n",
          gnuplotString(errorLabel), cbLow, failedRow * 3.0);
      // Runs with no exact gain also lie in that row, but the label appears only when there are
      // others, such as failed or timed out ones.
      if (block > 0 &&
          counts[kConverged] + counts[kNotConverged] + counts[kNoExact] < points.size()) {
        s += fmt::format(
            "set label 'runs without an estimate' at graph 0.01, first {} offset 0, 1 "
            "tc rgb '#606060'\n",
            failedRow);
      }
      plot += ", 0.01 with lines dt 2 lc rgb '#606060' title '1 %'";
    }
    if (anyColour) {
      // With one axis the y axis shows the error, and the colours repeat it.
      if (!twoAxes) s += "unset colorbox\n";
      s += fmt::format(
          "set logscale cb\nset cbrange [{}:{}]\nset format cb '%g'\nset cblabel {}\n"
          "set palette defined (0 '#1a9850', 0.5 '#fee08b', 1 '#d73027')\n",
          cbLow, cbHigh, gnuplotString(errorLabel));
    } else {
      s += "unset colorbox\n";
    }
    s += "plot " + plot + "\nunset output\n";
    return s;
  };
  drawGnuplot(data, script, format, out);
}

}  // namespace bqsim
