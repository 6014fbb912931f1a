#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/slurm.hpp"
#include "bqsim/sweep_plot.hpp"

namespace bqsim {

struct SweepPlan;

struct SweepOptions {
  std::filesystem::path sweep;
  std::filesystem::path output = "results.csv";
  unsigned jobs = 0;                  // 0: one per core
  std::optional<Slice> slice;         // only these runs, into their own table
  std::filesystem::path plot;         // none: no picture
  std::vector<std::string> plotAxes;  // the picture's x and y axes; none: chosen
};

// Runs every missing run of a sweep, each its own bqsim run process, and
// writes the table of all of them (docs/sweeps.md).
void runSweep(const SweepOptions& options);

// The plan as its folder of runs records it in plan.json.
std::string planText(const SweepPlan& plan);

// The results table of `runs` (plan indices, in order), each run's files
// read from the folder `folderOf` names.
std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<std::filesystem::path(std::size_t)>& folderOf);
// The same, with each run's point for the sweep's picture.
std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<std::filesystem::path(std::size_t)>& folderOf,
                         std::vector<SweepPoint>& points);

class OutputFile;
// The sweep's picture of those points, titled with the sweep file's name.
void drawSweepPicture(const SweepPlan& plan, const std::vector<SweepPoint>& points,
                      const std::filesystem::path& sweep, const std::vector<std::string>& axes,
                      OutputFile& picture);

}  // namespace bqsim
