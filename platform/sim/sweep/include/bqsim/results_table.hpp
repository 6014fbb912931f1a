// What became of each run of a sweep, as NNNNNN.result.json records it, and
// the sweep's table made of those records (docs/sweeps.md, "The table").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/run_folder.hpp"
#include "bqsim/sweep_plot.hpp"

namespace bqsim {

struct PlannedRun;
struct SweepPlan;

// Records how run `run` ended (its wait status, or stopped by the sweep's
// run_limit) with the figures of the summary it left; true when it failed.
bool recordOutcome(const RunFolder& folder, std::size_t run, const PlannedRun& planned, bool killed,
                   int status);

// The status a run's record gives, or none when it has no readable one or
// one whose index or settings are not those of `planned`.
std::optional<std::string> recordedStatus(const RunFolder& folder, std::size_t run,
                                          const PlannedRun& planned);

// The results table of `runs` (plan indices, in order), each run's files
// read from the folder `folderOf` names.
std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<RunFolder(std::size_t)>& folderOf);
// The same, with each run's point for the sweep's picture.
std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<RunFolder(std::size_t)>& folderOf,
                         std::vector<SweepPoint>& points);

}  // namespace bqsim
