#include "bqsim/sweep_columns.hpp"

#include <fmt/format.h>

#include "bqsim/step_figures.hpp"

namespace bqsim {

std::vector<SweepColumn> sweepColumns() {
  std::vector<SweepColumn> columns;
  for (const char* key : {"critical_gain", "critical_period"}) {
    columns.push_back({key, fmt::format("/loop/estimated/{}", key)});
    columns.push_back({fmt::format("exact_{}", key), fmt::format("/loop/exact/{}", key)});
    columns.push_back({fmt::format("{}_error", key), fmt::format("/loop/relative_error/{}", key)});
  }
  columns.push_back({"within_1pct_hit", "/loop/within_hit"});
  columns.push_back({"steps", "/loop/aggregate/steps"});
  for (const StepFigure& figure : kStepFigures) {
    if (!figure.sweep) continue;
    for (const char* end : {"median", "worst"}) {
      columns.push_back({fmt::format("{}_{}", figure.key, end),
                         fmt::format("/loop/aggregate/{}/{}", figure.key, end)});
    }
  }
  // The tuned loop on the exact process: stable when the radius is below 1.
  for (const char* key : {"pole_radius", "gain_margin", "gain_margin_frequency", "phase_margin",
                          "phase_margin_frequency"}) {
    columns.push_back({key, fmt::format("/loop/margins/{}", key)});
  }
  // Where the block's law misses the exact point, in words; empty when it finds it.
  columns.push_back({"law_blind_spot", "/loop/law_blind_spot"});
  return columns;
}

}  // namespace bqsim
