// A sweep on this machine: every missing run made, `jobs` at a time, and
// the sweep's table and picture written (docs/sweeps.md).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/run_folder.hpp"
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
  bool keepSummaries = false;         // keep each run's summary JSON beside its records
};

// Runs every missing run of a sweep, each its own bqsim run process, and
// writes the table of all of them (docs/sweeps.md).
void runSweep(const SweepOptions& options);

class OutputFile;
// The sweep's picture of those points, titled with the sweep file's name.
void drawSweepPicture(const SweepPlan& plan, const std::vector<SweepPoint>& points,
                      const std::filesystem::path& sweep, const std::vector<std::string>& axes,
                      OutputFile& picture);

struct TableCounts;
// The line a sweep ends with, on a terminal or not: the rows written to
// `table` and how many of them failed, crashed, timed out or went non-finite.
std::string sweepEndLine(const TableCounts& counts, const std::filesystem::path& table);

}  // namespace bqsim
