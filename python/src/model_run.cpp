// A model's run for the Python package: the steps of `bqsim run` with the log
// kept in columns instead of written as CSV.
#include "model_run.hpp"

#include "bqsim/metrics.hpp"
#include "bqsim/model.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/run_report.hpp"
#include "bqsim/run_steps.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary_json.hpp"

namespace bqpy {

namespace {

// Checking and running both build their model here, so a check meets the same overrides, search
// folders and library loader as a run. When text is given, the file is not read for the model; its
// path is still passed along with the text.
bqsim::Model load(const ModelSource& source, const HostSetup& host, bqsim::ModelRoles& roles) {
  bqsim::ModelOptions options;
  options.overrides = source.overrides;
  options.searchFolders = source.searchFolders;
  options.builtinBlocks = host.builtinBlocks;
  options.loadLibrary = host.loadLibrary;
  return source.text ? bqsim::loadModelText(*source.text, source.file, options, roles)
                     : bqsim::loadModel(source.file, options, roles);
}

// The log as columns, each value written where its column's array has it.
class ColumnLog final : public bqsim::LogSink {
 public:
  // Needs log.rows set beforehand: the whole buffer is sized here, and row() writes without
  // growing it or checking its end, so at most log.rows rows may follow.
  ColumnLog(RunLog& log, std::size_t columns) : log_(log) { log_.data.resize(columns * log_.rows); }
  void row(std::span<const double> values) override {
    // With 100 rows and 3 columns, the third hit starts at data[2] and steps by 100, so it fills
    // data[2], data[102] and data[202].
    double* at = log_.data.data() + next_++;
    for (const double value : values) {
      *at = value;
      at += log_.rows;
    }
  }

 private:
  RunLog& log_;
  std::size_t next_ = 0;
};

}  // namespace

std::vector<std::string> checkModel(const ModelSource& source, const HostSetup& host) {
  bqsim::ModelRoles roles;
  bqsim::Model model = load(source, host, roles);
  return bqsim::LogRow(model, model.logged).header();
}

std::unique_ptr<RunLog> runModel(const ModelSource& source, const HostSetup& host,
                                 std::optional<double> stopTime, bool log,
                                 const std::atomic<bool>& stop) {
  bqsim::ModelRoles roles;
  bqsim::Model model = load(source, host, roles);
  bqsim::applyStopTime(model, stopTime);
  // Counted only after applyStopTime, because the count is taken from the model's stop time.
  const std::int64_t hits = bqsim::hitCount(model.stopTime, model.basePeriod);
  bqsim::Simulation simulation(model);
  bqsim::LogRow row(model, model.logged);

  auto result = std::make_unique<RunLog>();
  result->header = row.header();
  std::vector<bqsim::LogSink*> sinks;
  std::optional<ColumnLog> columns;
  if (log) {
    // Must come before the emplace below, whose constructor sizes the buffer from it. Without a
    // log, rows stays 0 and data empty, though the header is filled all the same.
    result->rows = static_cast<std::size_t>(hits);
    sinks.push_back(&columns.emplace(*result, row.columns()));
  }
  bqsim::NonFiniteWatch watch(row.columns());
  sinks.push_back(&watch);
  bqsim::MetricOptions metrics;
  metrics.window = roles.loop.evaluate;
  bqsim::RunReport report(model, roles, row, metrics, hits, {}, true);
  sinks.push_back(&report);

  try {
    simulation.run(hits, [&](std::int64_t, double t) {
      const auto values = row.read(t);
      for (bqsim::LogSink* sink : sinks) sink->row(values);
      // Tested after the sinks have had the row, so the hit at which a run stops is still recorded
      // whole. The throw is the way out of simulation.run().
      if (stop.load(std::memory_order_relaxed)) throw RunInterrupted{};
    });
  } catch (const RunInterrupted&) {
    // Stopped between hits: the blocks end their run as at its last hit.
    for (const auto& block : model.blocks) block->terminate();
    throw;
  }

  // Reached only by a run that went to its end: an interrupted one has no summary, and its partial
  // log is freed as the exception passes.
  const std::vector<bqsim::NonFiniteSignal> nonFinite = bqsim::warnNonFinite(watch, row);
  const bqsim::Summary figures = report.finish();
  const bqsim::RunSettings settings{source.file.string(), model.basePeriod, model.stopTime,
                                    source.overrides};
  result->summaryJson = bqsim::summaryJson(figures, settings, nonFinite);
  return result;
}

}  // namespace bqpy
