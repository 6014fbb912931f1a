/*
 * Follows a run hit by hit and turns what it saw into a Summary at the end. The constructors
 * settle what the estimate is held against: for a self-tuning loop, takeTruth derives the exact
 * tuning from the process, or else from the exact model. The hit calls then count, keep the latest
 * sample and track how long the estimated gain has stayed near the exact one. finish reads that
 * accumulated state, so it belongs after the last hit, and hits must come in time order.
 */
#include "bqsim/summary.hpp"

#include <cmath>
#include <utility>

#include "critical_point.hpp"
#include "pi_law.hpp"

namespace bqsim {

namespace {

Tuning tuningOf(double Ks, double Tc) {
  return {criticalGainOf(Ks), Tc, piProportionalGain(Ks), piResetTime(Tc)};
}

double relative(double value, double exact) { return (value - exact) / std::abs(exact); }

// The final tuning on the process the run knows exactly: an identification
// run's tuning too, as the loop it would make.
std::optional<LoopMargins> tunedLoop(const LoopSetup& setup, const Tuning& tuning) {
  if (setup.process) {
    return loopMargins(*setup.process, setup.criticalPeriod, tuning.Kp, tuning.Ti);
  }
  if (setup.exactModel) {
    return loopMargins(processOfModel(*setup.exactModel), setup.criticalPeriod, tuning.Kp,
                       tuning.Ti);
  }
  return std::nullopt;
}

}  // namespace

// Without a loop setup_ stays empty, and finish returns the run facts alone. The hits in the given
// facts are discarded, as count starts from zero.
SummaryBuilder::SummaryBuilder(RunFacts facts) : run_(std::move(facts)) { run_.hits = 0; }

SummaryBuilder::SummaryBuilder(RunFacts facts, const LoopSetup& loop)
    : run_(std::move(facts)),
      setup_(loop),
      exactModel_(loop.exactModel),
      noExactModel_(loop.noExactModel),
      meter_(loop.metrics) {
  run_.hits = 0;
  if (!loop.selfTuning) return;
  if (loop.process) {
    const EstimatorReading reading = estimatorReading(*loop.process);
    exactModel_ = thirdOrderModel(reading);
    if (reading.b.empty()) {
      noExactModel_ =
          "the process passes its input straight through, which no model of the "
          "estimator's form does";
    } else {
      // Beyond the model, the estimate can only approximate the process.
      beyondModel_ = !exactModel_;
      // exactModel_ must be settled by now: takeTruth looks for the law's blind spot only when
      // there is a model.
      takeTruth(*loop.process, loop.criticalPeriod);
    }
  } else if (exactModel_) {
    takeTruth(modelProcess(*exactModel_), loop.criticalPeriod);
  }
}

void SummaryBuilder::takeTruth(const DiscreteProcess& process, double T) {
  const CriticalTruthResult result = criticalTruth(process, T);
  if (!result.truth) {
    noExactModel_ = result.none;
    return;
  }
  const GainBoundary& high = result.truth->high;
  // piProportionalGain takes a Ks, as in tuningOf, so the critical gain is scaled first.
  exact_ = Tuning{high.gain, high.period, piProportionalGain(high.gain * kCriticalGainScale),
                  piResetTime(high.period)};
  bandLow_ = result.truth->low;
  if (exactModel_) blindSpot_ = lawBlindSpot(*exactModel_, T, high);
}

void SummaryBuilder::count(double t) {
  if (run_.hits == 0) run_.firstTime = t;
  run_.lastTime = t;
  ++run_.hits;
}

void SummaryBuilder::hit(double t) { count(t); }

// Remembers where the present unbroken stay within the band began. Inside at hits 5 to 7, outside
// at 8 and inside again from 12 on leaves withinHit_ at 12. A NaN gain fails the comparison and so
// counts as outside.
void SummaryBuilder::track(std::size_t k, double t, double Ks) {
  if (!exact_) return;
  const double Kc = criticalGainOf(Ks);
  const bool within =
      std::abs(Kc - exact_->criticalGain) <= kCriticalGainBand * std::abs(exact_->criticalGain);
  if (!within) {
    inside_ = false;
  } else if (!inside_) {
    inside_ = true;
    withinHit_ = k;
    withinTime_ = t;
  }
}

void SummaryBuilder::hit(const LoopSample& sample) {
  // Taken before count raises it, so the first hit has index 0.
  const std::size_t k = run_.hits;
  count(sample.t);
  meter_.add(sample.t, sample.setpoint, sample.output);
  track(k, sample.t, sample.Ks);
  last_ = sample;
}

// A caller that already has the critical point passes it; otherwise it is computed from theta,
// which needs setup_. The sample's setpoint and output are mere zeros, since finish reads only Ks
// and Tc from it.
void SummaryBuilder::hit(double t, const std::array<double, 6>& theta,
                         std::optional<std::array<double, 2>> critical) {
  const std::size_t k = run_.hits;
  count(t);
  if (!critical) {
    critical.emplace();
    criticalPoint(theta.data(), setup_->criticalPeriod, critical->data());
  }
  track(k, t, (*critical)[0]);
  last_ = LoopSample{t, 0.0, 0.0, (*critical)[0], (*critical)[1]};
}

Summary SummaryBuilder::finish(const std::array<double, 6>& estimate) {
  Summary summary{run_, std::nullopt, std::nullopt};
  if (!setup_) return summary;
  LoopSummary loop;
  loop.identification = setup_->identification;
  loop.selfTuning = setup_->selfTuning;
  loop.metrics = setup_->metrics;
  if (!loop.selfTuning) {
    loop.steps = meter_.finish();
    loop.cutShort = cutShort(loop.steps);
    loop.aggregate = aggregateSteps(loop.steps);
    summary.loop = std::move(loop);
    return summary;
  }
  loop.estimate = estimate;
  loop.estimated = tuningOf(last_.Ks, last_.Tc);
  loop.exactModel = exactModel_;
  if (exactModel_) {
    for (std::size_t i = 0; i < 6; ++i) {
      loop.coefficientError[i] = relative(estimate[i], (*exactModel_)[i]);
    }
  }
  loop.process = setup_->process;
  loop.beyondModel = beyondModel_;
  loop.noExactModel = noExactModel_;
  loop.exact = exact_;
  loop.exactBandLow = bandLow_;
  loop.lawBlindSpot = blindSpot_;
  if (exact_) {
    loop.relativeError = {relative(loop.estimated.criticalGain, exact_->criticalGain),
                          relative(loop.estimated.criticalPeriod, exact_->criticalPeriod),
                          relative(loop.estimated.Kp, exact_->Kp),
                          relative(loop.estimated.Ti, exact_->Ti)};
    // Only a stay that lasts to the final hit is reported; one that ended earlier leaves withinHit
    // unset.
    if (inside_) {
      loop.withinHit = withinHit_;
      loop.withinTime = withinTime_;
    }
  }
  loop.margins = tunedLoop(*setup_, loop.estimated);
  loop.metrics = setup_->metrics;
  if (loop.identification) {
    summary.loop = std::move(loop);
    return summary;
  }
  loop.steps = meter_.finish();
  loop.cutShort = cutShort(loop.steps);
  loop.aggregate = aggregateSteps(loop.steps);
  summary.loop = std::move(loop);
  return summary;
}

}  // namespace bqsim
