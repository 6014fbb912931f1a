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
  std::span<const double> input;  // the process's: control plus dither
};

// The exact critical point of the loop's process, when known.
struct LoopTruth {
  std::optional<double> criticalGain;  // the gain itself, not the scaled one
  std::optional<double> criticalPeriod;
};

// Which of the loop's signals the picture has: a loop of one's own may name
// no control signal or process input, and has no critical point.
struct LoopPanels {
  bool control = true;
  bool input = false;
  bool critical = true;
};

// The standard picture of the loop: setpoint and process output, control
// signal beside the process input, then the critical gain (criticalGain × gainScale; the default
// turns the scaled gain the controller reads into the critical gain itself) with the critical
// period on the right axis, each with its exact value dashed. As a PNG unless the caller sets the
// format.
Figure loopPlot(std::filesystem::path output, std::string title, const LoopSignals& signals,
                const LoopTruth& truth = {}, const LoopPanels& panels = {},
                double gainScale = 1.0 / kCriticalGainScale);

}  // namespace bqsim
