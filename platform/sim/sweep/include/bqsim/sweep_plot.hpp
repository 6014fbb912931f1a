// The picture of a sweep: the critical gain's relative error over its axes
// (docs/sweeps.md, "The picture").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/output_file.hpp"

namespace bqsim {

// One run as its table row has it.
struct SweepPoint {
  std::vector<std::string> values;  // one per axis, as given to --set
  std::string status;               // ok, non-finite, failed, crashed, timed out
  std::optional<double> gainError;  // critical_gain_error; NaN when it is not finite
  bool within = false;              // within 1 % of the exact critical gain at the end
};

// The axes drawn, as indices into `axisNames`: those named in `chosen` (an
// axis's whole name or one of its settings), or else the first two that take
// more than one value. Throws Error for a name that is no axis, or more than
// two of them.
std::vector<std::size_t> sweepPlotAxes(const std::vector<std::string>& axisNames,
                                       const std::vector<SweepPoint>& points,
                                       const std::vector<std::string>& chosen);

// What drawing would refuse, checked before any run starts: the picture's
// extension, gnuplot on PATH, the names in `chosen`.
void checkSweepPlot(const std::filesystem::path& plot, const std::vector<std::string>& axisNames,
                    const std::vector<std::string>& chosen);

// Draws the picture into `out` as its name's extension says; nothing is
// committed. Needs at least one point.
void drawSweepPlot(const std::vector<std::string>& axisNames, const std::vector<SweepPoint>& points,
                   const std::vector<std::string>& chosen, const std::string& title,
                   OutputFile& out);

}  // namespace bqsim
