// A sweep file expanded into its runs: docs/sweeps.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bqsim {

// An axis as the sweep file gives it: a seed range stays two numbers, so
// that a plan's memory does not grow with its runs.
struct SweepAxis {
  std::vector<std::string> settings;  // BLOCK.KEY (or period, stop), all set to each value
  std::vector<std::string> values;    // TOML text, of values or a draw; none for seeds
  std::optional<std::pair<std::int64_t, std::int64_t>> seeds;  // FIRST, LAST

  std::size_t size() const;
  std::string value(std::size_t k) const;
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
  std::vector<SweepAxis> axes;
  bool zip = false;  // value i of each axis in run i; else every combination
  std::size_t runCount = 1;

  // Run `i` (below runCount): in a product the first axis varies slowest.
  PlannedRun run(std::size_t i) const;
};

// A uniform double in [0, 1) from the top 53 bits of one 64-bit draw, so
// that a stated seed gives the same values with any standard library.
double unitDraw(std::uint64_t bits);

// Expands the text of a sweep file; `file` names it in messages and anchors
// the model's path. Throws Error for anything it cannot expand.
SweepPlan planSweep(std::string_view text, const std::filesystem::path& file);
SweepPlan loadSweep(const std::filesystem::path& file);

}  // namespace bqsim
