// The streaming series store: rows held, reduced and written as gnuplot's
// binary data.
#include "bqsim/plot_stream.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "bqsim/gnuplot_draw.hpp"
#include "bqsim/gnuplot_process.hpp"
#include "bqsim/gnuplot_script.hpp"
#include "bqsim/plot_checks.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

// Each series is binned into halves of the pixel columns the plot area
// covers; pixel p is drawn from terminal x in [(p - 1/2) * 200, (p + 1/2) *
// 200). One bin a column would leave a column whose samples cairo draws at
// its edge looking empty: a white line through a dense trace.
ColumnReduction areaColumns(double tMin, double tMax, bool rightAxis) {
  const double right = areaRight(rightAxis);
  const int columns = static_cast<int>(std::lround(right / kTermPerPixel)) - 120 + 1;
  return ColumnReduction(tMin, tMax, 2 * columns, 2 * (right - kAreaLeft) / kTermPerPixel, 1.0);
}
// Series no longer than this are drawn whole: gnuplot draws them quickly,
// and the picture is exactly that of every sample.
constexpr std::size_t kDrawnWhole = 16 * kPlotWidth;

// gnuplot would scale an axis to an infinity; any non-finite value is a gap.
double dataNumber(double v) {
  return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

PlotStream::PlotStream(const Figure& figure, const fs::path& output, std::size_t samples,
                       double first, double last)
    : figure_(figure), first_(first), last_(last) {
  checkFigure(figure_, output);
  gnuplot_ = std::make_unique<GnuplotProcess>(output);
  // A throw-away picture, drawn to gnuplot's standard output while the run
  // goes, readies its fonts and terminal; the reset leaves nothing of it.
  gnuplot_->send(gnuplotTerminal(figure_.format, kPlotWidth, plotHeight(figure_.panels.size())) +
                 "set output\nset yrange [0:1]\nplot 0.5 notitle\nset output\nreset\n");
  if (first_ == last_) {
    first_ -= 0.5;
    last_ += 0.5;
  }
  // Room for every row a series can keep, so that adding never allocates;
  // only gaps beyond one in every column would grow it.
  const bool reduced = samples > kDrawnWhole;
  const bool anyRight = anyRightAxis(figure_);
  figure_.time = {};
  for (PlotPanel& panel : figure_.panels) {
    for (PlotSeries& s : panel.series) {
      s.values = {};
      Series& series = series_.emplace_back();
      series.scale = s.scale;
      series.merge = reduced && s.dashedLike < 0;
      if (reduced) series.reduction.emplace(areaColumns(first_, last_, anyRight));
      series.data.reserve((reduced ? 6 * std::size_t{kPlotWidth} : samples) * 2);
    }
  }
  if (reduced && !series_.empty()) {
    heldTimes_.resize(kHeldRows);
    heldColumns_.resize(kHeldRows);
    heldRunEnds_.resize(kHeldRows);
    heldValues_.resize(kHeldRows * series_.size());
  }
}

PlotStream::~PlotStream() = default;

void PlotStream::write(Series& series, const ColumnReduction::Kept& sample) {
  series.data.push_back(dataNumber(sample.time));
  series.data.push_back(dataNumber(sample.value));
}

void PlotStream::keep(Series& series, std::span<const ColumnReduction::Kept> kept) {
  for (const auto& sample : kept) {
    const bool finite = std::isfinite(sample.time) && std::isfinite(sample.value);
    // Steps draw a sample that repeats the value before it as nothing but
    // the line through it: it is held back, needed only where the line ends.
    if (series.merge && finite && series.lastFinite && sample.value == series.lastValue) {
      series.held = sample;
      continue;
    }
    if (series.held && !finite) write(series, *series.held);
    series.held.reset();
    write(series, sample);
    series.lastFinite = finite;
    series.lastValue = sample.value;
  }
}

void PlotStream::addWhole(double time, std::span<const double> values) {
  const std::size_t k = added_++;
  anyFiniteTime_ = anyFiniteTime_ || std::isfinite(time);
  for (std::size_t i = 0; i < series_.size(); ++i) {
    Series& one = series_[i];
    one.anyFinite = one.anyFinite || std::isfinite(values[i]);
    const ColumnReduction::Kept sample{k, time, one.scale * values[i]};
    keep(one, {&sample, 1});
  }
}

void PlotStream::flush() {
  const std::size_t rows = heldRows_;
  heldRows_ = 0;
  if (rows == 0) return;
  const std::size_t k0 = added_ - rows;
  // One time axis: the column is the same for every series.
  const ColumnReduction& axis = *series_[0].reduction;
  bool anyFinite = false;
  for (std::size_t j = 0; j < rows; ++j) {
    const double t = heldTimes_[j];
    const bool finite = std::isfinite(t);
    anyFinite = anyFinite || finite;
    heldColumns_[j] = finite ? axis.columnOf(t) : -1;
  }
  anyFiniteTime_ = anyFiniteTime_ || anyFinite;
  // Where each row's run of one column ends, shared by every series.
  heldRunEnds_[rows - 1] = rows;
  for (std::size_t j = rows - 1; j-- > 0;) {
    heldRunEnds_[j] = heldColumns_[j] == heldColumns_[j + 1] ? heldRunEnds_[j + 1] : j + 1;
  }
  for (std::size_t i = 0; i < series_.size(); ++i) {
    Series& one = series_[i];
    ColumnReduction& reduction = *one.reduction;
    const double* const values = heldValues_.data() + i * kHeldRows;
    for (std::size_t j = 0; j < rows; ++j) {
      // Samples that stay in their column are finite, as was the one that
      // opened the column: nothing to note.
      j += reduction.stayingIn(heldColumns_[j], k0 + j, heldTimes_.data() + j, values + j,
                               one.scale, heldRunEnds_[j] - j);
      if (j == rows) break;
      one.anyFinite = one.anyFinite || std::isfinite(values[j]);
      const auto kept =
          reduction.next(k0 + j, heldTimes_[j], heldColumns_[j], one.scale * values[j]);
      if (!kept.empty()) keep(one, kept);
    }
  }
}

void PlotStream::draw(OutputFile& out) {
  const fs::path& output = out.target();
  if (!heldTimes_.empty()) flush();
  if (!anyFiniteTime_) noFiniteTime(output);
  std::vector<char> finite;
  std::vector<std::size_t> rows;
  for (Series& series : series_) {
    if (series.reduction) {
      keep(series, series.reduction->finish());
      series.reduction.reset();
    }
    if (series.held) write(series, *series.held);
    series.held.reset();
    // `record=0` has gnuplot read the whole file: no rows go as one gap.
    if (series.data.empty()) write(series, {0, first_, std::numeric_limits<double>::quiet_NaN()});
    finite.push_back(series.anyFinite ? 1 : 0);
    rows.push_back(series.data.size() / 2);
  }

  drawWith(
      *gnuplot_,
      [&](fmt::ostream& file) {
        // Binary, which gnuplot reads without parsing a number: the series'
        // rows one after the other, as the script skips to them.
        for (const Series& series : series_) {
          file.print("{}", std::string_view(reinterpret_cast<const char*>(series.data.data()),
                                            series.data.size() * sizeof(double)));
        }
      },
      [&](const fs::path& data, const fs::path& picture) {
        return figureScript(figure_, first_, last_, finite, rows, data, picture);
      },
      figure_.format, out);
}

}  // namespace bqsim
