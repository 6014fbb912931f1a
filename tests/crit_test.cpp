// Tests of the critical-point block bq_crit: the computation through the built block library and
// the host, the routine alone where the host refuses the T a case needs, and the simulator.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "critical_point.hpp"
#include "support.hpp"

namespace {

using Theta = std::array<double, 6>;  // b0, b1, b2, a1, a2, a3
using Pair = std::array<double, 2>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Absolute tolerance for identities that hold only up to rounding; outputs of the block are
// compared exactly with Same.
constexpr double kTol = 1e-9;

// The estimator's load values and vectors that reach each branch of the computation.
constexpr Theta kLoad{0.04, 0.06, 0.004, -1.3, 0.4, -0.01};
// q2 is positive here, so K1 (about 1.2) is the larger candidate and K2 (about 0.65) passes too.
// The block must take K1 because it comes first, not because it is smaller.
constexpr Theta kBothPass{-0.91, 0.19, 0.93, 1.3, 0.7, -0.8};
constexpr Theta kFirstNegative{0.76, -0.92, 0.64, 1.8, 0.3, -1.3};
constexpr Theta kNegativeD{0.91, 0.9, -0.89, -1.7, 1.3, 0.9};
// The cosine comes out near 1.6 and is limited to 1. The angle is then 0 and the period infinite.
constexpr Theta kCosineAboveOne{-0.83, 0.34, -0.13, -1.4, -0.8, 0.6};
// D is negative, so both candidates fall together at about -0.18, and neither is above 0.
constexpr Theta kFallback{0.8, -0.94, -0.95, 0.2, 1.8, -0.5};
// The last bits of element 0 change if the fallback's denominator is not ((b0 - b1) + b2).
constexpr Theta kFallbackRounding{0.3, -0.94, -0.95, 0.2, 1.8, -0.5};
// q1 and q2 are 0, so both candidates are 0/0, a NaN, and fail. The fallback gain is 1/0, plus
// infinity.
constexpr Theta kZeros{0, 0, 0, 0, 0, 0};
// The last bits of element 1 change if (a3 - a1) is not formed first in the cosine.
constexpr Theta kCosineRounding{0.04, 0.06, 0.004, -1.5, 0.6, -0.01};

::testing::AssertionResult Same(double actual, double expected) {
  if (bqtest::sameDouble(actual, expected)) return ::testing::AssertionSuccess();
  // The hexadecimal form shows differences in the last bits that are hard to judge from the
  // decimal digits.
  std::ostringstream text;
  text << std::setprecision(17) << actual << " (" << std::hexfloat << actual << std::defaultfloat
       << ") is not " << expected << " (" << std::hexfloat << expected << ")";
  return ::testing::AssertionFailure() << text.str();
}

// Within half a unit of the second significant digit of `figure`; NaN and infinities exactly.
::testing::AssertionResult About(double actual, double figure) {
  // The logarithm below gives no usable width for NaN or infinity, so these are compared directly.
  if (!std::isfinite(figure)) return Same(actual, figure);
  // For 9.6 the logarithm rounds down to 0 and half is 0.05, accepting 9.55 to 9.65; for 450 it
  // rounds down to 2 and half is 5, accepting 445 to 455. A NaN in actual fails the comparison and
  // is reported.
  const double half = 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(figure))) - 1);
  if (std::fabs(actual - figure) <= half) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not about " << figure;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The message of the host error that `action` raises, empty when it raises none.
template <typename Action>
std::string errorOf(Action action) {
  // Only bqsim::Error is caught. Another kind of exception leaves the helper and fails the test
  // instead of passing as a refusal.
  try {
    action();
  } catch (const bqsim::Error& e) {
    return e.what();
  }
  return {};
}

// Makes new arrays at each call, one row per dialog parameter, because the constructor of a block
// is handed the vector itself.
std::vector<bqsim::MxArrayPtr> paramsOf(const std::vector<std::vector<double>>& rows) {
  std::vector<bqsim::MxArrayPtr> params;
  for (const auto& row : rows) params.push_back(bqsim::makeRealRow(row));
  return params;
}

// Runs one output step and copies the result, so a later hit on the same block cannot change a
// pair already returned. The block must have been started; no update is called.
Pair hit(bqsim::SFunctionBlock& block, const Theta& theta, std::int64_t k = 0) {
  for (int i = 0; i < 6; ++i) block.input(0, i) = theta[i];
  block.outputs(k, static_cast<double>(k) * block.sampleTime());
  const auto out = block.output(0);
  return {out[0], out[1]};
}

std::unique_ptr<bqsim::SFunctionBlock> startedBlock(const std::vector<double>& param,
                                                    bqsim::HostOptions options = {}) {
  auto block = bqtest::makeBlock(bqtest::loadBlock("bq_crit"), "bq_crit", {param}, options);
  block->start();
  return block;
}

// The first hit of a freshly loaded block.
Pair blockPair(const Theta& theta, const std::vector<double>& param) {
  return hit(*startedBlock(param), theta);
}

// Calls the computation without a block, so T does not pass the host's check of sample times.
// Element 0 is the scaled gain and element 1 the period.
Pair routinePair(const Theta& theta, double T) {
  Pair out{};
  criticalPoint(theta.data(), T, out.data());
  return out;
}

