/*
 * Turns the log rows of a run into summary figures and a plot, and prints the figures as text.
 * RunReport settles on one of three modes when it is made: identification, control loop, or a
 * plain count of hits, with identification first if a model has both tables. It looks up the log
 * columns once, then row feeds the builder and the plot hit by hit, so no earlier rows have to be
 * kept. After the last row, finish gives the Summary that printSummary lays out, and drawPlot
 * draws the picture.
 */
#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "bqsim/builtin.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "bqsim/identify_plot.hpp"
#include "bqsim/plot.hpp"
#include "critical_point.hpp"

namespace bqsim {

namespace {

// Signals with a role in the loop are always logged.
std::size_t loggedIndex(const Model& model, const PortRef& signal) {
  // The search has no end test: it relies on the signal being in model.logged, where it is matched
  // by its text.
  std::size_t index = 0;
  while (model.logged[index].text != signal.text) ++index;
  return index;
}

std::size_t columnIndex(const Model& model, const LogRow& log, const PortRef& signal,
                        std::size_t element = 0) {
  // A signal with several elements takes neighbouring columns, so an element is reached by its
  // offset from the first.
  return log.firstColumnOf(loggedIndex(model, signal)) + element;
}

// Null covers two cases: a negative index, meaning that no process is named, and a block of
// another type. noExactModel tells them apart from the same index.
const ProcessBlock* processBlock(const Model& model, int index) {
  if (index < 0) return nullptr;
  return dynamic_cast<const ProcessBlock*>(
      model.blocks[static_cast<std::size_t>(index)].block.get());
}

// Why the run's process has no exact coefficients, in words.
std::string noExactModel(int index, std::string_view table) {
  // Called after discreteProcess has returned nothing, so an index of 0 or more here means a block
  // of the wrong type.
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

std::optional<DiscreteProcess> discreteProcess(const Model& model, int index) {
  const ProcessBlock* process = processBlock(model, index);
  if (process == nullptr) return std::nullopt;
  return DiscreteProcess{process->discrete().num, process->discrete().den,
                         process->deadTimeSamples()};
}

// 10001 as "10,001".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 10001 that is at
    // i = 2, with three left. The test on i keeps 100 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string number(double v) {
  // An infinite value stands for something that did not happen. Minus infinity and NaN are not
  // caught here and print as numbers do.
  if (std::isinf(v) && v > 0) return "never";
  return fmt::format("{:.6g}", v);
}

// A step figure: five digits say more than any dithered response holds.
std::string figure(double v) {
  if (std::isinf(v) && v > 0) return "never";
  return fmt::format("{:.5g}", v);
}

// Takes a fraction and shows the sign either way: 0.0123 gives +1.230 %.
std::string percent(double fraction) { return fmt::format("{:+.3f} %", 100.0 * fraction); }

// Takes cells that are already text, so that headings, values and percentages share one set of
// column widths.
void printTuningRow(std::FILE* out, std::string_view label, const std::string& gain,
                    const std::string& period, const std::string& kp, const std::string& ti) {
  fmt::print(out, "  {:<15} {:>14} {:>16} {:>10} {:>10}\n", label, gain, period, kp, ti);
}

void printTuning(std::FILE* out, std::string_view label, const Tuning& t) {
  printTuningRow(out, label, number(t.criticalGain), number(t.criticalPeriod), number(t.Kp),
                 number(t.Ti));
}

std::string joined(std::span<const double> values) {
  std::string text;
  for (double v : values) text += fmt::format(" {:>12.6g}", v);
  return text;
}

std::string levels(const MetricOptions& m) {
  // The levels are fractions: 0.1 and 0.9 print as 10–90 %.
  return fmt::format("{:g}–{:g} %", 100.0 * m.riseLow, 100.0 * m.riseHigh);
}

void printAggregate(std::FILE* out, const LoopSummary& loop) {
  const StepAggregate& a = loop.aggregate;
  const std::string where =
      loop.metrics.window ? fmt::format(" in t = {} … {}", formatNumber(loop.metrics.window->first),
                                        formatNumber(loop.metrics.window->second))
                          : "";
  // Segments that were too short to count as steps: 7 segments with 5 steps give "5, and 2
  // segments too short".
  const std::size_t cut = a.segments - a.steps;
  fmt::print(out, "setpoint steps{}: {}{} (--steps lists each; docs/metrics.md)\n", where, a.steps,
             cut == 0 ? "" : fmt::format(", and {} segment{} too short", cut, cut == 1 ? "" : "s"));
  // Without a step there is no median or worst value to show.
  if (a.steps == 0) return;
  fmt::print(out, "  {:<22} {:>10} {:>10}\n", "", "median", "worst");
  const auto row = [&](const std::string& name, const Spread& s, std::string note = "") {
    fmt::print(out, "  {:<22} {:>10} {:>10}{}\n", name, figure(s.median), figure(s.worst), note);
  };
  // The note appears when some steps have no finite rise time, such as "risen in 4 of 5". The
  // settling time below works the same way.
  row(fmt::format("rise time {}", levels(loop.metrics)), a.riseTime,
      a.riseTime.finite < a.steps ? fmt::format("   risen in {} of {}", a.riseTime.finite, a.steps)
                                  : "");
  row(fmt::format("settling time {:g} %", 100.0 * loop.metrics.settleBand), a.settlingTime,
      a.settlingTime.finite < a.steps
          ? fmt::format("   settled in {} of {}", a.settlingTime.finite, a.steps)
          : "");
  row("overshoot %", a.overshoot);
  row("undershoot %", a.undershoot);
  row("peak time", a.peakTime);
  row("IAE", a.iae);
  row("ISE", a.ise);
  row("ITAE", a.itae);
}

void printSteps(std::FILE* out, const LoopSummary& loop) {
  fmt::print(out, "every segment (docs/metrics.md)\n");
  fmt::print(out,
             "  {:>10} {:>8} {:>8} {:>9} {:>9} {:>10} {:>11} {:>9} {:>9} {:>9} {:>10} {:>10} "
             "{:>10}\n",
             "time", "from", "to", "rise", "settling", "overshoot%", "undershoot%", "peak",
             "peak time", "steady", "IAE", "ISE", "ITAE");
  // Goes through the short segments too and marks them. cutShort is read with the same index, so
  // it must be as long as steps. Infinite times print as inf here, not as "never".
  for (std::size_t j = 0; j < loop.steps.size(); ++j) {
    const StepMetrics& s = loop.steps[j];
    fmt::print(out,
               "  {:>10.6g} {:>8.4g} {:>8.4g} {:>9.4g} {:>9.4g} {:>10.4g} {:>11.4g} {:>9.4g} "
               "{:>9.4g} {:>9.4g} {:>10.5g} {:>10.5g} {:>10.5g}{}\n",
               s.time, s.from, s.to, s.riseTime, s.settlingTime, s.overshoot, s.undershoot, s.peak,
               s.peakTime, s.steadyState, s.iae, s.ise, s.itae,
               loop.cutShort[j] ? "  too short: no step" : "");
  }
}

}  // namespace

std::optional<std::array<double, 6>> exactProcessModel(const Model& model,
                                                       const ModelRoles& modelRoles) {
  const auto process = discreteProcess(model, modelRoles.loop.process);
  // Empty when the process is no process block, and also when thirdOrderModel gives no
  // coefficients for it.
  if (!process) return std::nullopt;
  return thirdOrderModel(estimatorReading(*process));
}

void printSummary(std::FILE* out, const Summary& summary, const SummaryFormat& format) {
  const RunFacts& run = summary.run;
  fmt::print(out, "{}: {} hit{}, period {}", run.model, grouped(run.hits), run.hits == 1 ? "" : "s",
             formatNumber(run.period));
  // Without a hit there is no first or last time to print.
  if (run.hits > 0) {
    fmt::print(out, ", t = {} … {}", formatNumber(run.firstTime), formatNumber(run.lastTime));
  }
  fmt::print(out, "\n");
  // A model without loop figures, or a run without hits, gets just the line above and perhaps the
  // note about the log.
  if (summary.loop && run.hits > 0) {
    const LoopSummary& loop = *summary.loop;
    // Coefficients given as such are exact by fiat; a process's are its
    // exact discretisation.
    const std::string_view exactLabel = loop.process ? "exact (ZOH)" : "exact";
    printTuningRow(out, "", "critical gain", "critical period", "Kp", "Ti");
    printTuning(out, "estimated", loop.estimated);
    if (loop.exact) {
      printTuning(out, exactLabel, *loop.exact);
      const Tuning& e = loop.relativeError;
      printTuningRow(out, "relative error", percent(e.criticalGain), percent(e.criticalPeriod),
                     percent(e.Kp), percent(e.Ti));
      // withinHit is empty when the estimate was not inside the band at the end of the run, so the
      // other branch says just that.
      if (loop.withinHit) {
        fmt::print(out, "critical gain within {:g} % of the exact one from hit {} (t = {}) on\n",
                   100.0 * kCriticalGainBand, grouped(*loop.withinHit),
                   formatNumber(loop.withinTime));
      } else {
        fmt::print(out, "critical gain not within {:g} % of the exact one at the end\n",
                   100.0 * kCriticalGainBand);
      }
    } else {
      fmt::print(out, "no exact critical point: {}\n", loop.noExactModel);
    }
    if (loop.beyondModel) {
      // beyondModel must not be set without a process, since it is dereferenced here without a
      // test.
      const DiscreteProcess& p = *loop.process;
      // Each sample of dead time adds one to the order: a denominator of 3 coefficients with 4
      // samples of dead time gives 2 + 4 = 6.
      const std::size_t order = p.den.size() - 1 + static_cast<std::size_t>(p.deadTime);
      fmt::print(out,
                 "a third-order model cannot hold {} (order {} in all): the estimate only "
                 "approximates it\n",
                 p.deadTime == 0 ? "this process" : "the dead time", order);
    }
    // The columns follow the order of the six coefficients in the estimate, the exact model and
    // the errors alike.
    fmt::print(out, "model            {:>12} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "b0", "b1",
               "b2", "a1", "a2", "a3");
    fmt::print(out, "  estimated    {}\n", joined(loop.estimate));
    if (loop.exactModel) {
      fmt::print(out, "  {:<13}{}\n", exactLabel, joined(*loop.exactModel));
      // Errors for the single coefficients are shown for an identification; a control loop gets
      // the exact row without them.
      if (loop.identification) {
        std::string errors;
        // No relative error of an exact 0.
        for (std::size_t i = 0; i < 6; ++i) {
          errors += fmt::format(" {:>12}", (*loop.exactModel)[i] == 0.0
                                               ? std::string("—")
                                               : percent(loop.coefficientError[i]));
        }
        fmt::print(out, "  rel. error   {}\n", errors);
      }
    } else if (loop.beyondModel && loop.process->deadTime > 0) {
      // The process without its dead time, when that part fits the columns.
      DiscreteProcess free = *loop.process;
      // Changes a copy, since the label below still needs the real dead time.
      free.deadTime = 0;
      if (const auto theta = thirdOrderModel(estimatorReading(free))) {
        fmt::print(out, "  {:<13}{}\n", fmt::format("exact × z^-{}", loop.process->deadTime),
                   joined(*theta));
      }
    }
    // Step figures belong to a control loop, so an identification skips them.
    if (!loop.identification) printAggregate(out, loop);
    if (format.steps && !loop.steps.empty()) printSteps(out, loop);
  }
  if (!format.logWritten) {
    fmt::print(out, "log not written: --output FILE keeps it (- for standard output)\n");
  }
}

}  // namespace bqsim

