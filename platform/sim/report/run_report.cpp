/*
 * Turns the logged rows of a run into a summary and, if asked, a plot, one row at a time. The
 * constructor picks one of three modes, identification first, then loop, then plain, and resolves
 * the signals to column numbers so that row() only has to index. It also works out how many rows
 * fall in the drawing window, since a PlotStream needs its sample count and time range before the
 * first row. After the last row, finish() gives the summary and drawPlot() draws the stream; both
 * follow the mode chosen at construction.
 */
#include "bqsim/run_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/identify_plot.hpp"
#include "bqsim/loop_process.hpp"
#include "bqsim/plot.hpp"
#include "bqsim/run_plot.hpp"
#include "critical_point.hpp"

namespace bqsim {

namespace {

// Signals with a role in the loop are always logged; a role the loop does
// not name has no column.
std::size_t loggedIndex(const Model& model, const PortRef& signal) {
  std::size_t index = 0;
  while (model.logged[index].text != signal.text) ++index;
  return index;
}

// Gives the column of one element of a signal: if a wide signal starts at column 4, its element 2
// is in column 6.
std::size_t columnIndex(const Model& model, const LogRow& log, const PortRef& signal,
                        std::size_t element = 0) {
  return log.firstColumnOf(loggedIndex(model, signal)) + element;
}

std::optional<std::size_t> columnIfNamed(const Model& model, const LogRow& log,
                                         const PortRef& signal) {
  // A negative block index marks a role the model does not name; it must be caught here because
  // the search in loggedIndex() has no end test.
  if (signal.block < 0) return std::nullopt;
  return columnIndex(model, log, signal);
}

// Why the run's process has no exact coefficients, in words.
std::string noExactModel(int index, std::string_view table) {
  if (index < 0) return fmt::format("[{}] names no process", table);
  return fmt::format("the [{}] process is no process block", table);
}

// The critical-point block's period, or without one the estimator's, at
// which the summary computes the pair itself.
double identifyCriticalPeriod(const Model& model, const ModelRoles& modelRoles) {
  const IdentifyRoles& roles = modelRoles.identify;
  const PortRef& source = roles.critical ? *roles.critical : roles.estimate;
  return model.blocks[static_cast<std::size_t>(source.block)]->samplePeriod();
}

// A crossover at z = 1 has no period to draw.
std::optional<double> drawnPeriod(const Tuning& exact) {
  if (std::isfinite(exact.criticalPeriod)) return exact.criticalPeriod;
  return std::nullopt;
}

RunFacts runFacts(const Model& model) {
  RunFacts facts;
  facts.model = model.file.filename().string();
  facts.period = model.basePeriod;
  return facts;
}

// An exact model stated in the identify table wins; only without one is it to be derived from the
// process block. If that fails too, the setup carries the reason in words.
LoopSetup identifySetup(const Model& model, const ModelRoles& modelRoles) {
  const IdentifyRoles& roles = modelRoles.identify;
  LoopSetup setup;
  setup.identification = true;
  setup.criticalPeriod = identifyCriticalPeriod(model, modelRoles);
  setup.exactModel = roles.exact;
  if (!roles.exact) {
    setup.process = discreteProcess(model, roles.process);
    if (!setup.process) setup.noExactModel = noExactModel(roles.process, "identify");
  }
  return setup;
}

LoopSetup loopSetup(const Model& model, const ModelRoles& modelRoles,
                    const MetricOptions& metrics) {
  LoopSetup setup;
  setup.metrics = metrics;
  setup.selfTuning = modelRoles.loop.selfTuning();
  // A loop that does not tune itself returns here, before its critical role is used as a block
  // index.
  if (!setup.selfTuning) return setup;
  setup.criticalPeriod = model.blocks[modelRoles.loop.critical.block]->samplePeriod();
  setup.process = discreteProcess(model, modelRoles.loop.process);
  if (!setup.process) setup.noExactModel = noExactModel(modelRoles.loop.process, "loop");
  return setup;
}

}  // namespace

// State of the loop mode. The optional columns are empty for roles the model does not name, and
// row() tests each before reading. The plot is added after construction, because its reference
// lines come from the builder's exact result.
struct RunReport::Loop {
  Loop(const Model& model, const ModelRoles& modelRoles, const LogRow& log,
       const MetricOptions& metrics)
      : builder(runFacts(model), loopSetup(model, modelRoles, metrics)),
        setpoint(columnIndex(model, log, modelRoles.loop.setpoint)),
        output(columnIndex(model, log, modelRoles.loop.output)),
        control(columnIfNamed(model, log, modelRoles.loop.control)),
        input(columnIfNamed(model, log, modelRoles.loop.input)),
        critical(columnIfNamed(model, log, modelRoles.loop.critical)),
        estimate(columnIfNamed(model, log, modelRoles.loop.estimate)) {}

