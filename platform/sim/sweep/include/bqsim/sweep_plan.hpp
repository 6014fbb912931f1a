// A sweep file expanded into its runs: docs/sweeps.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bqsim {

struct SweepAxis {
  std::vector<std::string> settings;  // BLOCK.KEY (or period, stop), all set to each value
  std::vector<std::string> values;    // TOML text
};

struct PlannedRun {
  std::vector<std::string> values;     // one per axis
  std::vector<std::string> overrides;  // BLOCK.KEY=VALUE for bqsim run --set
};

struct SweepPlan {
  std::filesystem::path model;  // resolved against the sweep file's folder
  std::optional<double> stop;
  std::optional<double> timeout;  // seconds per hit, passed to bqsim run --timeout
  double runLimit = 0.0;          // seconds per run before it is stopped; 0: none
  std::vector<std::string> axisNames;
  std::vector<PlannedRun> runs;
};

// A uniform double in [0, 1) from the top 53 bits of one 64-bit draw, so
// that a stated seed gives the same values with any standard library.
double unitDraw(std::uint64_t bits);

// Expands the text of a sweep file; `file` names it in messages and anchors
// the model's path. Throws Error for anything it cannot expand.
SweepPlan planSweep(std::string_view text, const std::filesystem::path& file);
SweepPlan loadSweep(const std::filesystem::path& file);

}  // namespace bqsim
