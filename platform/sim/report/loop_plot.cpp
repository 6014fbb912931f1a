// The loop figure: the loop's signals in up to three panels, the critical
// point's only for a self-tuning loop.
#include "bqsim/loop_plot.hpp"

#include <utility>

namespace bqsim {

// Builds the figure by appending panels from top to bottom, so a panel's index depends on which
// optional ones came before it. Series and time are spans, not copies: the samples behind them
// must outlive the returned figure. The format stays at its default, PNG, whatever the extension
// of the output name.
Figure loopPlot(std::filesystem::path output, std::string title, const LoopSignals& signals,
                const LoopTruth& truth, const LoopPanels& panels, double gainScale) {
  Figure figure;
  figure.output = std::move(output);
  figure.title = std::move(title);
  figure.time = signals.time;
  figure.panels.push_back({"setpoint, output",
                           "",
                           {{"setpoint", signals.setpoint}, {"process output", signals.output}}});
  if (panels.control || panels.input) {
    PlotPanel control{panels.input ? "control, process input" : "control", "", {}};
    if (panels.control) control.series.push_back({"control signal", signals.control});
    if (panels.input) control.series.push_back({"process input", signals.input});
    figure.panels.push_back(std::move(control));
  }
  if (!panels.critical) return figure;
  figure.panels.push_back({"critical gain",
                           "critical period",
                           {{"critical gain", signals.criticalGain, gainScale},
                            {"critical period", signals.criticalPeriod, 1.0, true}}});
  // Taken after the push because the control panel is optional: 2 with it, 1 without.
  const std::size_t panel = figure.panels.size() - 1;
  // The last number is the series' place in the panel above, which gives the line its colour and
  // axis; reordering those series means changing it here. The exact gain is passed on without
  // gainScale.
  if (truth.criticalGain) figure.levels.push_back({"gain exact", *truth.criticalGain, panel, 0});
  if (truth.criticalPeriod) {
    figure.levels.push_back({"period exact", *truth.criticalPeriod, panel, 1});
  }
  return figure;
}

}  // namespace bqsim
