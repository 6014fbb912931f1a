/*
 * Lays out a three-panel figure, opens a stream for it, then turns each hit into one flat row of
 * values. The constructor and add() test the same optional truths, so the row's order matches the
 * series; change both together.
 */
#include "bqsim/identify_plot.hpp"

#include <string>

#include "bqsim/plot.hpp"
#include "critical_point.hpp"

namespace bqsim {

IdentifyPlot::IdentifyPlot(const Figure& frame, const IdentifyTruth& truth,
                           const std::filesystem::path& output, std::size_t samples, double first,
                           double last)
    : truth_(truth) {
  Figure figure;
  figure.format = frame.format;
  figure.title = frame.title;
  figure.xLabel = frame.xLabel;
  static constexpr const char* kNames[6] = {"b0", "b1", "b2", "a1", "a2", "a3"};
  for (std::size_t group = 0; group < 2; ++group) {
    PlotPanel panel{group == 0 ? "b0, b1, b2" : "a1, a2, a3", "", {}};
    for (std::size_t i = 3 * group; i < 3 * group + 3; ++i) {
      const auto estimate = static_cast<int>(panel.series.size());
      panel.series.push_back({kNames[i], {}});
      if (truth.coefficients) {
        panel.series.push_back({std::string(kNames[i]) + " exact", {}, 1.0, false, estimate});
      }
    }
    figure.panels.push_back(std::move(panel));
  }
  PlotPanel critical{"critical gain", "critical period", {}};
  // Samples arrive scaled, so this factor undoes it; the exact gain is already unscaled and keeps
  // 1.0.
  critical.series.push_back({"critical gain", {}, 1.0 / kCriticalGainScale});
  if (truth.criticalGain) critical.series.push_back({"gain exact", {}, 1.0, false, 0});
  // 2 when the exact gain was added before it, otherwise 1.
  const auto periodSeries = static_cast<int>(critical.series.size());
  critical.series.push_back({"critical period", {}, 1.0, true});
  if (truth.criticalPeriod) {
    critical.series.push_back({"period exact", {}, 1.0, true, periodSeries});
  }
  figure.panels.push_back(std::move(critical));
  stream_.emplace(figure, output, samples, first, last);
  // From 8 values with no truth to 16 with all of it; add() indexes without a bounds check.
  values_.resize(stream_->series());
}

void IdentifyPlot::add(double t, const std::array<double, 6>& theta,
                       const std::array<double, 2>& critical) {
  // In the order of the series above; an exact value is a flat line.
  std::size_t n = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    values_[n++] = theta[i];
    if (truth_.coefficients) values_[n++] = (*truth_.coefficients)[i];
  }
  values_[n++] = critical[0];
  // Skipping an unknown truth takes no slot, so the period follows directly.
  if (truth_.criticalGain) values_[n++] = *truth_.criticalGain;
  values_[n++] = critical[1];
  if (truth_.criticalPeriod) values_[n++] = *truth_.criticalPeriod;
  stream_->add(t, values_);
}

}  // namespace bqsim
