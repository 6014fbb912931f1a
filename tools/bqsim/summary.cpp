#include "summary.hpp"

#include <fmt/format.h>

#include <cmath>

#include "bqsim/builtin.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "bqsim/metrics.hpp"
#include "bqsim/plot.hpp"
#include "critical_point.hpp"

namespace bqsim {

namespace {

// Signals with a role in the loop are always logged.
std::size_t loggedIndex(const Model& model, const PortRef& signal) {
  std::size_t index = 0;
  while (model.logged[index].text != signal.text) ++index;
  return index;
}

// The last logged value of each element of a signal.
std::vector<double> finalValues(const Model& model, const Recorder& log, const PortRef& signal) {
  const std::size_t first = log.firstColumnOf(loggedIndex(model, signal));
  const auto width = static_cast<std::size_t>(model.blocks[signal.block]->outputWidth(signal.port));
  const auto last = log.row(log.rows() - 1);
  return {last.begin() + static_cast<std::ptrdiff_t>(first),
          last.begin() + static_cast<std::ptrdiff_t>(first + width)};
}

// Column of element `element` of a logged signal.
std::vector<double> columnOf(const Model& model, const Recorder& log, const PortRef& signal,
                             std::size_t element = 0) {
  return log.column(log.firstColumnOf(loggedIndex(model, signal)) + element);
}

void printStepMetrics(std::FILE* out, const Model& model, const Recorder& log) {
  const auto t = log.column(0);
  const auto r = columnOf(model, log, model.loop.setpoint);
  const auto y = columnOf(model, log, model.loop.output);
  const auto steps = measureSteps(t, r, y);
  if (steps.empty()) return;
  fmt::print(out, "setpoint steps (docs/metrics.md)\n");
  fmt::print(out, "  {:>10} {:>9} {:>9} {:>10} {:>10} {:>10} {:>11} {:>11} {:>11}\n", "time",
             "from", "to", "overshoot%", "rise", "settling", "IAE", "ISE", "ITAE");
  for (const StepMetrics& s : steps) {
    fmt::print(out,
               "  {:>10.6g} {:>9.4g} {:>9.4g} {:>10.4g} {:>10.4g} {:>10.4g} {:>11.5g} {:>11.5g} "
               "{:>11.5g}\n",
               s.time, s.from, s.to, s.overshoot, s.riseTime, s.settlingTime, s.iae, s.ise, s.itae);
  }
}

std::string joined(std::span<const double> values) {
  std::string text;
  for (double v : values) text += fmt::format(" {:>12.6g}", v);
  return text;
}

void printCriticalPoint(std::FILE* out, std::string_view label, double Ks, double Tc) {
  fmt::print(out,
             "  {:<10} critical gain {:<12.6g} critical period {:<12.6g} Kp {:<10.6g} Ti {:.6g}\n",
             label, Ks / 0.0001, Tc, proportionalGain(Ks), resetTime(Tc));
}

}  // namespace

double proportionalGain(double scaledCriticalGain) {
  return 0.45 * (0.001 * scaledCriticalGain + 0.7);
}

double resetTime(double criticalPeriod) { return 0.83 * (criticalPeriod + 20.0); }

std::optional<std::array<double, 6>> exactProcessModel(const Model& model) {
  if (model.loop.process < 0) return std::nullopt;
  const auto* process = dynamic_cast<const ProcessBlock*>(model.blocks[model.loop.process].get());
  if (process == nullptr || process->deadTimeSamples() != 0) return std::nullopt;
  const DiscreteTransferFunction& tf = process->discrete();
  const std::size_t order = tf.den.size() - 1;
  if (order > 3 || tf.num[0] != 0.0) return std::nullopt;
  // Of lower order, multiplied through by z until it is a cubic.
  std::array<double, 6> theta{};
  for (std::size_t i = 0; i < order; ++i) {
    theta[i] = tf.num[i + 1];
    theta[3 + i] = tf.den[i + 1];
  }
  return theta;
}

void printSummary(std::FILE* out, const Model& model, const Recorder& log) {
  fmt::print(out, "{}: {} hits of {} (t = 0 to {})\n", model.file.filename().string(), log.rows(),
             model.basePeriod,
             formatNumber(static_cast<double>(log.rows() - 1) * model.basePeriod));
  if (!model.loop.present || log.rows() == 0) return;

  printStepMetrics(out, model, log);

  const std::vector<double> estimate = finalValues(model, log, model.loop.estimate);
  const std::vector<double> pair = finalValues(model, log, model.loop.critical);
  fmt::print(out, "model             {:>12} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "b0", "b1", "b2",
             "a1", "a2", "a3");
  fmt::print(out, "  estimated     {}\n", joined(estimate));
  const auto exact = exactProcessModel(model);
  if (exact) fmt::print(out, "  exact (ZOH)   {}\n", joined(*exact));
  fmt::print(out, "critical point and tuning\n");
  printCriticalPoint(out, "estimated", pair[0], pair[1]);
  if (exact) {
    double exactPair[2];
    criticalPoint(exact->data(), model.blocks[model.loop.critical.block]->samplePeriod(),
                  exactPair);
    printCriticalPoint(out, "exact", exactPair[0], exactPair[1]);
  }
}

}  // namespace bqsim

namespace bqsim {

void requireLoopPlot(const Model& model, const std::filesystem::path& png) {
  if (!model.loop.present) {
    throw Error(fmt::format("--plot {}: {} has no [loop] table naming the signals to draw",
                            png.string(), model.file.string()));
  }
  requireGnuplot(png);
}

void plotLoop(const Model& model, const Recorder& log, OutputFile& png) {
  const auto t = log.column(0);
  const auto r = columnOf(model, log, model.loop.setpoint);
  const auto y = columnOf(model, log, model.loop.output);
  const auto u = columnOf(model, log, model.loop.control);
  const auto gain = columnOf(model, log, model.loop.critical, 0);
  const auto period = columnOf(model, log, model.loop.critical, 1);
  drawPlot(loopPlot(png.target(), model.file.filename().string(), {t, r, y, u, gain, period}), png);
}

}  // namespace bqsim
