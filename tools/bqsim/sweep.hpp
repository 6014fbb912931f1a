#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bqsim {

struct SweepOptions {
  std::filesystem::path sweep;
  std::filesystem::path output = "results.csv";
  unsigned jobs = 0;                  // 0: one per core
  std::filesystem::path plot;         // none: no picture
  std::vector<std::string> plotAxes;  // the picture's x and y axes; none: chosen
};

// Runs every missing run of a sweep, each its own bqsim run process, and
// writes the table of all of them (docs/sweeps.md).
void runSweep(const SweepOptions& options);

}  // namespace bqsim
