#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "bqsim/metrics.hpp"
#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary.hpp"

namespace bqsim {

// The model parameter vector b0, b1, b2, a1, a2, a3 of the loop's process
// discretised exactly, when it is linear, without dead time and of order 3
// at most; as the critical-point computation reads it:
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3).
std::optional<std::array<double, 6>> exactProcessModel(const Model& model, const ModelRoles& roles);

// What a run reports of its log, counted row by row as the run makes it:
// the summary and, when asked for, the plot, each keeping only what it shows.
class RunReport final : public LogSink {
 public:
  // `hits` rows of `log` will come, at the times Simulation::run gives them;
  // `plot` is the picture's name as given, or empty for none; without
  // `summary` only the plot is counted. Throws Error for a plot that could
  // not be drawn.
  RunReport(const Model& model, const ModelRoles& roles, const LogRow& log,
            const MetricOptions& metrics, std::int64_t hits, const std::filesystem::path& plot,
            bool summary = true);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  void row(std::span<const double> values) override;
  // After the last row, when the summary was asked for.
  Summary finish();
  // The plot, after finish().
  void drawPlot(OutputFile& out);

 private:
  struct Loop;
  struct Identify;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Identify> identify_;
  std::optional<SummaryBuilder> builder_;  // a run without a loop or identification
  bool summary_;
};

struct SummaryFormat {
  bool steps = false;      // the table of every step, after the summary
  bool logWritten = true;  // else a line says the log was not kept
};

// The summary as text: what ran, the critical point and tuning beside the
// exact ones, the step metrics aggregated.
void printSummary(std::FILE* out, const Summary& summary, const SummaryFormat& format);

// Refuses, before the run, a loop plot that could not be drawn.
void requireLoopPlot(const Model& model, const ModelRoles& roles,
                     const std::filesystem::path& plot);

}  // namespace bqsim
