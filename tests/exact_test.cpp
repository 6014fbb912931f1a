// The exact side of the summary: a process as the estimator reads it, and
// its critical point from the frequency response, held against the
// critical-point routine's closed-loop roots where both apply.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "bqsim/builtin.hpp"
#include "bqsim/exact.hpp"
#include "critical_point.hpp"

namespace {

using bqsim::DiscreteProcess;

DiscreteProcess discretised(const std::vector<double>& num, const std::vector<double>& den,
                            double T, int deadTime) {
  const bqsim::DiscreteTransferFunction tf = bqsim::discretiseZoh(num, den, T);
  return {tf.num, tf.den, deadTime};
}

std::complex<double> response(const DiscreteProcess& p, double w) {
  const std::complex<double> z = std::polar(1.0, w);
  std::complex<double> n = 0.0, d = 0.0;
  for (double c : p.num) n = n * z + c;
  for (double c : p.den) d = d * z + c;
  return n / d * std::polar(1.0, -w * p.deadTime);
}

// The block's period is 6.28318 / w: short of 2·pi / w by this factor.
constexpr double kBlockTwoPi = 6.28318 / (2.0 * std::numbers::pi);

struct Case {
  std::vector<double> num, den;
  double T;
  int deadTime;
};

// Processes whose reading fits the third-order model, a dead time among
// them: the search must land where the closed-loop roots do.
TEST(Exact, CrossoverAgreesWithTheClosedLoopRootsWhereTheModelHoldsTheProcess) {
  const std::vector<Case> cases = {
      {{1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 0},       // the demo
      {{1.0}, {6.0, 11.0, 6.0, 1.0}, 0.1, 0},       // fast sampling
      {{1.0}, {6.0, 11.0, 6.0, 1.0}, 2.5, 0},       // slow sampling
      {{1.5}, {8.0, 15.2, 7.3, 1.0}, 1.0, 0},       // the README's Octave process
      {{0.5, 1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 0},  // a zero
      {{2.0}, {10.0, 7.0, 1.0}, 1.0, 1},            // order 2 and one sample of delay
      {{1.0}, {1.0, 1.0}, 1.0, 2},                  // order 1 and two
      {{1.0}, {1.0, 1.0}, 1.0, 0},                  // crossover at z = -1
      {{1.0}, {1.0, 0.4, 1.0, 0.3}, 0.7, 0},        // lightly damped
  };
  for (const Case& c : cases) {
    const DiscreteProcess process = discretised(c.num, c.den, c.T, c.deadTime);
    const auto theta = bqsim::thirdOrderModel(bqsim::estimatorReading(process));
    ASSERT_TRUE(theta) << c.den.size();
    double pair[2];
    criticalPoint(theta->data(), c.T, pair);
    const auto crossing = bqsim::phaseCrossover(process, c.T);
    ASSERT_TRUE(crossing) << c.den.size();
    const double Kc = criticalGainOf(pair[0]);
    EXPECT_NEAR(crossing->gain, Kc, 1e-9 * Kc) << c.den.size() << " T " << c.T;
    if (crossing->frequency == std::numbers::pi) {
      EXPECT_EQ(crossing->period, c.T);
      EXPECT_EQ(pair[1], c.T);
    } else {
      EXPECT_NEAR(crossing->period * kBlockTwoPi, pair[1], 1e-9 * pair[1]) << c.T;
    }
  }
}

// Of order 2, b2 = 0 leaves the routine's quadratic in K of degree 1: it
// falls back to a pole at z = -1, which the frequency response shows is not
// the first crossing. The summary says so beside the exact point
// (tests/critical_truth_test.cpp).
TEST(Exact, SecondOrderCrossesBeforeTheRoutinesFallback) {
  const DiscreteProcess process = discretised({3.0}, {2.0, 3.0, 1.0}, 0.5, 0);
  const auto theta = bqsim::thirdOrderModel(bqsim::estimatorReading(process));
  ASSERT_TRUE(theta);
  EXPECT_EQ((*theta)[2], 0.0);
  double pair[2];
  criticalPoint(theta->data(), 0.5, pair);
  EXPECT_EQ(pair[1], 0.5);
  const auto c = bqsim::phaseCrossover(process, 0.5);
  ASSERT_TRUE(c);
  EXPECT_LT(c->frequency, std::numbers::pi);
  EXPECT_LT(c->gain, criticalGainOf(pair[0]));
  EXPECT_NEAR(std::arg(-response(process, c->frequency)), 0.0, 1e-12);
}

// Beyond the model: at the crossing the phase is -180 degrees, the loop
// gain one, and a dense scan finds no earlier crossing of the negative real
// axis.
TEST(Exact, CrossoverOfALongDeadTimeIsTheFirstOne) {
  for (const int delay : {2, 7, 50, 1000}) {
    const DiscreteProcess process = discretised({1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, delay);
    EXPECT_FALSE(bqsim::thirdOrderModel(bqsim::estimatorReading(process)));
    const auto c = bqsim::phaseCrossover(process, 1.0);
    ASSERT_TRUE(c) << delay;
    const std::complex<double> g = response(process, c->frequency);
    EXPECT_NEAR(std::abs(std::arg(-g)), 0.0, 1e-12) << delay;
    EXPECT_NEAR(c->gain * std::abs(g), 1.0, 1e-14) << delay;
    EXPECT_DOUBLE_EQ(c->period, 2.0 * std::numbers::pi / c->frequency);
    constexpr int kScan = 200000;
    for (int i = 1; i < kScan; ++i) {
      const double w0 = c->frequency * (i - 1) / kScan, w1 = c->frequency * i / kScan;
      const auto a = response(process, w0), b = response(process, w1);
      ASSERT_FALSE(std::signbit(a.imag()) != std::signbit(b.imag()) && a.real() < 0 &&
                   i + 1 < kScan)
          << delay << " crosses at " << w1;
    }
  }
}

TEST(Exact, ReadingPutsTheDeadTimeAsLeadingZeros) {
  const DiscreteProcess demo = discretised({1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 2);
  const bqsim::EstimatorReading r = bqsim::estimatorReading(demo);
  ASSERT_EQ(r.b.size(), 5u);
  EXPECT_EQ(r.b[0], 0.0);
  EXPECT_EQ(r.b[1], 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.b[2 + i], demo.num[1 + i]);
  EXPECT_EQ(r.a, std::vector<double>(demo.den.begin() + 1, demo.den.end()));

  // A first-order process one sample late fits, multiplied through by z.
  const DiscreteProcess lag = discretised({1.0}, {1.0, 1.0}, 1.0, 1);
  const auto theta = bqsim::thirdOrderModel(bqsim::estimatorReading(lag));
  ASSERT_TRUE(theta);
  EXPECT_EQ(*theta, (std::array<double, 6>{0.0, lag.num[1], 0.0, lag.den[1], 0.0, 0.0}));

  // Feedthrough without a delay is no model of the estimator's form; with
  // one it is.
  const DiscreteProcess direct{{0.5, 0.1}, {1.0, -0.5}, 0};
  EXPECT_TRUE(bqsim::estimatorReading(direct).b.empty());
  EXPECT_FALSE(bqsim::thirdOrderModel(bqsim::estimatorReading(direct)));
  EXPECT_EQ(bqsim::estimatorReading({{0.5, 0.1}, {1.0, -0.5}, 1}).b,
            (std::vector<double>{0.5, 0.1}));
}

TEST(Exact, NoCrossoverWhereThePhaseStaysAboveMinus180) {
  // (z + 0.5) / z^2 · z: the phase arg(e^jw + 0.5) - w never reaches -pi.
  EXPECT_FALSE(bqsim::phaseCrossover({{1.0, 0.5}, {1.0, 0.0}, 0}, 1.0));
  // A pure gain with a delay of one sample crosses at z = -1.
  const auto c = bqsim::phaseCrossover({{0.0, 2.0}, {1.0, 0.0}, 0}, 0.5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gain, 0.5);
  EXPECT_EQ(c->period, 0.5);
}

}  // namespace
