// What a finished run of the self-tuning loop came to, as one value: the
// command line prints it, and anything else that reports a run can write the
// same value in its own form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/critical_truth.hpp"
#include "bqsim/exact.hpp"
#include "bqsim/loop_margins.hpp"
#include "bqsim/metrics.hpp"

namespace bqsim {

// What a variable-step solver did in a run.
struct SolverSteps {
  std::string name;
  double rtol = 0.0, atol = 0.0;
  std::int64_t taken = 0, rejected = 0;
};

// What ran.
struct RunFacts {
  std::string model;  // file name of the model
  std::size_t hits = 0;
  double period = 1.0;  // base sample period
  double firstTime = 0.0;
  double lastTime = 0.0;
};

// What the summary needs to know of the loop besides its signals.
struct LoopSetup {
  double criticalPeriod = 1.0;  // sample period of the critical-point block
  // The exact coefficients b0, b1, b2, a1, a2, a3, when given as such; or
  // the process discretised exactly, from which the summary takes them and
  // its critical point; else why neither is known, in words.
  std::optional<std::array<double, 6>> exactModel;
  std::optional<DiscreteProcess> process;
  std::string noExactModel;
  MetricOptions metrics;
  // An open-loop run of the estimator: no setpoint steps to measure.
  bool identification = false;
  // A loop without estimator and critical-point block: its steps alone.
  bool selfTuning = true;
};

// The loop's signals at one hit.
struct LoopSample {
  double t = 0.0;
  double setpoint = 0.0;
  double output = 0.0;
  double Ks = 0.0;  // scaled critical gain, as the controller reads it
  double Tc = 0.0;
};

// A critical point and the tuning the controller takes from it.
struct Tuning {
  double criticalGain = 0.0;  // the gain itself, not the scaled one
  double criticalPeriod = 0.0;
  double Kp = 0.0;
  double Ti = 0.0;
};

struct LoopSummary {
  bool identification = false;       // open loop: no steps
  bool selfTuning = true;            // false: steps only, nothing estimated
  std::array<double, 6> estimate{};  // the final model vector
  Tuning estimated;
  std::optional<std::array<double, 6>> exactModel;
  // (estimate - exact) / |exact| of each coefficient, when exactModel.
  std::array<double, 6> coefficientError{};
  // The process, when known: beyond the model when a third-order model
  // cannot hold it (a dead time, or a higher order). Its exact critical
  // point is then that of its frequency response, which the estimate can
  // only approximate.
  std::optional<DiscreteProcess> process;
  bool beyondModel = false;
  std::string noExactModel;
  std::optional<Tuning> exact;
  // When the closed loop is unstable at small gains: the lower end of the
  // stable band whose upper end is the exact point.
  std::optional<GainBoundary> exactBandLow;
  // Where the block's law, applied to the exact coefficients, misses the
  // exact point, in one line; empty when it finds it.
  std::string lawBlindSpot;
  Tuning relativeError;  // (estimated - exact) / |exact| of each, when exact
  // The first hit from which the critical gain stays within 1 % of the exact
  // one to the end of the run, and its time; none when it ends outside.
  std::optional<std::size_t> withinHit;
  double withinTime = 0.0;
  // The estimated tuning's linear loop on the exact process (or on the
  // exact coefficients); none without either.
  std::optional<LoopMargins> margins;
  MetricOptions metrics;
  std::vector<StepMetrics> steps;  // every measured segment
  std::vector<bool> cutShort;      // per segment: too short to be a step
  StepAggregate aggregate;         // over the steps
};

struct Summary {
  RunFacts run;
  std::optional<LoopSummary> loop;    // for a model with a loop
  std::optional<SolverSteps> solver;  // for a variable-step solver only
};

// Relative band of the critical gain around the exact one for withinHit.
inline constexpr double kCriticalGainBand = 0.01;

// Builds the summary hit by hit, so that it can follow a run as it goes or
// read a finished log.
class SummaryBuilder {
 public:
  // A run without a loop; facts.hits, firstTime and lastTime are counted.
  explicit SummaryBuilder(RunFacts facts);
  SummaryBuilder(RunFacts facts, const LoopSetup& loop);

  void hit(double t);                  // without a loop
  void hit(const LoopSample& sample);  // with one
  // An identification run's model vector at a hit, with the critical-point
  // pair the model's block gave for it, or none: then the summary computes
  // it with the block's routine.
  void hit(double t, const std::array<double, 6>& theta,
           std::optional<std::array<double, 2>> critical);
  // The final model vector of the estimator, for a run with a loop.
  Summary finish(const std::array<double, 6>& estimate = {});

  // What is known of the exact process before the first hit.
  const std::optional<std::array<double, 6>>& exactModel() const { return exactModel_; }
  const std::optional<Tuning>& exact() const { return exact_; }

 private:
  void count(double t);
  void track(std::size_t k, double t, double Ks);
  void takeTruth(const DiscreteProcess& process, double T);

  RunFacts run_;
  std::optional<LoopSetup> setup_;
  std::optional<std::array<double, 6>> exactModel_;
  std::optional<Tuning> exact_;
  std::optional<GainBoundary> bandLow_;
  std::string blindSpot_;
  bool beyondModel_ = false;
  std::string noExactModel_;
  StepMeter meter_;
  LoopSample last_;
  bool inside_ = false;  // the critical gain within the band since withinHit_
  std::size_t withinHit_ = 0;
  double withinTime_ = 0.0;
};

}  // namespace bqsim