// The candidate gains, evaluated in the documented order, so that a case can say which one it
// expects the block to take.
struct Candidates {
  double D;  // before a negative value is replaced by 0
  double K1;
  double K2;
  double Kf;
};

// Requiring the closed loop to have the root -c3 and two more with product 1 gives q2 K^2 + q1 K +
// q0 = 0. For kLoad, q0 = -0.6129, q1 = 0.06552 and q2 = -0.000144, so D is about 0.00394, its
// root 0.0628, K1 about 9.6 and K2 about 445.
Candidates candidatesOf(const Theta& theta) {
  const auto& [b0, b1, b2, a1, a2, a3] = theta;
  const double q0 = a3 * (a3 - a1) + a2 - 1;
  const double q1 = b2 * (2.0 * a3 - a1) + b1 - a3 * b0;
  const double q2 = b2 * (b2 - b0);
  // The grouping matters for overflow: 4.0 * q0 is formed first and can become infinite even where
  // the whole product would be finite.
  const double D = q1 * q1 - (4.0 * q0) * q2;
  // Only a negative D becomes 0. NaN < 0 is false, so a NaN stays and reaches the candidates.
  const double s = std::sqrt(D < 0 ? 0.0 : D);
  // There is no guard against q2 = 0. The division then gives an infinity or a NaN, which passes()
  // rejects.
  return {D, (-q1 + s) / (2.0 * q2), (-q1 - s) / (2.0 * q2),
          ((1 - a1) + a2 - a3) / ((b0 - b1) + b2)};
}

// This is c3 of the closed loop. The loop has a root at -c3 when K is critical, so a magnitude
// below 1 puts that root inside the unit circle.
double thirdPoleCoefficient(const Theta& theta, double K) { return theta[5] + theta[2] * K; }

// Both comparisons are strict, so K = 0 and a coefficient of exactly 1 or -1 are rejected.
// Comparisons with NaN are false, which rejects a NaN gain, and also an infinite gain with b2 = 0,
// where 0 times infinity is NaN.
bool passes(const Theta& theta, double K) {
  return K > 0 && std::fabs(thirdPoleCoefficient(theta, K)) < 1;
}

// Two roots with product 1 have the sum 2 cos(w), which here is (a3 - a1) + K (b2 - b0). For
// kLoad, (1.29 - 9.56 * 0.036) / 2 is about 0.47. Values beyond 1 in magnitude mean two real
// roots.
double unlimitedCosine(const Theta& theta, double K) {
  const auto& [b0, b1, b2, a1, a2, a3] = theta;
  return ((a3 - a1) + K * (b2 - b0)) / 2.0;
}

// A cosine of 1.6 is limited to 1, so the angle is 0 and the period infinite; without the limits
// acos would return NaN. A NaN cosine passes both tests unchanged.
double periodOf(double cw, double T) {
  if (cw < -1.0) cw = -1.0;
  if (cw > 1.0) cw = 1.0;
  // Results are compared bit for bit, so the constant must stay 6.28318 and not become 2 pi in
  // full precision, and the angle must be divided by T first.
  return 6.28318 / (std::acos(cw) / T);
}

// What makes K critical: the closed loop z^3 + c1 z^2 + c2 z + c3 has the root -c3, and the
// quadratic left after dividing it out has roots whose product is 1, a pair on the unit circle
// when the cosine needs no limit and two real roots otherwise.
void expectCriticalLoop(const Theta& theta, double K) {
  // K must be a true root of the quadratic in candidatesOf. A candidate found after D was raised
  // to 0 does not solve it and would fail here.
  const auto& [b0, b1, b2, a1, a2, a3] = theta;
  const double c1 = a1 + K * b0;
  const double c2 = a2 + K * b1;
  const double c3 = a3 + K * b2;
  const double z = -c3;
  EXPECT_NEAR(((z + c1) * z + c2) * z + c3, 0.0, kTol) << "-c3 is no root";
  // (z + c3)(z^2 + e1 z + e0) with the remainder left out.
  const double e1 = c1 - c3;
  // Dividing the cubic by (z + c3) leaves the remainder c3 (1 - e0). It vanishes once e0 is 1,
  // which ties this check to the one on the root -c3.
  const double e0 = c2 - c3 * e1;
  EXPECT_NEAR(e0, 1.0, kTol) << "the other two roots do not multiply to 1";
  const double cw = unlimitedCosine(theta, K);
  EXPECT_NEAR(-e1 / 2.0, cw, kTol);
  // The square root is complex so that a negative discriminant gives the conjugate pair instead of
  // NaN.
  const std::complex<double> root = std::sqrt(std::complex<double>(e1 * e1 - 4.0 * e0));
  for (const std::complex<double> r : {(-e1 + root) / 2.0, (-e1 - root) / 2.0}) {
    if (cw >= -1.0 && cw <= 1.0) {
      EXPECT_NEAR(std::abs(r), 1.0, kTol) << "root " << r << " is off the unit circle";
    } else {
      EXPECT_NEAR(r.imag(), 0.0, kTol) << "root " << r << " is not real";
    }
  }
}

