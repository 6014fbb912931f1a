// The picture of an identification run: the estimated coefficients and the
// critical point they give, each beside its exact value when known.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bqsim/output_file.hpp"
#include "bqsim/plot.hpp"

namespace bqsim {

struct IdentifySignals {
  std::span<const double> time;
  std::array<std::vector<double>, 6> coefficients;  // b0, b1, b2, a1, a2, a3 per hit
  // The critical-point block's pair per hit, scaled gain and period; empty
  // when the run has none, and then computed from the coefficients with the
  // block's routine at criticalPeriod.
  std::span<const double> scaledGain;
  std::span<const double> period;
  double criticalPeriod = 1.0;
};

struct IdentifyTruth {
  std::optional<std::array<double, 6>> coefficients;
  std::optional<double> criticalGain;
  std::optional<double> criticalPeriod;
};

// Three panels over time: b0, b1, b2; a1, a2, a3; the critical gain with the
// period on the right axis. Each exact value is a flat line named "... exact".
// Draws into `out` as drawPlot does, with the title, time axis label and
// format of `frame` (its panels are not used).
void drawIdentifyPlot(const Figure& frame, const IdentifySignals& signals,
                      const IdentifyTruth& truth, OutputFile& out);

}  // namespace bqsim
