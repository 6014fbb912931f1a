#include "run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "bqsim/csv.hpp"
#include "bqsim/model.hpp"
#include "bqsim/model_files.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/run_plot.hpp"
#include "bqsim/run_report.hpp"
#include "bqsim/run_steps.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary_json.hpp"
#include "bqsim/summary_text.hpp"

namespace bqsim {

namespace {

// A line on standard error that keeps a long run on a terminal from
// looking stuck; nothing when writing to a file or pipe.
class Progress {
 public:
  Progress(std::int64_t hits, double base)
      : hits_(hits),
        base_(base),
        enabled_(isatty(STDERR_FILENO) != 0),
        begin_(std::chrono::steady_clock::now()),
        last_(begin_) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void operator()(std::int64_t hit) {
    if (!enabled_ || (hit & 0x3fff) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - begin_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) {
      return;
    }
    last_ = now;
    shown_ = true;
    fmt::print(stderr, "\rbqsim: t = {} of {} ({}%)", static_cast<double>(hit) * base_,
               static_cast<double>(hits_ - 1) * base_, 100 * hit / hits_);
  }

 private:
  std::int64_t hits_;
  double base_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point begin_;
  std::chrono::steady_clock::time_point last_;
};

// The log as CSV, written as the run makes it.
class CsvLog final : public LogSink {
 public:
  CsvLog(OutputFile& out, std::span<const std::string> header) : writer_(out, header) {}
  void row(std::span<const double> values) override { writer_.row(values); }

 private:
  CsvWriter writer_;
};

}  // namespace

void runModel(const RunOptions& options) {
  ModelOptions modelOptions;
  modelOptions.overrides = options.overrides;
  modelOptions.searchFolders = options.searchFolders;
  modelOptions.host.trace = options.trace ? stderr : nullptr;
  ModelRoles roles;
  Model model = loadModel(options.model, modelOptions, roles);
  applyStopTime(model, options.stop);
  const std::int64_t hits = hitCount(model.stopTime, model.basePeriod);
  Simulation simulation(model);
  LogRow log(model, model.logged);

  // Every output is checked and opened before the run, and put in place
  // only when all of them are ready.
  OutputSet outputs;
  protectModelFiles(outputs, model);
  OutputFile* csv = options.output.empty() ? nullptr : &outputs.add(options.output, "--output");
  OutputFile* plot = nullptr;
  if (!options.plot.empty()) {
    plot = &outputs.add(options.plot, "--plot");
    requireLoopPlot(model, roles, options.plot);
  }
  OutputFile* summary =
      options.quiet ? nullptr
                    : &outputs.add("-", "the summary (standard output; --quiet leaves it out)");
  OutputFile* json = options.summary.empty() ? nullptr : &outputs.add(options.summary, "--summary");

  // What the run keeps of its log, row by row: nothing of a row outlives
  // the next one but the summary's figures and the plot's columns.
  std::vector<LogSink*> sinks;
  std::optional<CsvLog> csvLog;
  if (csv != nullptr) sinks.push_back(&csvLog.emplace(*csv, log.header()));
  NonFiniteWatch watch(log.columns());
  sinks.push_back(&watch);
  std::optional<RunReport> report;
  const bool summarize = summary != nullptr || json != nullptr;
  if (summarize || plot != nullptr) {
    MetricOptions metrics = options.metrics;
    metrics.window = roles.loop.evaluate;
    std::optional<std::pair<double, double>> window;
    if (options.plotFrom || options.plotTo) {
      window.emplace(options.plotFrom.value_or(-std::numeric_limits<double>::infinity()),
                     options.plotTo.value_or(std::numeric_limits<double>::infinity()));
    }
    sinks.push_back(
        &report.emplace(model, roles, log, metrics, hits, options.plot, summarize, window));
  }

  {
    Progress progress(hits, model.basePeriod);
    simulation.run(hits, [&](std::int64_t hit, double t) {
      const auto row = log.read(t);
      for (LogSink* sink : sinks) sink->row(row);
      progress(hit);
    });
  }

  const std::vector<NonFiniteSignal> nonFinite = warnNonFinite(watch, log);

  std::optional<Summary> figures;
  if (summarize) figures = report->finish();
  if (figures && variableStep(model.solver.kind)) {
    const SolverCounts counts = simulation.solverCounts();
    figures->solver = SolverSteps{std::string(solverName(model.solver.kind)), model.solver.rtol,
                                  model.solver.atol, counts.taken, counts.rejected};
  }
  // The plot before the summary: of all outputs it is the likeliest to fail.
  if (plot != nullptr) report->drawPlot(*plot);
  if (summary != nullptr || json != nullptr) {
    if (summary != nullptr) {
      const std::string text = summaryText(*figures, {options.steps, csv != nullptr});
      std::fwrite(text.data(), 1, text.size(), summary->stream());
    }
    if (json != nullptr) {
      const RunSettings settings{options.model.string(), model.basePeriod, model.stopTime,
                                 options.overrides};
      const std::string text = summaryJson(*figures, settings, nonFinite);
      std::fwrite(text.data(), 1, text.size(), json->stream());
    }
  }
  // The blocks' storage is given back and their libraries unloaded before
  // any output is put in place: a heap a block wrecked, found out there,
  // or a crash in a library's destructors leaves the old outputs as they were.
  model.blocks.clear();
  outputs.commit();
}

}  // namespace bqsim
