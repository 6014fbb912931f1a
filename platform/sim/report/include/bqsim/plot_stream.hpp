// The streaming series store: a figure's series kept as a run logs them, each
// reduced to what its pixel columns show, until the picture is drawn.
#pragma once

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bqsim/column_reduction.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/plot_figure.hpp"

namespace bqsim {

class GnuplotProcess;

// A figure fed one time at a time, so that a run can be drawn without keeping
// its log: each series keeps only what its pixel columns show (every sample
// when there are few) as the samples arrive. The figure's time and values
// are not read.
class PlotStream {
 public:
  // `samples` times will come, the finite ones within [first, last]; `output`
  // names the picture in messages. Throws Error when the figure is unusable.
  PlotStream(const Figure& figure, const std::filesystem::path& output, std::size_t samples,
             double first, double last);
  ~PlotStream();
  PlotStream(const PlotStream&) = delete;
  PlotStream& operator=(const PlotStream&) = delete;

  // How many values add() takes: one per series, panel by panel.
  std::size_t series() const { return series_.size(); }
  // The next time and the value of each series; nothing here allocates.
  // Inline: a reduced figure's row is only stored here.
  void add(double time, std::span<const double> values) {
    if (heldTimes_.empty()) {
      addWhole(time, values);
      return;
    }
    // Whether any time is finite is noted when the rows are reduced.
    ++added_;
    const std::size_t row = heldRows_++;
    heldTimes_[row] = time;
    double* held = heldValues_.data() + row;
    for (const double value : values) {
      *held = value;
      held += kHeldRows;
    }
    if (heldRows_ == kHeldRows) flush();
  }
  // Draws what came, as drawPlot does.
  void draw(OutputFile& out);

 private:
  struct Series {
    double scale = 1.0;
    bool anyFinite = false;
    std::optional<ColumnReduction> reduction;  // none: every sample drawn
    std::vector<double> data;                  // time, value; NaN for a gap
    bool merge = true;
    bool lastFinite = false;  // of the last row written
    double lastValue = 0.0;
    std::optional<ColumnReduction::Kept> held;  // repeats lastValue
  };
  static void write(Series& series, const ColumnReduction::Kept& sample);
  static void keep(Series& series, std::span<const ColumnReduction::Kept> kept);
  // add() of a figure drawn whole, or of none.
  void addWhole(double time, std::span<const double> values);
  // Reduces the rows held since the last flush, series by series.
  void flush();

  Figure figure_;
  double first_;
  double last_;
  std::size_t added_ = 0;
  bool anyFiniteTime_ = false;
  std::vector<Series> series_;
  // Rows of a reduced figure (none of another) wait here, a few hundred at
  // a time, so that each series is reduced in one tight loop: the time, its
  // column, and each series' values one after the other.
  static constexpr std::size_t kHeldRows = 512;
  std::size_t heldRows_ = 0;
  std::vector<double> heldTimes_;
  std::vector<long> heldColumns_;
  std::vector<std::size_t> heldRunEnds_;
  std::vector<double> heldValues_;  // series i's at i * kHeldRows
  // Started with the stream, so that its start-up overlaps the run.
  std::unique_ptr<GnuplotProcess> gnuplot_;
};

}  // namespace bqsim
