// What a run reports of its log, counted row by row as the run makes it:
// the summary and, when asked for, the plot, each keeping only what it shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "bqsim/metrics.hpp"
#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary.hpp"

namespace bqsim {

class RunReport final : public LogSink {
 public:
  // `hits` rows of `log` will come, at the times Simulation::run gives them;
  // `plot` is the picture's name as given, or empty for none; without
  // `summary` only the plot is counted. Throws Error for a plot that could
  // not be drawn. `window` keeps the plot to the hits from its first time to
  // its last, both included.
  RunReport(const Model& model, const ModelRoles& roles, const LogRow& log,
            const MetricOptions& metrics, std::int64_t hits, const std::filesystem::path& plot,
            bool summary = true, std::optional<std::pair<double, double>> window = {});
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
  struct Signals;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Identify> identify_;
  std::unique_ptr<Signals> signals_;       // a [plot] table's picture
  std::optional<SummaryBuilder> builder_;  // a run without a loop or identification
  bool summary_;
  std::optional<std::pair<double, double>> window_;  // of the plot
};

}  // namespace bqsim
