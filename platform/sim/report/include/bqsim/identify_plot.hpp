// The picture of an identification run: the estimated coefficients and the
// critical point they give, each beside its exact value when known.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "bqsim/output_file.hpp"
#include "bqsim/plot.hpp"

namespace bqsim {

struct IdentifyTruth {
  std::optional<std::array<double, 6>> coefficients;
  std::optional<double> criticalGain;
  std::optional<double> criticalPeriod;
};

// Three panels over time: b0, b1, b2; a1, a2, a3; the critical gain with the
// period on the right axis. Each exact value is a flat line named "... exact".
// Fed hit by hit; drawn with the title, time axis label and format of `frame`
// (its panels are not used).
class IdentifyPlot {
 public:
  // `samples` hits in [first, last] will come; see PlotStream.
  IdentifyPlot(const Figure& frame, const IdentifyTruth& truth, const std::filesystem::path& output,
               std::size_t samples, double first, double last);

  // The coefficients b0, b1, b2, a1, a2, a3 at a hit, with the critical-point
  // pair (scaled gain, period) that was drawn from them.
  void add(double t, const std::array<double, 6>& theta, const std::array<double, 2>& critical);
  // Draws into `out` as drawPlot does.
  void draw(OutputFile& out) { stream_->draw(out); }

 private:
  IdentifyTruth truth_;
  std::optional<PlotStream> stream_;
  std::vector<double> values_;  // one per series, reused
};

}  // namespace bqsim
