// The frame of a run's picture: its format by the file name, a title naming
// the model and its process, and the time axis.
#pragma once

#include <filesystem>

#include "bqsim/model.hpp"
#include "bqsim/plot.hpp"
#include "bqsim/roles.hpp"

namespace bqsim {

// Refuses, before the run, a loop plot that could not be drawn.
void requireLoopPlot(const Model& model, const ModelRoles& roles,
                     const std::filesystem::path& plot);

// Format, title and x label of the picture `plot`.
Figure plotFrame(const Model& model, const ModelRoles& roles, const std::filesystem::path& plot);

}  // namespace bqsim
