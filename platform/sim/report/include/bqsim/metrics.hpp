// Step-response figures of a logged run, counted sample by sample so that
// anyone can recompute them from the CSV; docs/metrics.md defines each one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace bqsim {

// How the figures are counted.
struct MetricOptions {
  double riseLow = 0.1;      // rise time from this fraction of the step ...
  double riseHigh = 0.9;     // ... to this one
  double settleBand = 0.02;  // settled within this fraction of |step| around the setpoint
  // Only samples with first <= t <= second are measured, and only steps that
  // start inside; none: the whole log.
  std::optional<std::pair<double, double>> window;
};

// Throws Error unless 0 <= riseLow < riseHigh <= 1, 0 < settleBand < 1 and
// the window is ordered.
void checkMetricOptions(const MetricOptions& options);

// One setpoint step and what the process output did until the next one.
// Every figure is NaN when the step or any output sample of its segment is
// not finite.
struct StepMetrics {
  std::size_t first = 0;      // sample of the step: the first with the new setpoint
  std::size_t last = 0;       // last sample of the segment
  double time = 0.0;          // t[first]
  double from = 0.0;          // setpoint before the step (0 before the log starts)
  double to = 0.0;            // setpoint after the step
  double overshoot = 0.0;     // percent of |to - from|
  double riseTime = 0.0;      // NaN when the upper rise level is never reached
  double settlingTime = 0.0;  // NaN when the segment ends outside the band
  double iae = 0.0;
  double ise = 0.0;
  double itae = 0.0;
  double undershoot = 0.0;   // percent of |to - from|, against the step before it rises
  double peak = 0.0;         // the output furthest in the step's direction
  double peakTime = 0.0;     // its first time after the step
  double steadyState = 0.0;  // the output at the segment's last sample
  double reachTime = 0.0;    // from the step to the upper rise level; NaN when never
  double length = 0.0;       // t[last] - t[first]
};

// Counts the figures one sample at a time, so that a run can be measured as
// it goes; measureSteps is the same over a whole log.
class StepMeter {
 public:
  explicit StepMeter(const MetricOptions& options = {});

  // The next sample: time (t = k·T), setpoint, process output.
  void add(double t, double r, double y);

  // Ends the log and hands over every step. A log shorter than two samples
  // has no sample period and gives no steps.
  std::vector<StepMetrics> finish();

 private:
  struct Segment {
    StepMetrics m;
    bool finite = true;
    double dir = 1.0;
    double levelLow = 0.0, levelHigh = 0.0, band = 0.0;
    double peakDev = 0.0, underDev = 0.0, furthest = 0.0;
    bool reachedLow = false, reachedHigh = false, settled = false;
    double timeLow = 0.0, timeHigh = 0.0;
    double sumAbs = 0.0, sumSq = 0.0, sumTimeAbs = 0.0;
  };
  void open(std::size_t k, double t, double from, double to);
  void take(double t, double y);
  void close();

  MetricOptions options_;
  std::size_t samples_ = 0;
  double firstTime_ = 0.0;
  double period_ = 0.0;
  double previous_ = 0.0;  // setpoint of the sample before
  std::optional<Segment> open_;
  std::vector<StepMetrics> closed_;
};

// Time t (t[k] = k·T), setpoint r and process output y of one run, all of
// the same length; throws Error when they differ.
std::vector<StepMetrics> measureSteps(std::span<const double> t, std::span<const double> r,
                                      std::span<const double> y, const MetricOptions& options = {});

// A segment that ends before the output reaches the upper rise level, in less
// time than the steps that do reach it take (their median), is no step: the
// run or the window cut it short.
std::vector<bool> cutShort(std::span<const StepMetrics> steps);

// Median and worst (largest) of one figure over the steps; NaN counts as
// never reached, worse than any number, and `finite` says how many were not.
struct Spread {
  double median = 0.0;  // +inf when never reached in at least half the steps
  double worst = 0.0;   // +inf when any step never reached it
  std::size_t finite = 0;
};
Spread spreadOf(std::span<const double> values);

// The figures of the steps that are not cut short, aggregated.
struct StepAggregate {
  std::size_t segments = 0;  // all measured segments
  std::size_t steps = 0;     // of which steps
  Spread riseTime, settlingTime, overshoot, undershoot, peakTime, iae, ise, itae;
};
StepAggregate aggregateSteps(std::span<const StepMetrics> steps);

// Index of the first NaN or infinity, if any.
std::optional<std::size_t> firstNonFinite(std::span<const double> values);

}  // namespace bqsim