namespace bqsim {

namespace {

// A polynomial in s, descending powers, as "6 s^3 + 11 s^2 + 6 s + 1".
std::string polynomial(std::span<const double> c) {
  // For example 6, -1, 0, 1 gives "6 s^3 - s^2 + 1": the zero term is left out and the factor 1 is
  // not written before a power of s.
  std::string text;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] == 0.0) continue;
    const std::size_t power = c.size() - 1 - i;
    const double magnitude = std::abs(c[i]);
    // Asks whether text is empty, not whether i is 0, so that leading zero coefficients do not
    // leave a stray " + " in front.
    if (text.empty()) {
      if (c[i] < 0) text += "-";
    } else {
      text += c[i] < 0 ? " - " : " + ";
    }
    // A constant term of 1 has to be written, as there is no s to stand for it.
    if (magnitude != 1.0 || power == 0) text += fmt::format("{:g}", magnitude);
    if (power > 0) text += (magnitude != 1.0 ? " s" : "s");
    if (power > 1) text += fmt::format("^{}", power);
  }
  // Nothing is written when all coefficients are 0, so the result would be blank without this.
  return text.empty() ? "0" : text;
}

std::string grouping(const std::string& poly) {
  // Brackets are needed once there is a space: "s" and "6" stay bare, "6 s + 1" becomes "(6 s +
  // 1)".
  return poly.find_first_of(" ") == std::string::npos ? poly : "(" + poly + ")";
}