enum class Pick { K1, K2, Fallback };

// Figures are "about" values, two significant digits; NaN where the quantity is NaN.
struct Worked {
  const char* name;
  Theta theta;
  double T;
  Pick pick;
  // Set when D was below 0 and replaced by 0. K1 and K2 are then equal, and the test leaves out
  // the check of the critical loop.
  bool negativeD;
  double k1;
  double k2;
  double kf;      // only for the fallback
  double cosine;  // unlimited, only for an accepted candidate
  double period;
};

// A 0 under kf or cosine marks a figure that does not apply to the row and is not checked. The
// first two rows differ only in T: the gains stay and the period goes from 5.8 to 0.58.
const Worked kWorked[] = {
    {"load values", kLoad, 1.0, Pick::K1, false, 9.6, 450, 0, 0.47, 5.8},
    {"load values, T = 0.1", kLoad, 0.1, Pick::K1, false, 9.6, 450, 0, 0.47, 0.58},
    {"both candidates pass, q2 > 0", kBothPass, 1.0, Pick::K1, false, 1.2, 0.65, 0, 0.091, 4.2},
    {"first negative, cosine below -1", kFirstNegative, 1.0, Pick::K2, false, -37, 1.2, 0, -1.6,
     2.0},
    {"negative discriminant", kNegativeD, 1.0, Pick::K1, true, 0.95, 0.95, 0, 0.45, 5.7},
    {"cosine above 1", kCosineAboveOne, 1.0, Pick::K1, false, 1.8, 3.7, 0, 1.6, kInf},
    {"finite fallback", kFallback, 1.0, Pick::Fallback, true, -0.18, -0.18, 3.9, 0, 1.0},
    {"fallback rounding", kFallbackRounding, 1.0, Pick::Fallback, true, -0.15, -0.15, 11, 0, 1.0},
    {"cosine rounding", kCosineRounding, 1.0, Pick::K1, false, 6.3, 450, 0, 0.63, 7.1},
    {"all zeros", kZeros, 1.0, Pick::Fallback, false, kNaN, kNaN, kInf, 0, 1.0},
};

TEST(CritBlock, WorkedVectors) {
  for (const Worked& c : kWorked) {
    SCOPED_TRACE(c.name);
    // Worked out here independently of the block, so the row's figures, these candidates and the
    // block's output check one another.
    const Candidates k = candidatesOf(c.theta);
    EXPECT_EQ(k.D < 0, c.negativeD);
    EXPECT_TRUE(About(k.K1, c.k1));
    EXPECT_TRUE(About(k.K2, c.k2));
    const Pair out = blockPair(c.theta, {c.T});

    if (c.pick == Pick::Fallback) {
      // Both candidates must really fail; otherwise the row would not show that the block turns to
      // the fallback for the right reason.
      ASSERT_FALSE(passes(c.theta, k.K1));
      ASSERT_FALSE(passes(c.theta, k.K2));
      EXPECT_TRUE(About(k.Kf, c.kf));
      // The first output is the gain times 0.0001. On the fallback the second output is T itself
      // and not a computed period.
      EXPECT_TRUE(Same(out[0], 0.0001 * k.Kf));
      EXPECT_TRUE(Same(out[1], c.T));
      // With all coefficients zero Kf is infinite, and the equation below would be infinity times
      // 0, a NaN.
      if (std::isfinite(k.Kf)) {
        // Kf puts a closed-loop pole at z = -1: A(-1) + Kf B(-1) = 0.
        const auto& [b0, b1, b2, a1, a2, a3] = c.theta;
        EXPECT_NEAR(-1 + a1 - a2 + a3 + k.Kf * (b0 - b1 + b2), 0.0, kTol);
      }
      continue;
    }

    // K1 must pass exactly in the rows that pick it. A row picking K2 therefore shows K1 rejected,
    // as K2 may be taken only then.
    ASSERT_EQ(passes(c.theta, k.K1), c.pick == Pick::K1) << "K1 = " << k.K1;
    const double K = c.pick == Pick::K1 ? k.K1 : k.K2;
    ASSERT_TRUE(passes(c.theta, K)) << "K = " << K;
    const double cw = unlimitedCosine(c.theta, K);
    EXPECT_TRUE(About(cw, c.cosine));
    EXPECT_TRUE(Same(out[0], 0.0001 * K));
    EXPECT_TRUE(Same(out[1], periodOf(cw, c.T)));
    EXPECT_TRUE(About(out[1], c.period));
    if (cw < -1.0) {
      EXPECT_TRUE(Same(out[1], 6.28318 / (std::acos(-1.0) / c.T)));
      // 6.28318 is slightly below 2 pi, so the period at an angle of pi is about 1.9999983 T and
      // stays under two samples.
      EXPECT_LT(out[1], 2 * c.T);
    }
    if (cw > 1.0) {
      EXPECT_TRUE(Same(out[1], kInf));
    }
    // A discriminant set to 0 leaves one candidate that solves nothing: the loop is not critical.
    if (c.negativeD) {
      EXPECT_TRUE(Same(k.K1, k.K2));
      continue;
    }
    // Checks a passing candidate even when the block did not take it, such as K2 of kBothPass.
    for (const double candidate : {k.K1, k.K2}) {
      if (passes(c.theta, candidate)) expectCriticalLoop(c.theta, candidate);
    }
  }
}

