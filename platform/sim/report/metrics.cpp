/*
 * Measures how an output follows each step of its setpoint. A StepMeter takes samples in time
 * order through add(), which closes the open segment when the setpoint changes or the window is
 * left, opens the next at a change inside the window, and passes the sample to take(). The running
 * sums and extremes become figures only in close(), because the sample period is not known at the
 * first sample. measureSteps() runs whole arrays through one meter. aggregateSteps() leaves out
 * the steps cutShort() marks and summarises the rest with spreadOf().
 */
#include "bqsim/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bqsim/error.hpp"
#include "bqsim/step_figures.hpp"

namespace bqsim {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A run of NaN setpoints is one segment, not a step at every sample.
bool sameSetpoint(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void checkMetricOptions(const MetricOptions& options) {
  // Each test is written as the negation of the valid range, so that a NaN option, for which every
  // comparison is false, is refused too.
  if (!(options.riseLow >= 0.0 && options.riseLow < options.riseHigh && options.riseHigh <= 1.0)) {
    throw Error(fmt::format(
        "rise levels {},{}: give two fractions of the step with 0 <= low < high <= 1, as in "
        "--rise 0.1,0.9",
        options.riseLow, options.riseHigh));
  }
  if (!(options.settleBand > 0.0 && options.settleBand < 1.0)) {
    throw Error(fmt::format(
        "settling band {}: give a fraction of the step above 0 and below 1, as in --settle 0.02",
        options.settleBand));
  }
  if (options.window && !(options.window->first <= options.window->second)) {
    throw Error(fmt::format("evaluate window [{}, {}]: give a start no later than its end",
                            options.window->first, options.window->second));
  }
}

StepMeter::StepMeter(const MetricOptions& options) : options_(options) {}

void StepMeter::open(std::size_t k, double t, double from, double to) {
  Segment s;
  s.m.first = s.m.last = k;
  s.m.time = t;
  s.m.from = from;
  s.m.to = to;
  const double step = to - from;
  s.finite = std::isfinite(from) && std::isfinite(to);
  // With the direction folded in, "at or beyond a level" is one comparison
  // for steps either way.
  s.dir = step > 0 ? 1.0 : -1.0;
  // A step from 2 to 4 with levels 0.1 and 0.9 gives 2.2 and 3.8; with a settling band of 0.02 the
  // output must stay within 0.04 of 4. For a falling step the negative difference puts the low
  // level above the high one, and dir turns the comparisons round.
  s.levelLow = from + options_.riseLow * step;
  s.levelHigh = from + options_.riseHigh * step;
  s.band = options_.settleBand * std::abs(step);
  // Starting at minus infinity lets the first finite sample set the peak, whichever way the step
  // goes.
  s.furthest = -kInf;
  open_ = s;
}

void StepMeter::take(double t, double v) {
  Segment& s = *open_;
  s.finite = s.finite && std::isfinite(v);
  // Both deviations count as positive in the unwanted direction. On a step from 4 to 2, an output
  // of 1.9 gives -1 * (1.9 - 2) = 0.1 beyond the target, and one of 4.3 gives 0.3 back past the
  // start.
  s.peakDev = std::max(s.peakDev, s.dir * (v - s.m.to));
  s.underDev = std::max(s.underDev, -s.dir * (v - s.m.from));
  if (s.dir * v > s.furthest) {
    s.furthest = s.dir * v;
    s.m.peak = v;
    s.m.peakTime = t - s.m.time;
  }
  if (!s.reachedLow && s.dir * (v - s.levelLow) >= 0) {
    s.reachedLow = true;
    s.timeLow = t;
  }
  if (!s.reachedHigh && s.dir * (v - s.levelHigh) >= 0) {
    s.reachedHigh = true;
    s.timeHigh = t;
  }
  // Settled from the first sample of the final run inside the band.
  if (std::abs(v - s.m.to) > s.band) {
    // Leaving the band only clears the flag; the next sample inside overwrites the settling time,
    // so an earlier visit to the band does not count.
    s.settled = false;
  } else if (!s.settled) {
    s.settled = true;
    s.m.settlingTime = t - s.m.time;
  }
  const double e = s.m.to - v;
  s.sumAbs += std::abs(e);
  s.sumSq += e * e;
  s.sumTimeAbs += (t - s.m.time) * std::abs(e);
  s.m.steadyState = v;
  s.m.length = t - s.m.time;
}

void StepMeter::close() {
  Segment& s = *open_;
  StepMetrics& m = s.m;
  const double step = m.to - m.from;
  // One non-finite setpoint or output anywhere in the segment voids its figures, whatever take()
  // gathered from the other samples. The segment's indices, times and length stay valid.
  if (!s.finite) {
    m.overshoot = m.riseTime = m.settlingTime = m.iae = m.ise = m.itae = kNaN;
    m.undershoot = m.peak = m.peakTime = m.steadyState = m.reachTime = kNaN;
  } else {
    // The division needs a non-zero step, which holds because add() opens a segment only when the
    // setpoint has changed.
    m.overshoot = 100.0 * s.peakDev / std::abs(step);
    m.undershoot = 100.0 * s.underDev / std::abs(step);
    // Reaching the high level implies having passed the low one: take() tests the low level first
    // on the same sample, so timeLow is set whenever timeHigh is. A jump over both levels in one
    // sample gives a rise time of 0.
    m.riseTime = s.reachedHigh ? s.timeHigh - s.timeLow : kNaN;
    m.reachTime = s.reachedHigh ? s.timeHigh - m.time : kNaN;
    if (!s.settled) m.settlingTime = kNaN;
    m.iae = period_ * s.sumAbs;
    m.ise = period_ * s.sumSq;
    m.itae = period_ * s.sumTimeAbs;
  }
  closed_.push_back(m);
  open_.reset();
}

void StepMeter::add(double t, double r, double y) {
  const std::size_t k = samples_++;
  if (k == 0) firstTime_ = t;
  // The gap between the first two samples stands for the whole log, so the integrals in close()
  // assume even sampling.
  if (k == 1) period_ = t - firstTime_;
  // Before the log the setpoint is 0: a non-zero one at once is a step.
  const bool step = !sameSetpoint(r, k == 0 ? 0.0 : previous_);
  const bool inside =
      !options_.window || (t >= options_.window->first && t <= options_.window->second);
  // The old segment must close before a new one opens, since both use open_. The sample that
  // brings the new setpoint therefore belongs to the new segment.
  if (open_ && (step || !inside)) close();
  if (inside && step) open(k, t, k == 0 ? 0.0 : previous_, r);
  if (open_) {
    open_->m.last = k;
    take(t, y);
  }
  // The setpoint is remembered outside the window too, so a change made before the window is not
  // taken for a step at its first sample.
  previous_ = r;
}

std::vector<StepMetrics> StepMeter::finish() {
  // A single sample gives no period to integrate with, so its segment is dropped instead of
  // closed. Resetting the sample count makes the next add() start a new log.
  if (open_ && samples_ >= 2) close();
  open_.reset();
  std::vector<StepMetrics> steps;
  if (samples_ >= 2) steps.swap(closed_);
  closed_.clear();
  samples_ = 0;
  return steps;
}

std::vector<StepMetrics> measureSteps(std::span<const double> t, std::span<const double> r,
                                      std::span<const double> y, const MetricOptions& options) {
  if (r.size() != t.size() || y.size() != t.size()) {
    throw Error(
        fmt::format("step metrics: {} times, {} setpoint and {} output samples; they "
                    "must be of one length",
                    t.size(), r.size(), y.size()));
  }
  StepMeter meter(options);
  for (std::size_t k = 0; k < t.size(); ++k) meter.add(t[k], r[k], y[k]);
  return meter.finish();
}

// Marks the steps that ended before they had a fair chance to reach the high level: those with no
// reach time that lasted less than the median reach time of the others. With reach times 1, 2 and
// 3 the median is 2, so an unreached step of length 1.5 is cut, while one of length 5 stays and
// counts as a failure. If no step got there, nothing is marked.
std::vector<bool> cutShort(std::span<const StepMetrics> steps) {
  std::vector<double> reach;
  for (const StepMetrics& s : steps) {
    if (std::isfinite(s.reachTime)) reach.push_back(s.reachTime);
  }
  std::vector<bool> cut(steps.size(), false);
  if (reach.empty()) return cut;
  const Spread typical = spreadOf(reach);
  for (std::size_t j = 0; j < steps.size(); ++j) {
    cut[j] = !std::isfinite(steps[j].reachTime) && steps[j].length < typical.median;
  }
  return cut;
}

Spread spreadOf(std::span<const double> values) {
  Spread spread;
  if (values.empty()) return {kNaN, kNaN, 0};
  std::vector<double> sorted;
  // NaN has no place in an ordering and would break std::sort, so a missing figure counts as
  // infinitely bad. The values 1, 3 and NaN give a median of 3, a worst of infinity and 2 finite
  // values.
  for (const double v : values) sorted.push_back(std::isnan(v) ? kInf : v);
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  spread.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  spread.worst = sorted.back();
  spread.finite = static_cast<std::size_t>(
      std::count_if(sorted.begin(), sorted.end(), [](double v) { return std::isfinite(v); }));
  return spread;
}

StepAggregate aggregateSteps(std::span<const StepMetrics> steps) {
  StepAggregate aggregate;
  aggregate.segments = steps.size();
  const std::vector<bool> cut = cutShort(steps);
  aggregate.steps = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), false));
  for (const StepFigure& figure : kStepFigures) {
    // A figure without a spread member has no place in the aggregate.
    if (figure.spread == nullptr) continue;
    std::vector<double> column;
    for (std::size_t j = 0; j < steps.size(); ++j) {
      if (!cut[j]) column.push_back(steps[j].*figure.value);
    }
    aggregate.*figure.spread = spreadOf(column);
  }
  return aggregate;
}

std::optional<std::size_t> firstNonFinite(std::span<const double> values) {
  const auto it =
      std::find_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); });
  if (it == values.end()) return std::nullopt;
  return static_cast<std::size_t>(it - values.begin());
}

}  // namespace bqsim