// The model's file name, and its process as the model gives it.
std::string plotTitle(const Model& model, const ModelRoles& modelRoles) {
  // Prefers the identify table, in the same order as RunReport, so that the title names the
  // process that is plotted.
  const int index =
      modelRoles.identify.present ? modelRoles.identify.process : modelRoles.loop.process;
  std::string title = model.file.filename().string();
  const ProcessBlock* process = processBlock(model, index);
  if (process == nullptr) return title;
  const ContinuousTransferFunction& tf = process->continuous();
  title +=
      fmt::format(": process {} / {}", grouping(polynomial(tf.num)), grouping(polynomial(tf.den)));
  // A dead time of 2 adds " · e^(-2 s)" to the title.
  if (tf.deadTime > 0.0) title += fmt::format(" · e^(-{:g} s)", tf.deadTime);
  return title;
}

}  // namespace

void requireLoopPlot(const Model& model, const ModelRoles& modelRoles,
                     const std::filesystem::path& plot) {
  if (!modelRoles.loop.present && !modelRoles.identify.present) {
    throw Error(
        fmt::format("--plot {}: {} has no [loop] or [identify] table naming the signals to draw",
                    plot.string(), model.file.string()));
  }
  // The format is dropped here and asked for again in plotFrame. runModel comes through here
  // before the simulation, so what these two calls refuse costs no run.
  plotFormat(plot);
  requireGnuplot(plot);
}