TEST(CritBlock, FallbackGainAsTheQuotientOfTheWorkedFigures) {
  // For kFallback the numerator is 1 - 0.2 + 1.8 + 0.5 = 3.1 and the denominator 0.8 + 0.94 - 0.95
  // = 0.79. The rounded decimals need a small tolerance.
  EXPECT_NEAR(blockPair(kFallback, {1.0})[0], 0.0001 * 3.1 / 0.79, 1e-16);
}

// Vectors of small binary fractions, so that the boundary is hit exactly.
enum class Edge {
  FirstCandidateZero,
  ThirdPoleAtPlusOne,
  ThirdPoleAtMinusOne,
  NoQuadraticTerm,
  DiscriminantOverflow
};

struct Boundary {
  const char* name;
  Theta theta;
  // Selects which facts about the candidates are asserted before the block runs, so a changed
  // vector that no longer meets its boundary fails at once.
  Edge edge;
  Pair expected;
};

TEST(CritBlock, BoundariesRejectTheCandidate) {
  // In the first row q0 = 0, q1 = 0.125 and q2 = -0.0625, so D is 1/64 and its root 0.125. K1 is
  // then 0, and K2 = -0.25 / -0.125 = 2. In the fourth row K1 = 2 gives the coefficient -1 and K2
  // = 4 gives -2, so the gain falls back to -1 / -2.5 = 0.4.
  const Boundary cases[] = {
      {"K1 = 0, K2 = 2 taken",
       {0.5, 0.125, 0.25, 0, 1, 0},
       Edge::FirstCandidateZero,
       {0.0001 * 2.0, 6.28318 / (std::acos(-0.25) / 1.0)}},
      {"K1 = 0, K2 < 0, fallback",
       {0, 0.125, 0.25, 0, 1, 0},
       Edge::FirstCandidateZero,
       {0.0001 * 16.0, 1.0}},
      {"a3 + b2 K1 = 1, K2 = 1 taken",
       {0, -0.75, 0.5, 0, 1.5, 0},
       Edge::ThirdPoleAtPlusOne,
       {0.0001 * 1.0, 6.28318 / (std::acos(0.25) / 1.0)}},
      {"a3 + b2 K1 = -1, fallback",
       {-1, 1, -0.5, 1, -1, 0},
       Edge::ThirdPoleAtMinusOne,
       {0.0001 * 0.4, 1.0}},
      // K1 = +inf passes K > 0; only the third-pole test rejects it, on NaN or infinity.
      {"b2 = 0, K1 = +inf, fallback",
       {-0.5, -0.25, 0, -1, 0.5, 0},
       Edge::NoQuadraticTerm,
       {0.0001 * -10.0, 1.0}},
      {"b2 = b0, K1 = +inf, fallback",
       {0.5, 0.25, 0.5, 1, 1.5, 0},
       Edge::NoQuadraticTerm,
       {0.0001 * 2.0, 1.0}},
      // 4.0 * q0 overflows, so D = +inf and the candidates are -inf and +inf; grouped as
      // 4.0 * (q0 * q2) it would stay finite and accept a gain of about 1e299.
      {"4 q0 overflows, D = +inf, fallback",
       {1e10, 0, 1e-300, 0, 1e308, 0},
       Edge::DiscriminantOverflow,
       {0x1.90d56b873f4c7p+976, 1.0}},
  };
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    const Candidates k = candidatesOf(c.theta);
    const double b0 = c.theta[0];
    const double b2 = c.theta[2];
    switch (c.edge) {
      case Edge::FirstCandidateZero:
        // In the first row K1 is -0.0, a zero divided by a negative number; ASSERT_EQ counts it as
        // equal to 0.
        ASSERT_EQ(k.K1, 0.0);
        break;
      case Edge::ThirdPoleAtPlusOne:
        // K1 is positive, so the limit on the third pole is the only test left that can reject it.
        ASSERT_GT(k.K1, 0.0);
        ASSERT_EQ(thirdPoleCoefficient(c.theta, k.K1), 1.0);
        break;
      case Edge::ThirdPoleAtMinusOne:
        ASSERT_GT(k.K1, 0.0);
        ASSERT_EQ(thirdPoleCoefficient(c.theta, k.K1), -1.0);
        break;
      case Edge::NoQuadraticTerm:
        ASSERT_EQ(b2 * (b2 - b0), 0.0);
        // An infinite K1 is greater than 0, and the quotient with q2 = 0 is positive because q1 is
        // negative in both rows.
        ASSERT_EQ(k.K1, kInf);
        break;
      case Edge::DiscriminantOverflow:
        ASSERT_EQ(k.D, kInf);
        ASSERT_EQ(k.K1, -kInf);
        ASSERT_EQ(k.K2, kInf);
        break;
    }
    const Pair out = blockPair(c.theta, {1.0});
    EXPECT_TRUE(Same(out[0], c.expected[0]));
    EXPECT_TRUE(Same(out[1], c.expected[1]));
  }
}

