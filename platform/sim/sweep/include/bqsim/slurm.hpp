// A sweep past one machine: its runs split into slices, a Slurm job array
// with one slice per task, and the slices merged into the sweep's table
// (docs/sweeps.md, "Slices and Slurm").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/run_folder.hpp"

namespace bqsim {

// Where slice I/N of the sweep writing `output` keeps its table,
// OUTPUT.d/slice-I-of-N.csv (its runs in that name with .d); makes OUTPUT.d.
std::filesystem::path sliceTable(const std::filesystem::path& output, Slice slice);

// `text` as one word of a POSIX shell, whatever bytes it holds.
std::string shellQuoted(std::string_view text);

struct SlurmOptions {
  std::filesystem::path sweep;
  std::filesystem::path output = "results.csv";
  std::string partition;  // empty: the cluster's default
  unsigned tasks = 0;     // 0: one per run, at most 100
  unsigned jobs = 0;      // runs at a time in each task; 0: 1
  bool keepSummaries = false;
};

// Writes OUTPUT.d/slurm-N.sh, a job array whose task I runs slice I/N,
// submits it with the sbatch found on PATH and prints the job's id and how
// to collect it.
void submitSlurm(const SlurmOptions& options);

// Merges slices 0..N-1 into the table a local sweep writes; `tasks` 0
// takes N from the slices found in OUTPUT.d. Refuses a missing, unfinished
// or foreign slice, naming it, and leaves the table as it was.
// With `plot` given, draws the sweep's picture beside it.
void collectSlices(const std::filesystem::path& sweep, const std::filesystem::path& output,
                   unsigned tasks, const std::filesystem::path& plot = {},
                   const std::vector<std::string>& plotAxes = {});

}  // namespace bqsim
