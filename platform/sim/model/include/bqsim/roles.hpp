#pragma once

// The parts a model's [loop] or [identify] table gives its signals, for the
// summary and plot of a run; the simulation itself knows nothing of them.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bqsim/model.hpp"

namespace bqsim {

// Signals with a part to play in the loop's plot and summary.
struct LoopRoles {
  PortRef setpoint;
  PortRef output;
  PortRef control;   // block -1 when the loop names none
  PortRef input;     // of the process, control plus dither; block -1 for none
  PortRef estimate;  // these two given together, or neither: block -1
  PortRef critical;
  int process = -1;  // the process block, for its exact coefficients
  // The times whose samples the step metrics count, first and last
  // included; none: the whole run.
  std::optional<std::pair<double, double>> evaluate;
  bool present = false;

  bool selfTuning() const { return estimate.block >= 0; }
};

// Signals of an open-loop identification run: the estimator's model vector
// and, when the model has one, the critical-point block's pair; the exact
// coefficients from a process block or as given.
struct IdentifyRoles {
  PortRef estimate;
  std::optional<PortRef> critical;
  int process = -1;
  std::optional<std::array<double, 6>> exact;  // b0, b1, b2, a1, a2, a3
  bool present = false;
};

// The signals a [plot] table names for the picture of a model without
// [loop] or [identify]: panels top to bottom, each of one or more signals.
struct PlotRoles {
  std::vector<std::vector<PortRef>> panels;
  bool present = false;
};

struct ModelRoles {
  LoopRoles loop;
  IdentifyRoles identify;
  PlotRoles plot;
};

// Reads, builds and checks a model as loadModel does, and the roles of its
// signals into `roles`.
Model loadModel(const std::filesystem::path& file, const ModelOptions& options, ModelRoles& roles);

// The same from a model's text: `file` names it in messages, and its folder
// is searched for block libraries and data files.
Model loadModelText(const std::string& text, const std::filesystem::path& file,
                    const ModelOptions& options, ModelRoles& roles);

}  // namespace bqsim
