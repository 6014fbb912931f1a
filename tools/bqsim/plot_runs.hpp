// bqsim plot: logged runs drawn over one another, one panel per signal and
// one series per run, within an optional time window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bqsim {

struct PlotRunsOptions {
  std::vector<std::filesystem::path> runs;  // CSV logs as bqsim run --output writes them
  std::filesystem::path output;             // .png, .svg or .pdf
  std::vector<std::string> signals;         // columns to draw; empty: those all runs share
  std::optional<double> from, to;           // the time window, both ends included
};

// Throws Error naming the file and the fix for a run that cannot be drawn.
void plotRuns(const PlotRunsOptions& options);

}  // namespace bqsim