// Each of the six coefficients enters D, so one NaN makes both candidates NaN and rejects them.
// Each also enters the fallback quotient, which makes the gain NaN, while the period of the
// fallback is plain T.
TEST(CritBlock, NaNCoefficientGivesNaNGainAndPeriodT) {
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Theta theta = kLoad;
    theta[i] = kNaN;
    const Pair out = blockPair(theta, {0.5});
    EXPECT_TRUE(std::isnan(out[0])) << out[0];
    EXPECT_TRUE(Same(out[1], 0.5));
  }
}

// The angle is divided by T before 6.28318 is divided by it, so a period is no scaled copy of
// the period for another T.
TEST(CritBlock, PeriodDividesTheAngleByTFirst) {
  // The two inequalities at the end hold through rounding for these very numbers; another vector
  // could make a scaled period agree by chance.
  const Theta theta{0.04, 0.06, 0.004, -1.2, 0.4, -0.01};
  const Candidates k = candidatesOf(theta);
  ASSERT_TRUE(passes(theta, k.K1));
  const double cw = unlimitedCosine(theta, k.K1);
  const Pair unit = blockPair(theta, {1.0});
  const Pair tenth = blockPair(theta, {0.1});
  // T does not enter the gain, only the period.
  EXPECT_TRUE(Same(tenth[0], unit[0]));
  EXPECT_TRUE(Same(tenth[1], 6.28318 / (std::acos(cw) / 0.1)));
  EXPECT_NE(tenth[1], unit[1] / 10);
  EXPECT_NE(tenth[1], unit[1] * 0.1);
}

TEST(CritBlock, Declarations) {
  const auto block = bqtest::makeBlock(bqtest::loadBlock("bq_crit"), "bq_crit", {{0.25}});
  EXPECT_EQ(block->numInputPorts(), 1);
  EXPECT_EQ(block->inputWidth(0), 6);
  EXPECT_TRUE(block->directFeedthrough(0));
  // The block accepts inputs that are not contiguous, which
  // ReadsScatteredInputsThroughElementPointers puts to use.
  EXPECT_FALSE(block->requiresContiguous(0));
  EXPECT_EQ(block->numOutputPorts(), 1);
  EXPECT_EQ(block->outputWidth(0), 2);
  EXPECT_EQ(block->sampleTime(), 0.25);
  EXPECT_TRUE(Same(block->offsetTime(), 0.0));
  const SimStruct& r = block->record();
  EXPECT_EQ(r.numSFcnParams, 1);
  EXPECT_EQ(r.numSampleTimes, 1);
  bqtest::expectNothingDeclaredInRecord(r);
}

// Computes one hit, then calls each other method and looks at the output still held by the block.
// Terminate comes last in the list, after the methods that belong to a run.
TEST(CritBlock, MethodsBesidesOutputsChangeNothing) {
  const auto block = startedBlock({1.0});
  const Pair before = hit(*block, kLoad);
  for (const bqMethodId slot : {BQ_MDL_START, BQ_MDL_INITIALIZE_CONDITIONS, BQ_MDL_UPDATE,
                                BQ_MDL_DERIVATIVES, BQ_MDL_TERMINATE}) {
    SCOPED_TRACE(slot);
    // An empty string from callSlot means that the method raised no error.
    EXPECT_EQ(block->callSlot(slot), "");
    EXPECT_TRUE(Same(block->output(0)[0], before[0]));
    EXPECT_TRUE(Same(block->output(0)[1], before[1]));
  }
  EXPECT_EQ(block->callSlot(BQ_MDL_ZERO_CROSSINGS), "Unexpected call to mdlZeroCrossings");
  EXPECT_EQ(block->callSlot(BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT),
            "Unexpected call to mdlGetTimeOfNextVarHit");
}

// Only the first element is T; it is both the sample time and the T of the computation.
TEST(CritBlock, FirstParameterElementIsT) {
  const Pair unit = blockPair(kLoad, {1.0});
  // The 3 must have no effect on either the sample time or the computation.
  const auto block = startedBlock({0.5, 3});
  EXPECT_EQ(block->sampleTime(), 0.5);
  const Pair half = hit(*block, kLoad);
  EXPECT_TRUE(Same(half[0], unit[0]));
  EXPECT_TRUE(
      Same(half[1], 6.28318 / (std::acos(unlimitedCosine(kLoad, candidatesOf(kLoad).K1)) / 0.5)));
  // Halving is exact in binary, so for T = 0.5 the scaled period agrees bit for bit, unlike the
  // 0.1 of PeriodDividesTheAngleByTFirst.
  EXPECT_TRUE(Same(half[1], unit[1] / 2));
  // The fallback returns T itself as the period and so shows directly which value the block read.
  EXPECT_TRUE(Same(hit(*block, kFallback, 1)[1], 0.5));
}