  SummaryBuilder builder;
  std::size_t setpoint, output;
  std::optional<std::size_t> control, input, critical, estimate;
  // Overwritten by each row when a summary is wanted, so that finish() passes on the final
  // estimate.
  std::array<double, 6> theta{};  // of the last row
  std::optional<PlotStream> plot;
};

// The signals a [plot] table names, in stacked panels; every element of a
// wide signal is a series of its own.
struct RunReport::Signals {
  Signals(const Model& model, const ModelRoles& modelRoles, const LogRow& log,
          const std::filesystem::path& plot, std::size_t samples, double first, double last) {
    Figure figure = plotFrame(model, modelRoles, plot);
    figure.output = plot;
    for (const std::vector<PortRef>& group : modelRoles.plot.panels) {
      PlotPanel panel;
      std::vector<std::string> names;
      for (const PortRef& ref : group) {
        const auto width = static_cast<std::size_t>(
            std::max(model.blocks[static_cast<std::size_t>(ref.block)]->outputWidth(ref.port), 1));
        names.push_back(ref.text);
        for (std::size_t e = 0; e < width; ++e) {
          // The column and its series are added together, which keeps index i the same in columns,
          // drawn and the stream's series. A signal of width 3 gives three series marked [0] to
          // [2], while the axis label names it once.
          columns.push_back(columnIndex(model, log, ref, e));
          panel.series.push_back({width == 1 ? ref.text : fmt::format("{}[{}]", ref.text, e), {}});
        }
      }
      panel.yLabel = fmt::format("{}", fmt::join(names, ", "));
      figure.panels.push_back(std::move(panel));
    }
    drawn.resize(columns.size());
    stream.emplace(figure, plot, samples, first, last);
  }

  std::vector<std::size_t> columns;  // of each series, panel by panel
  std::vector<double> drawn;         // one row's values of them
  std::optional<PlotStream> stream;
};

// State of the identification mode. The estimate must be a logged signal, whereas the
// critical-point columns are optional; criticalPeriod is kept for the rows where the pair has to
// be computed.
struct RunReport::Identify {
  Identify(const Model& model, const ModelRoles& modelRoles, const LogRow& log)
      : builder(runFacts(model), identifySetup(model, modelRoles)),
        criticalPeriod(identifyCriticalPeriod(model, modelRoles)),
        estimate(columnIndex(model, log, modelRoles.identify.estimate)) {
    if (modelRoles.identify.critical)
      critical = columnIndex(model, log, *modelRoles.identify.critical);
  }

