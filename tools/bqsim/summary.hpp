#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "bqsim/metrics.hpp"
#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary.hpp"

namespace bqsim {

// The model parameter vector b0, b1, b2, a1, a2, a3 of the loop's process
// discretised exactly, when it is linear, without dead time and of order 3
// at most; as the critical-point computation reads it:
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3).
std::optional<std::array<double, 6>> exactProcessModel(const Model& model, const ModelRoles& roles);

// The summary of a finished run from its log.
Summary summarizeRun(const Model& model, const ModelRoles& roles, const Recorder& log,
                     const MetricOptions& metrics);

struct SummaryFormat {
  bool steps = false;      // the table of every step, after the summary
  bool logWritten = true;  // else a line says the log was not kept
};

// The summary as text: what ran, the critical point and tuning beside the
// exact ones, the step metrics aggregated.
void printSummary(std::FILE* out, const Summary& summary, const SummaryFormat& format);

// Refuses, before the run, a loop plot that could not be drawn.
void requireLoopPlot(const Model& model, const ModelRoles& roles,
                     const std::filesystem::path& plot);

// Setpoint and output, control signal, and critical point, stacked, with
// the exact critical point of the run's summary; in the format `plot`, the
// name given for `out`, asks for.
void plotLoop(const Model& model, const ModelRoles& roles, const Recorder& log,
              const Summary& summary, const std::filesystem::path& plot, OutputFile& out);

}  // namespace bqsim