// The output method reads T at every call; the sample time stays as set up.
TEST(CritBlock, ReplacedParameterReachesTheNextHitOnly) {
  const Pair unit = blockPair(kLoad, {1.0});
  const Pair half = blockPair(kLoad, {0.5});
  // If both periods were equal, the hits below could not tell which T was used.
  ASSERT_FALSE(Same(unit[1], half[1]));
  const auto block = startedBlock({1.0});
  const Pair first = hit(*block, kLoad, 0);
  EXPECT_TRUE(Same(first[1], unit[1]));
  block->replaceParameter(0, bqsim::makeRealRow(std::vector<double>{0.5, 3}));
  const Pair second = hit(*block, kLoad, 1);
  EXPECT_TRUE(Same(second[0], first[0]));
  EXPECT_TRUE(Same(second[1], half[1]));
  EXPECT_TRUE(Same(hit(*block, kFallback, 2)[1], 0.5));
  // The block computes with 0.5 by now, yet the host still steps by the 1.0 read at setup.
  EXPECT_EQ(block->sampleTime(), 1.0);
}

TEST(CritBlock, RefusesDialogParameterCountsOtherThanOne) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> params;
    const char* supplied;
  };
  const Case cases[] = {{"none", {}, "0 supplied"}, {"two", {{1.0}, {2.0}}, "2 supplied"}};
  const auto library = bqtest::loadBlock("bq_crit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows the record as the block left it, before the constructor turns the mismatch into an
    // error. The block names the count it expects, declares no ports or sample times and sets no
    // error itself; the message comes from the host.
    const SimStruct r = bqsim::SFunctionBlock::declarations(library, paramsOf(c.params));
    EXPECT_EQ(r.errorStatus, nullptr);
    EXPECT_EQ(r.numSFcnParams, 1);
    EXPECT_EQ(r.numInputPorts, 0);
    EXPECT_EQ(r.numOutputPorts, 0);
    EXPECT_EQ(r.numSampleTimes, 0);
    // The parameters are built again because the declarations call above was handed its own set.
    const std::string error =
        errorOf([&] { bqsim::SFunctionBlock block(library, "bq_crit", paramsOf(c.params)); });
    EXPECT_TRUE(contains(error, "bq_crit")) << error;
    EXPECT_TRUE(contains(error, "expects 1 dialog parameter")) << error;
    EXPECT_TRUE(contains(error, c.supplied)) << error;
  }
}

TEST(CritBlock, StopsDeclaringWhenAPortCountIsRefused) {
  const auto library = bqtest::loadBlock("bq_crit");
  bqsim::HostOptions noInputs;
  noInputs.maxInputPorts = 0;
  SimStruct r = bqsim::SFunctionBlock::declarations(library, paramsOf({{1.0}}), noInputs);
  EXPECT_EQ(r.errorStatus, nullptr);
  EXPECT_EQ(r.refusedInputPorts, 1);
  // The width stays 0 because the block leaves off at the refused count and does not go on to
  // describe the port.
  EXPECT_EQ(r.inputPorts[0].width, 0);
  EXPECT_EQ(r.numOutputPorts, 0);
  EXPECT_EQ(r.numSampleTimes, 0);
  EXPECT_TRUE(contains(errorOf([&] {
                         bqsim::SFunctionBlock block(library, "bq_crit", paramsOf({{1.0}}),
                                                     noInputs);
                       }),
                       "refused 1 input port"));

  bqsim::HostOptions noOutputs;
  noOutputs.maxOutputPorts = 0;
  r = bqsim::SFunctionBlock::declarations(library, paramsOf({{1.0}}), noOutputs);
  EXPECT_EQ(r.errorStatus, nullptr);
  // The inputs are declared before the outputs, so the input width is already set when the output
  // count is refused; the sample times after it are not.
  EXPECT_EQ(r.inputPorts[0].width, 6);
  EXPECT_EQ(r.refusedOutputPorts, 1);
  EXPECT_EQ(r.outputPorts[0].width, 0);
  EXPECT_EQ(r.numSampleTimes, 0);
}

TEST(CritBlock, RefusesAParameterWithoutAFirstRealDouble) {
  struct Case {
    const char* name;
    // A function that makes the array, so each case creates its own just before handing it to the
    // block. The lambdas capture nothing and therefore convert to this plain pointer.
    mxArray* (*make)();
    const char* says;
  };
  // The int32 scalar and the text "1" show that a value of another class is refused and not
  // converted.
  const Case cases[] = {
      {"int32", [] { return mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL); }, "class double"},
      {"complex", [] { return mxCreateDoubleMatrix(1, 1, mxCOMPLEX); }, "complex"},
      {"sparse", [] { return mxCreateSparse(1, 1, 1, mxREAL); }, "sparse"},
      {"empty", [] { return mxCreateDoubleMatrix(0, 0, mxREAL); }, "empty"},
      {"char", [] { return mxCreateString("1"); }, "class double"},
  };
  const auto library = bqtest::loadBlock("bq_crit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bqsim::MxArrayPtr> params;
    params.emplace_back(c.make());
    ASSERT_NE(params.back(), nullptr);
    const std::string error =
        errorOf([&] { bqsim::SFunctionBlock block(library, "bq_crit", std::move(params)); });
    EXPECT_TRUE(contains(error, "bq_crit")) << error;
    EXPECT_TRUE(contains(error, c.says)) << error;
  }
}

