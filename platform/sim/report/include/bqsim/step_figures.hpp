// The step figures, each named once: its key in the summary JSON, its labels
// in the printed summary, its unit, where docs/metrics.md defines it, and
// where a step keeps its value and the aggregate its spread. The
// aggregation, the JSON, the text summary and the sweep's columns are all
// made from this table.
//
// A new figure: its member in StepMetrics (and a Spread in StepAggregate
// when aggregated) and its computation in StepMeter (metrics.cpp); one entry
// here; its row in docs/metrics.md with the anchor, its key in
// docs/summary-json.md; its value checked in tests/metrics_test.cpp.
#pragma once

#include <array>
#include <string_view>

#include "bqsim/metrics.hpp"

namespace bqsim {

// What the aggregate table's label says of the metric options.
enum class FigureLevels { none, rise, settle };

struct StepFigure {
  std::string_view key = {};    // summary JSON: in each step, and in the aggregate
  std::string_view label = {};  // row of the printed aggregate
  // "%": percent of the step size, shown after the label; else what the
  // value is counted in, for the reader of this table.
  std::string_view unit = {};
  std::string_view docs = {};  // anchor (id) in docs/metrics.md
  double StepMetrics::*value = nullptr;
  Spread StepAggregate::*spread = nullptr;  // none: not aggregated
  FigureLevels levels = FigureLevels::none;
  // "risen": the aggregate says "risen in n of m" when some steps never got
  // there; empty: nothing is said.
  std::string_view reached = {};
  // Column of the --steps table, `{:>width.precisiong}`; width 0: none.
  std::string_view header = {};
  int width = 0;
  int precision = 0;
  bool sweep = false;  // its median and worst are columns of a sweep's table
};

// In the order of the printed tables.
inline constexpr std::array kStepFigures{
    StepFigure{.key = "time",
               .label = "step time",
               .unit = "time",
               .docs = "step-time",
               .value = &StepMetrics::time,
               .header = "time",
               .width = 10,
               .precision = 6},
    StepFigure{.key = "from",
               .label = "from",
               .unit = "output",
               .docs = "from",
               .value = &StepMetrics::from,
               .header = "from",
               .width = 8,
               .precision = 4},
    StepFigure{.key = "to",
               .label = "to",
               .unit = "output",
               .docs = "to",
               .value = &StepMetrics::to,
               .header = "to",
               .width = 8,
               .precision = 4},
    StepFigure{.key = "rise_time",
               .label = "rise time",
               .unit = "time",
               .docs = "rise-time",
               .value = &StepMetrics::riseTime,
               .spread = &StepAggregate::riseTime,
               .levels = FigureLevels::rise,
               .reached = "risen",
               .header = "rise",
               .width = 9,
               .precision = 4,
               .sweep = true},
    StepFigure{.key = "settling_time",
               .label = "settling time",
               .unit = "time",
               .docs = "settling-time",
               .value = &StepMetrics::settlingTime,
               .spread = &StepAggregate::settlingTime,
               .levels = FigureLevels::settle,
               .reached = "settled",
               .header = "settling",
               .width = 9,
               .precision = 4,
               .sweep = true},
    StepFigure{.key = "overshoot",
               .label = "overshoot",
               .unit = "%",
               .docs = "overshoot",
               .value = &StepMetrics::overshoot,
               .spread = &StepAggregate::overshoot,
               .header = "overshoot%",
               .width = 10,
               .precision = 4,
               .sweep = true},
    StepFigure{.key = "undershoot",
               .label = "undershoot",
               .unit = "%",
               .docs = "undershoot",
               .value = &StepMetrics::undershoot,
               .spread = &StepAggregate::undershoot,
               .header = "undershoot%",
               .width = 11,
               .precision = 4,
               .sweep = true},
    StepFigure{.key = "peak",
               .label = "peak",
               .unit = "output",
               .docs = "peak",
               .value = &StepMetrics::peak,
               .header = "peak",
               .width = 9,
               .precision = 4},
    StepFigure{.key = "peak_time",
               .label = "peak time",
               .unit = "time",
               .docs = "peak-time",
               .value = &StepMetrics::peakTime,
               .spread = &StepAggregate::peakTime,
               .header = "peak time",
               .width = 9,
               .precision = 4},
    StepFigure{.key = "steady_state",
               .label = "steady-state value",
               .unit = "output",
               .docs = "steady-state",
               .value = &StepMetrics::steadyState,
               .header = "steady",
               .width = 9,
               .precision = 4},
    StepFigure{.key = "reach_time",
               .label = "reach time",
               .unit = "time",
               .docs = "reach-time",
               .value = &StepMetrics::reachTime},
    StepFigure{.key = "length",
               .label = "length",
               .unit = "time",
               .docs = "length",
               .value = &StepMetrics::length},
    StepFigure{.key = "iae",
               .label = "IAE",
               .unit = "output·time",
               .docs = "iae",
               .value = &StepMetrics::iae,
               .spread = &StepAggregate::iae,
               .header = "IAE",
               .width = 10,
               .precision = 5,
               .sweep = true},
    StepFigure{.key = "ise",
               .label = "ISE",
               .unit = "output²·time",
               .docs = "ise",
               .value = &StepMetrics::ise,
               .spread = &StepAggregate::ise,
               .header = "ISE",
               .width = 10,
               .precision = 5,
               .sweep = true},
    StepFigure{.key = "itae",
               .label = "ITAE",
               .unit = "output·time²",
               .docs = "itae",
               .value = &StepMetrics::itae,
               .spread = &StepAggregate::itae,
               .header = "ITAE",
               .width = 10,
               .precision = 5,
               .sweep = true},
};

}  // namespace bqsim
