// The loop figure: the self-tuning loop's signals laid out in three panels.
#include "bqsim/loop_plot.hpp"

#include <utility>

namespace bqsim {

Figure loopPlot(std::filesystem::path output, std::string title, const LoopSignals& signals,
                const LoopTruth& truth, double gainScale) {
  Figure figure;
  figure.output = std::move(output);
  figure.title = std::move(title);
  figure.time = signals.time;
  figure.panels.push_back({"setpoint, output",
                           "",
                           {{"setpoint", signals.setpoint}, {"process output", signals.output}}});
  figure.panels.push_back({"control", "", {{"control signal", signals.control}}});
  figure.panels.push_back({"critical gain",
                           "critical period",
                           {{"critical gain", signals.criticalGain, gainScale},
                            {"critical period", signals.criticalPeriod, 1.0, true}}});
  if (truth.criticalGain) figure.levels.push_back({"gain exact", *truth.criticalGain, 2, 0});
  if (truth.criticalPeriod) figure.levels.push_back({"period exact", *truth.criticalPeriod, 2, 1});
  return figure;
}

}  // namespace bqsim