TEST(CritBlock, RefusesSampleTimesThatAreNotFiniteAndPositive) {
  for (const double T : {0.0, -1.0, kNaN, kInf}) {
    SCOPED_TRACE(T);
    // Making the block and starting it are both inside the action, so a refusal at either step is
    // caught.
    const std::string error = errorOf([&] { startedBlock({T}); });
    EXPECT_TRUE(contains(error, "bq_crit")) << error;
    EXPECT_TRUE(contains(error, "not finite and positive")) << error;
  }
}

// No state: each output depends on the input of its own hit only, whatever came before, in
// whichever instance, run or load of the library.
TEST(CritBlock, SameInputSameOutputEverywhere) {
  const std::vector<Theta> inputs{
      kLoad,     kBothPass, kFirstNegative,  kNegativeD,
      kFallback, kZeros,    kCosineAboveOne, {kNaN, 0.06, 0.004, -1.3, 0.4, -0.01}};
  // The reference for each input comes from a block of its own at its first hit, where nothing can
  // have gone before.
  std::vector<Pair> expected;
  for (const Theta& theta : inputs) expected.push_back(blockPair(theta, {1.0}));
  // k is taken by reference, so hit numbers run on from one pass to the next within a run. The
  // reversed order gives the inputs other predecessors than the forward one.
  const auto expectAll = [&](bqsim::SFunctionBlock& block, bool reversed, std::int64_t& k) {
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      const std::size_t i = reversed ? inputs.size() - 1 - n : n;
      const Pair out = hit(block, inputs[i], k++);
      EXPECT_TRUE(Same(out[0], expected[i][0])) << "input " << i;
      EXPECT_TRUE(Same(out[1], expected[i][1])) << "input " << i;
    }
  };

  auto library = bqtest::loadBlock("bq_crit");
  auto a = bqtest::makeBlock(library, "bq_crit", {{1.0}});
  auto b = bqtest::makeBlock(library, "bq_crit", {{1.0}});
  a->start();
  b->start();
  std::int64_t ka = 0;
  std::int64_t kb = 0;
  expectAll(*a, false, ka);
  expectAll(*b, true, kb);
  expectAll(*a, true, ka);
  a->terminate();
  a->start();
  // A restarted run counts its hits from 0 again.
  ka = 0;
  expectAll(*a, false, ka);
  // Both blocks and the library handle are released before the next load, so that no reference
  // held here keeps the old one in use.
  a.reset();
  b.reset();
  library.reset();

  auto reloaded = startedBlock({1.0});
  std::int64_t kr = 0;
  expectAll(*reloaded, true, kr);
}

// Scattered inputs put NaN next to every element: a block reading its element pointers as one
// array would produce NaN.
TEST(CritBlock, ReadsScatteredInputsThroughElementPointers) {
  bqsim::HostOptions scatter;
  scatter.scatterInputs = true;
  // The gains expected for these four are finite, so a NaN in the output can come only from
  // reading a wrong element.
  const std::vector<Theta> inputs{kLoad, kBothPass, kFirstNegative, kFallback};
  std::vector<Pair> expected;
  for (const Theta& theta : inputs) expected.push_back(blockPair(theta, {1.0}));
  const auto block = startedBlock({1.0}, scatter);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Pair out = hit(*block, inputs[k], static_cast<std::int64_t>(k));
    EXPECT_FALSE(std::isnan(out[0]));
    EXPECT_TRUE(Same(out[0], expected[k][0]));
    EXPECT_TRUE(Same(out[1], expected[k][1]));
  }
}

