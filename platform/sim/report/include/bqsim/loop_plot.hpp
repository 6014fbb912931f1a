// The loop figure: the standard picture of the self-tuning loop's signals.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "bqsim/plot_figure.hpp"
#include "critical_point.hpp"

namespace bqsim {

// The signals of the self-tuning loop, all of one length.
struct LoopSignals {
  std::span<const double> time;
  std::span<const double> setpoint;
  std::span<const double> output;   // of the process
  std::span<const double> control;  // the controller's output
  std::span<const double> criticalGain;
  std::span<const double> criticalPeriod;
};

// The exact critical point of the loop's process, when known.
struct LoopTruth {
  std::optional<double> criticalGain;  // the gain itself, not the scaled one
  std::optional<double> criticalPeriod;
};

// The standard picture of the loop: setpoint and process output, control
// signal, then the critical gain (criticalGain × gainScale; the default turns
// the scaled gain the controller reads into the critical gain itself) with the
// critical period on the right axis, each with its exact value dashed. As a
// PNG unless the caller sets the format.
Figure loopPlot(std::filesystem::path output, std::string title, const LoopSignals& signals,
                const LoopTruth& truth = {}, double gainScale = 1.0 / kCriticalGainScale);

}  // namespace bqsim
