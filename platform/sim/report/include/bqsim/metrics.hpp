// Step-response figures of a logged run, counted sample by sample so that
// anyone can recompute them from the CSV; docs/metrics.md defines each one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace bqsim {

// One setpoint step and what the process output did until the next one.
// Every figure is NaN when the step or any output sample of its segment is
// not finite.
struct StepMetrics {
  std::size_t first = 0;      // sample of the step: the first with the new setpoint
  std::size_t last = 0;       // last sample of the segment
  double time = 0.0;          // t[first]
  double from = 0.0;          // setpoint before the step (0 before the log starts)
  double to = 0.0;            // setpoint after the step
  double overshoot = 0.0;     // percent of |to - from|
  double riseTime = 0.0;      // NaN when 90 % of the step is never reached
  double settlingTime = 0.0;  // NaN when the segment ends outside the 2 % band
  double iae = 0.0;
  double ise = 0.0;
  double itae = 0.0;
};

// Time t (t[k] = k·T), setpoint r and process output y of one run, all of
// the same length; throws Error when they differ. A log shorter than two
// samples has no sample period and gives no steps.
std::vector<StepMetrics> measureSteps(std::span<const double> t, std::span<const double> r,
                                      std::span<const double> y);

// Index of the first NaN or infinity, if any.
std::optional<std::size_t> firstNonFinite(std::span<const double> values);

}  // namespace bqsim