namespace {

// Sets just what is known before the first hit; the number of hits and their times are not filled
// in here.
RunFacts runFacts(const Model& model) {
  RunFacts facts;
  facts.model = model.file.filename().string();
  facts.period = model.basePeriod;
  return facts;
}

LoopSetup identifySetup(const Model& model, const ModelRoles& modelRoles) {
  const IdentifyRoles& roles = modelRoles.identify;
  LoopSetup setup;
  setup.identification = true;
  setup.criticalPeriod = identifyCriticalPeriod(model, modelRoles);
  setup.exactModel = roles.exact;
  // Coefficients given in the model take precedence: the process is then not looked up, and
  // setup.process stays empty.
  if (!roles.exact) {
    setup.process = discreteProcess(model, roles.process);
    if (!setup.process) setup.noExactModel = noExactModel(roles.process, "identify");
  }
  return setup;
}

LoopSetup loopSetup(const Model& model, const ModelRoles& modelRoles,
                    const MetricOptions& metrics) {
  LoopSetup setup;
  // A loop's critical role is used without a test, whereas for an identification it is optional.
  setup.criticalPeriod = model.blocks[modelRoles.loop.critical.block]->samplePeriod();
  setup.process = discreteProcess(model, modelRoles.loop.process);
  if (!setup.process) setup.noExactModel = noExactModel(modelRoles.loop.process, "loop");
  setup.metrics = metrics;
  return setup;
}

// The parts of a figure that both kinds of plot share.
Figure plotFrame(const Model& model, const ModelRoles& modelRoles,
                 const std::filesystem::path& plot) {
  Figure frame;
  frame.format = plotFormat(plot);
  frame.title = plotTitle(model, modelRoles);
  frame.xLabel = model.timeUnit;
  return frame;
}

}  // namespace

// What a control loop needs while rows come in. The columns are worked out in the constructor, so
// row does no searching.
struct RunReport::Loop {
  Loop(const Model& model, const ModelRoles& modelRoles, const LogRow& log,
       const MetricOptions& metrics)
      : builder(runFacts(model), loopSetup(model, modelRoles, metrics)),
        setpoint(columnIndex(model, log, modelRoles.loop.setpoint)),
        output(columnIndex(model, log, modelRoles.loop.output)),
        control(columnIndex(model, log, modelRoles.loop.control)),
        critical(columnIndex(model, log, modelRoles.loop.critical)),
        estimate(columnIndex(model, log, modelRoles.loop.estimate)) {}

  SummaryBuilder builder;
  // Columns in a log row. critical is the first of two neighbours, estimate the first of six.
  std::size_t setpoint, output, control, critical, estimate;
  std::array<double, 6> theta{};  // of the last row
  // Empty unless a plot was asked for.
  std::optional<PlotStream> plot;
};

// The counterpart of Loop for an identification, which has no setpoint, output or control to
// follow.
struct RunReport::Identify {
  Identify(const Model& model, const ModelRoles& modelRoles, const LogRow& log)
      : builder(runFacts(model), identifySetup(model, modelRoles)),
        criticalPeriod(identifyCriticalPeriod(model, modelRoles)),
        estimate(columnIndex(model, log, modelRoles.identify.estimate)) {
    // Left empty when the model names no critical-point signal; row tests this at each hit to
    // decide where the pair comes from.
    if (modelRoles.identify.critical)
      critical = columnIndex(model, log, *modelRoles.identify.critical);
  }

