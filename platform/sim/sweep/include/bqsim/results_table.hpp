// What became of each run of a sweep, as its record keeps it, and the
// sweep's table made of those records (docs/sweeps.md, "The table").
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bqsim/run_records.hpp"
#include "bqsim/sweep_plot.hpp"

namespace bqsim {

struct PlannedRun;
struct SweepPlan;
class RecordIndex;

// The record of how run `run` ended (its wait status, or stopped by the
// sweep's run_limit), with the figures of the summary it wrote and the end
// of the standard error it wrote to `log`.
RunRecord runOutcome(std::size_t run, const PlannedRun& planned, bool killed, int status,
                     const std::filesystem::path& summary, const std::filesystem::path& log);

// Rows of a table and how many of them did not end well.
struct TableCounts {
  std::size_t rows = 0, failed = 0, crashed = 0, timedOut = 0, nonFinite = 0;
};

// Writes the results table of every run `index` covers, in plan order, one
// record read at a time, to `out`; each run's point for the sweep's picture
// into `points` when given.
TableCounts writeResultsTable(const SweepPlan& plan, RecordIndex& index, std::FILE* out,
                              std::vector<SweepPoint>* points);

}  // namespace bqsim
