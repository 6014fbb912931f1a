#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/simulation.hpp"

namespace bqsim {

// The model parameter vector b0, b1, b2, a1, a2, a3 of the loop's process
// discretised exactly, when it is linear, without dead time and of order 3
// at most; as the critical-point computation reads it:
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3).
std::optional<std::array<double, 6>> exactProcessModel(const Model& model);

// Tuning the controller derives from a critical-point pair.
double proportionalGain(double scaledCriticalGain);
double resetTime(double criticalPeriod);

// The end-of-run summary: step metrics per setpoint step, the final estimate
// and critical point, the controller tuning, and the exact process beside.
void printSummary(std::FILE* out, const Model& model, const Recorder& log);

// Refuses, before the run, a loop plot that could not be drawn.
void requireLoopPlot(const Model& model, const std::filesystem::path& png);

// Setpoint and output, control signal, and critical point, stacked.
void plotLoop(const Model& model, const Recorder& log, OutputFile& png);

}  // namespace bqsim
