#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/metrics.hpp"

namespace bqsim {

struct RunOptions {
  std::filesystem::path model;
  std::optional<double> stop;
  std::filesystem::path output;   // CSV log; empty: none
  std::filesystem::path plot;     // PNG; empty: none
  std::filesystem::path summary;  // the summary as JSON; empty: none
  std::vector<std::string> overrides;
  std::vector<std::filesystem::path> searchFolders;
  bool trace = false;
  bool quiet = false;
  bool steps = false;     // the table of every step in the summary
  MetricOptions metrics;  // rise levels and settling band; the window comes from the model
  std::optional<double> plotFrom, plotTo;  // the plot's time window
};

// One run of a model file: log, plot and summary as asked.
void runModel(const RunOptions& options);

}  // namespace bqsim
