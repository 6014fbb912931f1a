/*
 * Lays out a Summary as plain text for a reader at a terminal. summaryText writes the headline and
 * solver line, then branches: a loop that does not tune itself gets only its setpoint steps, while
 * a self-tuning one gets the tuning table, margins and model coefficients first. A run without
 * hits gets no loop section. The print helpers append through copies of one output iterator, so
 * the order of the calls is the order of the text.
 */
#include "bqsim/summary_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "bqsim/csv.hpp"
#include "bqsim/step_figures.hpp"

namespace bqsim {

namespace {

using Out = std::back_insert_iterator<std::string>;

// 10001 as "10,001".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from it to the end are a multiple of three. In
    // 10001 that holds at i = 2, where three are left; i > 0 keeps 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// Only a positive infinity reads as never; a negative one and a NaN keep their usual spelling.
std::string number(double v) {
  if (std::isinf(v) && v > 0) return "never";
  return fmt::format("{:.6g}", v);
}

// A step figure: five digits say more than any dithered response holds.
std::string figureText(double v) {
  if (std::isinf(v) && v > 0) return "never";
  return fmt::format("{:.5g}", v);
}

// Takes a fraction and always shows the sign: 0.0123 gives "+1.230 %".
std::string percent(double fraction) { return fmt::format("{:+.3f} %", 100.0 * fraction); }

// Takes finished texts, not numbers, so that the heading, the values and the percentages share one
// set of column widths.
void printTuningRow(Out out, std::string_view label, const std::string& gain,
                    const std::string& period, const std::string& kp, const std::string& ti) {
  fmt::format_to(out, "  {:<15} {:>14} {:>16} {:>10} {:>10}\n", label, gain, period, kp, ti);
}

void printTuning(Out out, std::string_view label, const Tuning& t) {
  printTuningRow(out, label, number(t.criticalGain), number(t.criticalPeriod), number(t.Kp),
                 number(t.Ti));
}

// The leading space keeps neighbours apart even when a number fills its twelve places.
std::string joined(std::span<const double> values) {
  std::string text;
  for (double v : values) text += fmt::format(" {:>12.6g}", v);
  return text;
}

// Levels of 0.1 and 0.9 give "10–90 %".
std::string levels(const MetricOptions& m) {
  return fmt::format("{:g}–{:g} %", 100.0 * m.riseLow, 100.0 * m.riseHigh);
}

// The aggregate's label of a figure, with the levels or band it was counted at.
std::string aggregateLabel(const StepFigure& figure, const MetricOptions& m) {
  // The levels and band come from the options the steps were measured with, so the label follows a
  // changed setting: a settle band of 0.02 adds " 2 %".
  std::string label(figure.label);
  if (figure.levels == FigureLevels::rise) label += " " + levels(m);
  if (figure.levels == FigureLevels::settle) label += fmt::format(" {:g} %", 100.0 * m.settleBand);
  if (figure.unit == "%") label += " %";
  return label;
}

// A margin and where it is, or that the loop never crosses there.
std::string marginText(double margin, double frequency, std::string_view unit) {
  // A NaN frequency marks a missing crossover; the margin is still printed, as it may be infinite
  // then.
  if (std::isnan(frequency)) return fmt::format("{:.5g}{} (no crossover)", margin, unit);
  return fmt::format("{:.5g}{} at {:.5g} rad/s", margin, unit, frequency);
}

void printMargins(Out out, const LoopMargins& m) {
  fmt::format_to(out, "tuned loop: {}, pole radius {}, gain margin {}, phase margin {}\n",
                 m.stable ? "stable" : "unstable", fmt::format("{:.5g}", m.poleRadius),
                 marginText(m.gainMargin, m.gainFrequency, ""),
                 marginText(m.phaseMargin, m.phaseFrequency, "°"));
}

void printAggregate(Out out, const LoopSummary& loop) {
  const StepAggregate& a = loop.aggregate;
  const std::string where =
      loop.metrics.window ? fmt::format(" in t = {} … {}", formatNumber(loop.metrics.window->first),
                                        formatNumber(loop.metrics.window->second))
                          : "";
  // Both counts are unsigned, so this relies on steps never exceeding segments. Five segments with
  // four steps add ", and 1 segment too short".
  const std::size_t cut = a.segments - a.steps;
  fmt::format_to(
      out, "setpoint steps{}: {}{} (--steps lists each; docs/metrics.md)\n", where, a.steps,
      cut == 0 ? "" : fmt::format(", and {} segment{} too short", cut, cut == 1 ? "" : "s"));
  // With no step counted there is nothing to take a median or worst of, so the table is left out.
  if (a.steps == 0) return;
  fmt::format_to(out, "  {:<22} {:>10} {:>10}\n", "", "median", "worst");
  for (const StepFigure& figure : kStepFigures) {
    if (figure.spread == nullptr) continue;
    // The median and worst alone do not tell how many steps had a finite figure. If the figure has
    // a text for it and only 3 of 4 steps did, the row ends with that text and "in 3 of 4".
    const Spread& s = a.*figure.spread;
    const std::string note =
        !figure.reached.empty() && s.finite < a.steps
            ? fmt::format("   {} in {} of {}", figure.reached, s.finite, a.steps)
            : "";
    fmt::format_to(out, "  {:<22} {:>10} {:>10}{}\n", aggregateLabel(figure, loop.metrics),
                   figureText(s.median), figureText(s.worst), note);
  }
}

// One row for each segment, those too short included. A width of 0 in kStepFigures keeps a figure
// out of this table; the heading and the rows must skip the same ones or the columns shift.
void printSteps(Out out, const LoopSummary& loop) {
  fmt::format_to(out, "every segment (docs/metrics.md)\n ");
  for (const StepFigure& figure : kStepFigures) {
    if (figure.width > 0) fmt::format_to(out, " {:>{}}", figure.header, figure.width);
  }
  fmt::format_to(out, "\n");
  for (std::size_t j = 0; j < loop.steps.size(); ++j) {
    fmt::format_to(out, " ");
    for (const StepFigure& figure : kStepFigures) {
      if (figure.width == 0) continue;
      // Width and precision are nested arguments taken from the table. An infinity is printed as
      // inf here, not as never.
      fmt::format_to(out, " {:>{}.{}g}", loop.steps[j].*figure.value, figure.width,
                     figure.precision);
    }
    // Needs a cutShort entry for every step; finish derives that list from the same steps.
    fmt::format_to(out, "{}\n", loop.cutShort[j] ? "  too short: no step" : "");
  }
}

// The stable band when the loop is unstable at small gains, and where the
// block's law misses the exact point.
void printExactNotes(Out out, const LoopSummary& loop) {
  // takeTruth fills both ends from one result: exactBandLow is the lower boundary, and the exact
  // tuning is built on the upper one.
  if (loop.exact && loop.exactBandLow) {
    fmt::format_to(out,
                   "the closed loop is unstable at small gains, stable for {} < K < {}: the "
                   "exact point is the band's upper end\n",
                   number(loop.exactBandLow->gain), number(loop.exact->criticalGain));
  }
  if (!loop.lawBlindSpot.empty()) fmt::format_to(out, "{}\n", loop.lawBlindSpot);
}

}  // namespace

std::string summaryText(const Summary& summary, const SummaryFormat& format) {
  std::string text;
  // The iterator points at text, so the helpers can take it by value and still extend the same
  // string.
  const Out out(text);
  const RunFacts& run = summary.run;
  fmt::format_to(out, "{}: {} hit{}, period {}", run.model, grouped(run.hits),
                 run.hits == 1 ? "" : "s", formatNumber(run.period));
  // The first and last times are set by the counting of hits, so without one there is no range to
  // show.
  if (run.hits > 0) {
    fmt::format_to(out, ", t = {} … {}", formatNumber(run.firstTime), formatNumber(run.lastTime));
  }
  fmt::format_to(out, "\n");
  if (summary.solver) {
    const SolverSteps& s = *summary.solver;
    fmt::format_to(out, "solver {} (rtol {:g}, atol {:g}): {} steps taken, {} rejected\n", s.name,
                   s.rtol, s.atol, grouped(static_cast<std::size_t>(s.taken)),
                   grouped(static_cast<std::size_t>(s.rejected)));
  }
  // Such a loop has no estimate, exact tuning or margins from finish, only its steps.
  if (summary.loop && run.hits > 0 && !summary.loop->selfTuning) {
    printAggregate(out, *summary.loop);
    if (format.steps && !summary.loop->steps.empty()) printSteps(out, *summary.loop);
  } else if (summary.loop && run.hits > 0) {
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
      // withinHit is set only if the gain was still in the band at the last hit. The other branch
      // therefore speaks of the end, and also covers a gain that came near and left again.
      if (loop.withinHit) {
        fmt::format_to(
            out, "critical gain within {:g} % of the exact one from hit {} (t = {}) on\n",
            100.0 * kCriticalGainBand, grouped(*loop.withinHit), formatNumber(loop.withinTime));
      } else {
        fmt::format_to(out, "critical gain not within {:g} % of the exact one at the end\n",
                       100.0 * kCriticalGainBand);
      }
    } else {
      fmt::format_to(out, "no exact critical point: {}\n", loop.noExactModel);
    }
    printExactNotes(out, loop);
    if (loop.margins) printMargins(out, *loop.margins);
    if (loop.beyondModel) {
      // beyondModel is set only when the setup has a process, which is what allows the dereference
      // here and further down.
      const DiscreteProcess& p = *loop.process;
      // A denominator of n + 1 coefficients has order n, and each period of dead time adds one:
      // three coefficients and a dead time of 4 give 2 + 4 = 6.
      const std::size_t order = p.den.size() - 1 + static_cast<std::size_t>(p.deadTime);
      fmt::format_to(out,
                     "a third-order model cannot hold {} (order {} in all): the estimate only "
                     "approximates it\n",
                     p.deadTime == 0 ? "this process" : "the dead time", order);
    }
    fmt::format_to(out, "model            {:>12} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "b0", "b1",
                   "b2", "a1", "a2", "a3");
    fmt::format_to(out, "  estimated    {}\n", joined(loop.estimate));
    if (loop.exactModel) {
      fmt::format_to(out, "  {:<13}{}\n", exactLabel, joined(*loop.exactModel));
      // Coefficient errors are shown for identification runs only, though finish computes them
      // whenever there is an exact model.
      if (loop.identification) {
        std::string errors;
        // No relative error of an exact 0.
        for (std::size_t i = 0; i < 6; ++i) {
          errors += fmt::format(" {:>12}", (*loop.exactModel)[i] == 0.0
                                               ? std::string("—")
                                               : percent(loop.coefficientError[i]));
        }
        fmt::format_to(out, "  rel. error   {}\n", errors);
      }
    } else if (loop.beyondModel && loop.process->deadTime > 0) {
      // The process without its dead time, when that part fits the columns.
      DiscreteProcess free = *loop.process;
      // Changes the copy only, so the row's label can still name the real dead time, as in "exact
      // × z^-4". When the rest does not fit a third-order model either, there is no row.
      free.deadTime = 0;
      if (const auto theta = thirdOrderModel(estimatorReading(free))) {
        fmt::format_to(out, "  {:<13}{}\n", fmt::format("exact × z^-{}", loop.process->deadTime),
                       joined(*theta));
      }
    }
    // An identification run has no step figures: finish returns before measuring them, so its
    // steps list is empty and the next line prints nothing either.
    if (!loop.identification) printAggregate(out, loop);
    if (format.steps && !loop.steps.empty()) printSteps(out, loop);
  }
  // Stands outside the loop branches, so it also appears for a run without a loop or without hits.
  if (!format.logWritten) {
    fmt::format_to(out, "log not written: --output FILE keeps it (- for standard output)\n");
  }
  return text;
}

}  // namespace bqsim
