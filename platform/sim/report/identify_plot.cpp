#include "bqsim/identify_plot.hpp"

#include <deque>

#include "bqsim/plot.hpp"
#include "critical_point.hpp"
#include "pi_law.hpp"

namespace bqsim {

void drawIdentifyPlot(const Figure& frame, const IdentifySignals& signals,
                      const IdentifyTruth& truth, OutputFile& out) {
  const std::size_t n = signals.time.size();
  // Flat lines and computed series live here while the figure points at them.
  std::deque<std::vector<double>> store;
  const auto flat = [&](double value) -> std::span<const double> {
    return store.emplace_back(n, value);
  };

  Figure figure;
  figure.format = frame.format;
  figure.title = frame.title;
  figure.xLabel = frame.xLabel;
  figure.time = signals.time;
  static constexpr const char* kNames[6] = {"b0", "b1", "b2", "a1", "a2", "a3"};
  for (std::size_t group = 0; group < 2; ++group) {
    PlotPanel panel{group == 0 ? "b0, b1, b2" : "a1, a2, a3", "", {}};
    for (std::size_t i = 3 * group; i < 3 * group + 3; ++i) {
      const auto estimate = static_cast<int>(panel.series.size());
      panel.series.push_back({kNames[i], signals.coefficients[i]});
      if (truth.coefficients) {
        panel.series.push_back({std::string(kNames[i]) + " exact", flat((*truth.coefficients)[i]),
                                1.0, false, estimate});
      }
    }
    figure.panels.push_back(std::move(panel));
  }

  std::span<const double> gain = signals.scaledGain;
  std::span<const double> period = signals.period;
  if (gain.empty()) {
    std::vector<double>& g = store.emplace_back(n);
    std::vector<double>& p = store.emplace_back(n);
    for (std::size_t k = 0; k < n; ++k) {
      double theta[6];
      for (std::size_t i = 0; i < 6; ++i) theta[i] = signals.coefficients[i][k];
      double pair[2];
      criticalPoint(theta, signals.criticalPeriod, pair);
      g[k] = pair[0];
      p[k] = pair[1];
    }
    gain = g;
    period = p;
  }
  PlotPanel critical{"critical gain", "critical period", {}};
  critical.series.push_back({"critical gain", gain, 1.0 / kCriticalGainScale});
  if (truth.criticalGain) {
    critical.series.push_back({"gain exact", flat(*truth.criticalGain), 1.0, false, 0});
  }
  const auto periodSeries = static_cast<int>(critical.series.size());
  critical.series.push_back({"critical period", period, 1.0, true});
  if (truth.criticalPeriod) {
    critical.series.push_back(
        {"period exact", flat(*truth.criticalPeriod), 1.0, true, periodSeries});
  }
  figure.panels.push_back(std::move(critical));
  drawPlot(figure, out);
}

}  // namespace bqsim