  SummaryBuilder builder;
  double criticalPeriod;
  std::size_t estimate;
  // Without a critical-point block the pair is computed here, with the
  // block's routine.
  std::optional<std::size_t> critical;
  std::array<double, 6> theta{};
  std::optional<IdentifyPlot> plot;
};

RunReport::RunReport(const Model& model, const ModelRoles& modelRoles, const LogRow& log,
                     const MetricOptions& metrics, std::int64_t hits,
                     const std::filesystem::path& plot, bool summary,
                     std::optional<std::pair<double, double>> window)
    : summary_(summary), window_(window) {
  // The first and last hit drawn, and their times, computed as the run computes them.
  const auto timeOf = [&](std::int64_t k) { return static_cast<double>(k) * model.basePeriod; };
  std::int64_t firstHit = 0;
  // With no hits this stays at 0 rather than -1; the sample count below handles that case by
  // itself.
  std::int64_t lastHit = std::max<std::int64_t>(hits - 1, 0);
  if (window) {
    // Near the hit by division, then exactly by the times themselves.
    const auto near = [&](double t) {
      // The clamp keeps a window far outside the run, or an infinite bound, within what the
      // integer cast can hold. Values of -1 and one past the last hit remain possible, so a window
      // that misses the run can be told apart.
      const double k = std::floor(t / model.basePeriod);
      return static_cast<std::int64_t>(std::clamp(k, -1.0, static_cast<double>(lastHit) + 1.0));
    };
    const std::int64_t end = lastHit;
    // Division can land one hit off, so the search starts a hit early and steps forward on the
    // real times. With a period of 0.1, 11 hits and a window from 0.3 to 0.5, 0.3 / 0.1 rounds
    // down to 2, the search starts at hit 1 and stops at 3. The other end starts at 6 and steps
    // back to 5, which makes three samples.
    firstHit = std::max<std::int64_t>(near(window->first) - 1, 0);
    while (firstHit <= end && timeOf(firstHit) < window->first) ++firstHit;
    lastHit = std::min(near(window->second) + 1, end);
    while (lastHit >= 0 && timeOf(lastHit) > window->second) --lastHit;
  }
  // Both ends are drawn, hence the + 1. A window before or after the whole run leaves the last hit
  // below the first and counts as no samples.
  const auto samples = hits <= 0 || lastHit < firstHit
                           ? std::size_t{0}
                           : static_cast<std::size_t>(lastHit - firstHit + 1);
  const double first = timeOf(firstHit);
  const double last = timeOf(lastHit);
  if (modelRoles.identify.present) {
    identify_ = std::make_unique<Identify>(model, modelRoles, log);
    if (!plot.empty()) {
      IdentifyTruth truth;
      // The builder has to exist by now, as it supplies the true values the plot shows beside the
      // estimates.
      truth.coefficients = identify_->builder.exactModel();
      if (const auto& exact = identify_->builder.exact()) {
        truth.criticalGain = exact->criticalGain;
        truth.criticalPeriod = drawnPeriod(*exact);
      }
      identify_->plot.emplace(plotFrame(model, modelRoles, plot), truth, plot, samples, first,
                              last);
    }
  } else if (modelRoles.loop.present) {
    loop_ = std::make_unique<Loop>(model, modelRoles, log, metrics);
    if (!plot.empty()) {
      const Figure frame = plotFrame(model, modelRoles, plot);
      LoopTruth truth;
      if (const auto& exact = loop_->builder.exact()) {
        truth.criticalGain = exact->criticalGain;
        truth.criticalPeriod = drawnPeriod(*exact);
      }
      // These flags fix which panels the figure has, and row() must supply its values in the same
      // order.
      const LoopPanels panels{loop_->control.has_value(), loop_->input.has_value(),
                              modelRoles.loop.selfTuning()};
      Figure figure = loopPlot(plot, frame.title, {}, truth, panels);
      // loopPlot() gets only the title from the frame, so the format and axis label are carried
      // over separately.
      figure.format = frame.format;
      figure.xLabel = frame.xLabel;
      loop_->plot.emplace(figure, plot, samples, first, last);
    }
  } else {
    builder_.emplace(runFacts(model));
    // Without a plot table there is nothing to draw, and signals_ stays null.
    if (!plot.empty() && modelRoles.plot.present) {
      signals_ = std::make_unique<Signals>(model, modelRoles, log, plot, samples, first, last);
    }
  }
}

RunReport::~RunReport() = default;

void RunReport::row(std::span<const double> values) {
  const double t = values[0];
  // The window limits the drawing alone: the builders below get every row, inside it or not.
  const bool inWindow = !window_ || (t >= window_->first && t <= window_->second);
  if (loop_) {
    Loop& loop = *loop_;
    const double Ks = loop.critical ? values[*loop.critical] : 0.0;
    // The critical-point signal is two columns wide, with the gain first and the period right
    // after it.
    const double Tc = loop.critical ? values[*loop.critical + 1] : 0.0;
    if (summary_) {
      loop.builder.hit(LoopSample{t, values[loop.setpoint], values[loop.output], Ks, Tc});
      if (loop.estimate) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(*loop.estimate), 6,
                    loop.theta.begin());
      }
    }
    if (loop.plot && inWindow) {
      // The series in the order of the figure's panels.
      std::array<double, 6> drawn{values[loop.setpoint], values[loop.output]};
      std::size_t n = 2;
      if (loop.control) drawn[n++] = values[*loop.control];
      if (loop.input) drawn[n++] = values[*loop.input];
      if (loop.critical) {
        drawn[n++] = Ks;
        drawn[n++] = Tc;
      }
      loop.plot->add(t, std::span<const double>(drawn.data(), n));
    }
  } else if (identify_) {
    Identify& id = *identify_;
    // The estimate is copied before anything else, since criticalPoint() may read it below, and
    // the copy left by the last row is what finish() uses.
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(id.estimate), 6, id.theta.begin());
    std::array<double, 2> pair{};
    if (id.critical) {
      pair = {values[*id.critical], values[*id.critical + 1]};
    } else {
      criticalPoint(id.theta.data(), id.criticalPeriod, pair.data());
    }
    if (summary_) id.builder.hit(t, id.theta, pair);
    if (id.plot && inWindow) id.plot->add(t, id.theta, pair);
  } else {
    if (summary_) builder_->hit(t);
    if (signals_ && inWindow) {
      // One buffer sized at construction serves every row, filled in the order of the figure's
      // series.
      for (std::size_t i = 0; i < signals_->columns.size(); ++i) {
        signals_->drawn[i] = values[signals_->columns[i]];
      }
      signals_->stream->add(t, signals_->drawn);
    }
  }
}

// Tests the modes in turn; builder_ is filled only when neither of the other two was set up, so
// the last line may rely on it.
Summary RunReport::finish() {
  if (loop_) return loop_->builder.finish(loop_->theta);
  if (identify_) return identify_->builder.finish(identify_->theta);
  return builder_->finish();
}

// At most one of these streams exists, because the constructor sets up a single mode. With no plot
// requested the call does nothing.
void RunReport::drawPlot(OutputFile& out) {
  if (loop_ && loop_->plot) loop_->plot->draw(out);
  if (identify_ && identify_->plot) identify_->plot->draw(out);
  if (signals_) signals_->stream->draw(out);
}

}  // namespace bqsim