// A T the host refuses as a sample time still flows through the computation by IEEE rules.
TEST(CritRoutine, DegenerateT) {
  const double unitPeriod = routinePair(kLoad, 1.0)[1];
  // The negated period in the table proves something only if this one is positive.
  ASSERT_GT(unitPeriod, 0.0);
  struct Case {
    const char* name;
    Theta theta;
    double T;
    double period;
  };
  // For T = 0 an angle above 0 divided by T is infinite and the period 0, while a zero angle gives
  // 0/0, a NaN. For T = -1 the zero angle becomes -0 and the period minus infinity. The fallback
  // hands T through unchanged.
  const Case cases[] = {
      {"accepted, T = 0", kLoad, 0.0, 0.0},
      {"zero angle, T = 0", kCosineAboveOne, 0.0, kNaN},
      {"fallback, T = 0", kFallback, 0.0, 0.0},
      {"accepted, T < 0", kLoad, -1.0, -unitPeriod},
      {"zero angle, T < 0", kCosineAboveOne, -1.0, -kInf},
      {"fallback, T < 0", kFallback, -0.5, -0.5},
      {"accepted, T NaN", kLoad, kNaN, kNaN},
      {"fallback, T NaN", kFallback, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair out = routinePair(c.theta, c.T);
    // Whatever T is, the gain must equal that for T = 1.
    EXPECT_TRUE(Same(out[0], routinePair(c.theta, 1.0)[0]));
    EXPECT_TRUE(Same(out[1], c.period));
  }
}

TEST(CritRoutine, AgreesWithTheBlock) {
  // The vectors cover K1, K2, the limited cosine and the fallback, so results found with the
  // routine alone carry over to the block.
  for (const Theta& theta : {kLoad, kFirstNegative, kCosineAboveOne, kFallback, kZeros}) {
    const Pair routine = routinePair(theta, 0.1);
    const Pair block = blockPair(theta, {0.1});
    EXPECT_TRUE(Same(routine[0], block[0]));
    EXPECT_TRUE(Same(routine[1], block[1]));
  }
}

// Writes the header and one line per vector. The tests compare results bit for bit, so the text of
// each number must read back as the same double.
std::string csvOf(const std::vector<Theta>& rows) {
  std::string text = "b0,b1,b2,a1,a2,a3\n";
  for (const Theta& theta : rows) {
    for (std::size_t i = 0; i < theta.size(); ++i) {
      text += (i == 0 ? "" : ",") + bqsim::formatNumber(theta[i]);
    }
    text += "\n";
  }
  return text;
}

TEST(CritSimulator, DrivesTheBlockFromACsvFile) {
  // The last row carries an infinity and a NaN through the text form on the way in, and its NaN
  // gain on the way out.
  const std::vector<Theta> rows{
      kLoad,           kBothPass, kFirstNegative, kNegativeD,
      kCosineAboveOne, kFallback, kZeros,         {0.04, kInf, 0.004, -1.3, kNaN, -0.01}};
  const bqtest::TempDir dir;
  const auto in = dir.write("in.csv", csvOf(rows));
  const auto result = bqtest::run(bqtest::bqsimExe().string() +
                                  " drive bq_crit --param 0.5 --input " + in.string());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const bqsim::CsvTable out = bqsim::readCsv(dir.write("out.csv", result.out));
  EXPECT_EQ(out.header, (std::vector<std::string>{"time", "bq_crit:0[0]", "bq_crit:0[1]"}));
  ASSERT_EQ(out.rows, rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    // The reference runs in this process with the T given on the command line, so the program and
    // the library are held to the same bits.
    const Pair expected = blockPair(rows[k], {0.5});
    // Row k of the file is hit k, at time k * 0.5.
    EXPECT_TRUE(Same(out.at(k, 0), static_cast<double>(k) * 0.5));
    EXPECT_TRUE(Same(out.at(k, 1), expected[0]));
    EXPECT_TRUE(Same(out.at(k, 2), expected[1]));
  }
}

// The estimator's output file, time column first, is the critical-point block's input file.
TEST(CritSimulator, ChainsFromTheEstimatorsOutput) {
  // A stable third-order process under a square wave.
  std::string uy = "u,y\n";
  std::vector<double> u;
  std::vector<double> y;
  for (std::size_t k = 0; k < 200; ++k) {
    // The input is 1 for samples 0 to 24, -1 for 25 to 49, and so on in blocks of 25.
    u.push_back((k / 25) % 2 == 0 ? 1.0 : -1.0);
    double yk = 0.02 * u[k];
    // The guards leave out terms from before the first sample, as if the process had been at rest;
    // without them k - 1 would wrap around at k = 0.
    if (k >= 1) yk += 0.05 * u[k - 1] + 1.5 * y[k - 1];
    if (k >= 2) yk += 0.01 * u[k - 2] - 0.7 * y[k - 2];
    if (k >= 3) yk += 0.1 * y[k - 3];
    y.push_back(yk);
    uy += bqsim::formatNumber(u[k]) + "," + bqsim::formatNumber(yk) + "\n";
  }
  const bqtest::TempDir dir;
  const auto uyFile = dir.write("uy.csv", uy);
  const auto thetaFile = dir.path() / "theta.csv";
  const auto critFile = dir.path() / "crit.csv";
  const std::string exe = bqtest::bqsimExe().string();
  auto result = bqtest::run(exe + " drive bq_estim --param 1 --input " + uyFile.string() +
                            " --output " + thetaFile.string());
  // The next step reads the file this one writes, so a failure has to stop the test here.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  result = bqtest::run(exe + " drive bq_crit --param 1 --input " + thetaFile.string() +
                       " --output " + critFile.string());
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const bqsim::CsvTable theta = bqsim::readCsv(thetaFile);
  const bqsim::CsvTable crit = bqsim::readCsv(critFile);
  // The time and six coefficients. The first column must be the time, as the critical-point run
  // has to pass over it and the loop below skips it by position.
  ASSERT_EQ(theta.columns(), 7u);
  ASSERT_EQ(theta.header.front(), "time");
  ASSERT_EQ(crit.rows, theta.rows);
  ASSERT_EQ(crit.rows, 200u);
  // One block serves all 200 rows because its outputs depend only on the input of the same hit.
  const auto block = startedBlock({1.0});
  for (std::size_t k = 0; k < crit.rows; ++k) {
    SCOPED_TRACE(k);
    Theta row{};
    // Column 0 is the time, so coefficient i is in column i + 1.
    for (std::size_t i = 0; i < 6; ++i) row[i] = theta.at(k, i + 1);
    const Pair expected = hit(*block, row, static_cast<std::int64_t>(k));
    // Both programs ran with a period of 1, so the times in the two files must agree row by row.
    EXPECT_TRUE(Same(crit.at(k, 0), theta.at(k, 0)));
    EXPECT_TRUE(Same(crit.at(k, 1), expected[0]));
    EXPECT_TRUE(Same(crit.at(k, 2), expected[1]));
  }
}

}  // namespace
