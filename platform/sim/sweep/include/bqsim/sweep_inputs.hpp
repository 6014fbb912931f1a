// The files a sweep reads: the sweep file, the model and the files the
// model reads. No output of the sweep may replace one, and its folder of
// runs records their fingerprint.
#pragma once

#include <filesystem>
#include <vector>

#include "bqsim/output_file.hpp"
#include "bqsim/run_folder.hpp"

namespace bqsim {

struct SweepPlan;

// The model is read as its first run reads it; a model that does not load
// is named alone (its runs then fail with the reason).
std::vector<ReadFile> sweepInputs(const std::filesystem::path& sweep, const SweepPlan& plan);

// Protects each of `inputs` from the outputs of `outputs`.
void protectInputs(OutputSet& outputs, const std::vector<ReadFile>& inputs);

}  // namespace bqsim
