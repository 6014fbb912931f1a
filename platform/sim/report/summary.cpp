#include "bqsim/summary.hpp"

#include <cmath>
#include <utility>

#include "critical_point.hpp"
#include "pi_law.hpp"

namespace bqsim {

namespace {

Tuning tuningOf(double Ks, double Tc) {
  return {piCriticalGain(Ks), Tc, piProportionalGain(Ks), piResetTime(Tc)};
}

double relative(double value, double exact) { return (value - exact) / std::abs(exact); }

}  // namespace

SummaryBuilder::SummaryBuilder(RunFacts facts) : run_(std::move(facts)) { run_.hits = 0; }

SummaryBuilder::SummaryBuilder(RunFacts facts, const LoopSetup& loop)
    : run_(std::move(facts)), setup_(loop), meter_(loop.metrics) {
  run_.hits = 0;
  if (loop.exactModel) {
    double pair[2];
    criticalPoint(loop.exactModel->data(), loop.criticalPeriod, pair);
    exact_ = tuningOf(pair[0], pair[1]);
  }
}

void SummaryBuilder::count(double t) {
  if (run_.hits == 0) run_.firstTime = t;
  run_.lastTime = t;
  ++run_.hits;
}

void SummaryBuilder::hit(double t) { count(t); }

void SummaryBuilder::hit(const LoopSample& sample) {
  const std::size_t k = run_.hits;
  count(sample.t);
  meter_.add(sample.t, sample.setpoint, sample.output);
  if (exact_) {
    const double Kc = piCriticalGain(sample.Ks);
    const bool within =
        std::abs(Kc - exact_->criticalGain) <= kCriticalGainBand * std::abs(exact_->criticalGain);
    if (!within) {
      inside_ = false;
    } else if (!inside_) {
      inside_ = true;
      withinHit_ = k;
      withinTime_ = sample.t;
    }
  }
  last_ = sample;
}

Summary SummaryBuilder::finish(const std::array<double, 6>& estimate) {
  Summary summary{run_, std::nullopt};
  if (!setup_) return summary;
  LoopSummary loop;
  loop.estimate = estimate;
  loop.estimated = tuningOf(last_.Ks, last_.Tc);
  loop.exactModel = setup_->exactModel;
  loop.noExactModel = setup_->noExactModel;
  loop.exact = exact_;
  if (exact_) {
    loop.relativeError = {relative(loop.estimated.criticalGain, exact_->criticalGain),
                          relative(loop.estimated.criticalPeriod, exact_->criticalPeriod),
                          relative(loop.estimated.Kp, exact_->Kp),
                          relative(loop.estimated.Ti, exact_->Ti)};
    if (inside_) {
      loop.withinHit = withinHit_;
      loop.withinTime = withinTime_;
    }
  }
  loop.metrics = setup_->metrics;
  loop.steps = meter_.finish();
  loop.cutShort = cutShort(loop.steps);
  loop.aggregate = aggregateSteps(loop.steps);
  summary.loop = std::move(loop);
  return summary;
}

}  // namespace bqsim