  SummaryBuilder builder;
  // Used by row when it computes the pair itself.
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
                     const std::filesystem::path& plot, bool summary)
    : summary_(summary) {
  // Clamped first, because a negative count would become a huge size in the cast.
  const auto samples = static_cast<std::size_t>(std::max<std::int64_t>(hits, 0));
  // The first and last hit's times, computed as the run computes them.
  const double first = 0.0 * model.basePeriod;
  // Hits count from 0, so 101 hits with a period of 0.5 end at 100 * 0.5 = 50. With no hits the
  // last time is 0, not negative.
  const double last = static_cast<double>(std::max<std::int64_t>(hits - 1, 0)) * model.basePeriod;
  if (modelRoles.identify.present) {
    identify_ = std::make_unique<Identify>(model, modelRoles, log);
    if (!plot.empty()) {
      IdentifyTruth truth;
      // The true values come from the builder, so the plot and the summary cannot disagree about
      // them.
      truth.coefficients = identify_->builder.exactModel();
      // Without an exact critical point, truth keeps its defaults for these two values.
      if (const auto& exact = identify_->builder.exact()) {
        truth.criticalGain = exact->criticalGain;
        truth.criticalPeriod = exact->criticalPeriod;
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
        truth.criticalPeriod = exact->criticalPeriod;
      }
      // loopPlot builds the figure from the title and the true values; format and axis label are
      // carried over from the frame afterwards.
      Figure figure = loopPlot(plot, frame.title, {}, truth);
      figure.format = frame.format;
      figure.xLabel = frame.xLabel;
      loop_->plot.emplace(figure, plot, samples, first, last);
    }
  } else {
    // With neither table there are just hits to count. runModel does not come here for a plot, as
    // requireLoopPlot has refused such a model.
    builder_.emplace(runFacts(model));
  }
}

// Defined here, where Loop and Identify are complete types, because the destructor of a unique_ptr
// needs them complete.
RunReport::~RunReport() = default;

void RunReport::row(std::span<const double> values) {
  // Column 0 of a log row is the time; the signals follow it.
  const double t = values[0];
  if (loop_) {
    Loop& loop = *loop_;
    const double Ks = values[loop.critical];
    const double Tc = values[loop.critical + 1];
    // When just a plot is wanted, the builder is not fed and theta stays at zero.
    if (summary_) {
      loop.builder.hit(LoopSample{t, values[loop.setpoint], values[loop.output], Ks, Tc});
      // Copied because the row is valid for this call alone, while finish needs the last six
      // coefficients.
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(loop.estimate), 6,
                  loop.theta.begin());
    }
    if (loop.plot) {
      // Passed by position, so the order here has to agree with the curves of the figure from
      // loopPlot.
      const double drawn[] = {values[loop.setpoint], values[loop.output], values[loop.control], Ks,
                              Tc};
      loop.plot->add(t, drawn);
    }
  } else if (identify_) {
    Identify& id = *identify_;
    // Copied even without a summary, unlike in the loop branch, since criticalPoint and the plot
    // read theta as well.
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(id.estimate), 6, id.theta.begin());
    std::array<double, 2> pair{};
    if (id.critical) {
      pair = {values[*id.critical], values[*id.critical + 1]};
    } else {
      // Fills the same two places as the logged pair, so the builder and the plot below need not
      // know which source was used.
      criticalPoint(id.theta.data(), id.criticalPeriod, pair.data());
    }
    if (summary_) id.builder.hit(t, id.theta, pair);
    if (id.plot) id.plot->add(t, id.theta, pair);
  } else if (summary_) {
    builder_->hit(t);
  }
}

Summary RunReport::finish() {
  // Call this after the last row: theta then holds the final estimate. After a run without rows it
  // is all zeros.
  if (loop_) return loop_->builder.finish(loop_->theta);
  if (identify_) return identify_->builder.finish(identify_->theta);
  return builder_->finish();
}

void RunReport::drawPlot(OutputFile& out) {
  // At most one of loop_ and identify_ is set, so at most one plot is drawn; without a plot
  // nothing happens.
  if (loop_ && loop_->plot) loop_->plot->draw(out);
  if (identify_ && identify_->plot) identify_->plot->draw(out);
}

}  // namespace bqsim
