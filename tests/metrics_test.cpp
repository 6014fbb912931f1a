// Step-response figures against numbers worked out by hand from the samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bqsim/error.hpp"
#include "bqsim/metrics.hpp"
#include "bqsim/summary.hpp"
#include "critical_point.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using bqsim::StepMetrics;
using bqtest::sameDouble;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> times(std::size_t n, double period) {
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = static_cast<double>(k) * period;
  return t;
}

std::string describe(const StepMetrics& m) {
  return fmt::format(
      "samples {}..{} at {}, {} -> {}: overshoot {} rise {} settling {} IAE {} ISE {} ITAE {}",
      m.first, m.last, m.time, m.from, m.to, m.overshoot, m.riseTime, m.settlingTime, m.iae, m.ise,
      m.itae);
}

void expectStep(const StepMetrics& got, const StepMetrics& want) {
  const bool same =
      got.first == want.first && got.last == want.last && sameDouble(got.time, want.time) &&
      sameDouble(got.from, want.from) && sameDouble(got.to, want.to) &&
      sameDouble(got.overshoot, want.overshoot) && sameDouble(got.riseTime, want.riseTime) &&
      sameDouble(got.settlingTime, want.settlingTime) && sameDouble(got.iae, want.iae) &&
      sameDouble(got.ise, want.ise) && sameDouble(got.itae, want.itae);
  EXPECT_TRUE(same) << "got  " << describe(got) << "\nwant " << describe(want);
}

// T = 0.5, a step from 0 to 50 at sample 1 (the zero setpoint before it is
// no step). Levels: 10 % = 5, 90 % = 45, band |y - 50| <= 1; every value is
// exact in binary, so the figures must be too.
//   k      1   2   3   4   5   6   7   8   9
//   y      0   5  30  45  56  53  49  51  50
//   e     50  45  20   5  -6  -3   1  -1   0
//   t-t1   0  .5   1 1.5   2 2.5   3 3.5   4
// overshoot 100·6/50 = 12; y reaches 5 (at counts) at k=2 and 45 at k=4:
// rise 2.0 - 1.0 = 1; outside the band last at k=6: settling t7 - t1 = 3;
// IAE 0.5·131 = 65.5; ISE 0.5·4997 = 2498.5;
// ITAE 0.5·(22.5 + 20 + 7.5 + 12 + 7.5 + 3 + 3.5) = 0.5·76 = 38.
TEST(MeasureSteps, HandComputedStep) {
  const auto t = times(10, 0.5);
  const std::vector<double> r{0, 50, 50, 50, 50, 50, 50, 50, 50, 50};
  const std::vector<double> y{0, 0, 5, 30, 45, 56, 53, 49, 51, 50};
  const auto steps = bqsim::measureSteps(t, r, y);
  ASSERT_EQ(steps.size(), 1u);
  expectStep(steps[0], {1, 9, 0.5, 0, 50, 12, 1, 3, 65.5, 2498.5, 38});
}

// T = 1. Up 0 -> 50 at k=1, then down 50 -> 30 at k=6 (step -20).
// Up, k 1..5: y 0 25 50 51 50, e 50 25 0 -1 0. Overshoot 100·1/50 = 2;
//   5 at k=2, 45 at k=3: rise 1; band ±1, last out k=2: settling 3-1 = 2;
//   IAE 76, ISE 2500+625+1 = 3126, ITAE 1·25 + 3·1 = 28.
// Down, k 6..11: y 50 40 28 30.5 30 30, e -20 -10 2 -0.5 0 0.
//   Levels 50-2 = 48 and 50-18 = 32; overshoot below 30 by 2: 100·2/20 = 10;
//   <= 48 at k=7, <= 32 at k=8: rise 1; band ±0.4 (2 % of the step, not of
//   the setpoint), last out k=9: settling 10-6 = 4; IAE 32.5,
//   ISE 400+100+4+0.25 = 504.25, ITAE 1·10 + 2·2 + 3·0.5 = 15.5.
TEST(MeasureSteps, StepUpThenDown) {
  const auto t = times(12, 1.0);
  const std::vector<double> r{0, 50, 50, 50, 50, 50, 30, 30, 30, 30, 30, 30};
  const std::vector<double> y{0, 0, 25, 50, 51, 50, 50, 40, 28, 30.5, 30, 30};
  const auto steps = bqsim::measureSteps(t, r, y);
  ASSERT_EQ(steps.size(), 2u);
  expectStep(steps[0], {1, 5, 1, 0, 50, 2, 1, 2, 76, 3126, 28});
  expectStep(steps[1], {6, 11, 6, 50, 30, 10, 1, 4, 32.5, 504.25, 15.5});
}

// Overshoot, rise and settling for response shapes; T = 1, a step at k=1
// from 0 to `to` (levels 5 and 45, band ±1 for 50).
TEST(MeasureSteps, ResponseShapes) {
  struct Case {
    const char* what;
    double to;
    std::vector<double> y;
    double overshoot, rise, settling;
  };
  const Case cases[] = {
      // 46 >= 45 at k=4, 20 >= 5 at k=2; 49 enters the band at k=5 for good.
      {"overdamped, settles", 50, {0, 0, 20, 40, 46, 49, 50}, 0, 2, 4},
      {"too slow: never 90 %, never settles", 50, {0, 0, 10, 20, 30, 40, 44}, 0, kNaN, kNaN},
      // Inside the band at k=4 and 5, out again at the last sample.
      // In the band at k=3, out at k=4: settling counts from the re-entry.
      {"re-enters the band", 50, {0, 0, 30, 50, 52, 50, 50}, 4, 1, 4},
      {"leaves the band at the end", 50, {0, 0, 30, 52, 50, 49, 52}, 4, 1, kNaN},
      // The hand-computed step mirrored: overshoot is below -50.
      {"to a negative setpoint", -50, {0, 0, -5, -30, -45, -56, -53, -49, -51, -50}, 12, 2, 6},
      {"follows at once", 50, {0, 50, 50, 50}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = times(c.y.size(), 1.0);
    std::vector<double> r(c.y.size(), c.to);
    r[0] = 0;
    const auto steps = bqsim::measureSteps(t, r, c.y);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_PRED2(sameDouble, steps[0].overshoot, c.overshoot);
    EXPECT_PRED2(sameDouble, steps[0].riseTime, c.rise);
    EXPECT_PRED2(sameDouble, steps[0].settlingTime, c.settling);
  }
}

// A non-zero setpoint from the start is a step from 0 at t = 0.
// k 0..2: y 0 30 50, e 50 20 0: rise 2-1 = 1, settling 2, IAE 70,
// ISE 2900, ITAE 1·20 = 20.
TEST(MeasureSteps, InitialSetpoint) {
  const auto t = times(3, 1.0);
  const auto steps =
      bqsim::measureSteps(t, std::vector<double>{50, 50, 50}, std::vector<double>{0, 30, 50});
  ASSERT_EQ(steps.size(), 1u);
  expectStep(steps[0], {0, 2, 0, 0, 50, 0, 1, 2, 70, 2900, 20});

  EXPECT_TRUE(
      bqsim::measureSteps(t, std::vector<double>{0, 0, 0}, std::vector<double>{1, 2, 3}).empty());
  const std::vector<double> one{1};
  EXPECT_TRUE(bqsim::measureSteps(one, one, one).empty());
  EXPECT_THROW(bqsim::measureSteps(t, one, t), bqsim::Error);
}

// A non-finite sample spoils every figure of its own segment and no other.
TEST(MeasureSteps, NonFiniteSamples) {
  struct Case {
    const char* what;
    std::vector<double> r, y;
    std::vector<std::size_t> firsts;
    std::vector<bool> spoiled;
  };
  const Case cases[] = {
      {"NaN output",
       {0, 50, 50, 50, 30, 30, 30},
       {0, 0, kNaN, 50, 30, 30, 30},
       {1, 4},
       {true, false}},
      {"infinite output",
       {0, 50, 50, 50, 30, 30, 30},
       {0, 0, 50, 50, 30, -kInf, 30},
       {1, 4},
       {false, true}},
      // A run of NaN setpoints is one segment; the step out of it has no size.
      {"NaN setpoint",
       {0, 50, kNaN, kNaN, 50},
       {0, 50, 50, 50, 50},
       {1, 2, 4},
       {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto steps = bqsim::measureSteps(times(c.r.size(), 1.0), c.r, c.y);
    ASSERT_EQ(steps.size(), c.firsts.size());
    for (std::size_t j = 0; j < steps.size(); ++j) {
      const StepMetrics& m = steps[j];
      EXPECT_EQ(m.first, c.firsts[j]);
      for (const double v : {m.overshoot, m.riseTime, m.settlingTime, m.iae, m.ise, m.itae}) {
        EXPECT_EQ(std::isnan(v), c.spoiled[j]) << describe(m);
      }
    }
  }
}

// The worked example of docs/metrics.md under other settings. T = 0.5, step
// 0 -> 50 at k=1, y 0 5 30 45 56 53 49 51 50 at k = 1..9.
//   defaults: undershoot 0; peak 56 at k=5, t5 - t1 = 2; steady state 50;
//     45 first reached at k=4: 1.5 after the step; the segment lasts 4.
//   rise 0.2,0.8: levels 10 and 40, first at k=3 (1.5) and k=4 (2): 0.5.
//   settle 0.1: band 45..55; out last at k=5 (56): settled from k=6, 2.5.
//   settle 0.2: band 40..60; out last at k=3 (30): settled from k=4, 1.5.
//   rise 0,1: from the step sample itself (0 >= 0) to 56 >= 50 at k=5: 2.
TEST(MeasureSteps, RiseLevelsAndSettlingBand) {
  const auto t = times(10, 0.5);
  const std::vector<double> r{0, 50, 50, 50, 50, 50, 50, 50, 50, 50};
  const std::vector<double> y{0, 0, 5, 30, 45, 56, 53, 49, 51, 50};
  struct Case {
    double low, high, band;
    double rise, settling;
  };
  const Case cases[] = {
      {0.1, 0.9, 0.02, 1, 3},  {0.2, 0.8, 0.02, 0.5, 3}, {0.1, 0.9, 0.1, 1, 2.5},
      {0.1, 0.9, 0.2, 1, 1.5}, {0.0, 1.0, 0.02, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("rise {},{} settle {}", c.low, c.high, c.band));
    bqsim::MetricOptions options;
    options.riseLow = c.low;
    options.riseHigh = c.high;
    options.settleBand = c.band;
    const auto steps = bqsim::measureSteps(t, r, y, options);
    ASSERT_EQ(steps.size(), 1u);
    const StepMetrics& m = steps[0];
    EXPECT_PRED2(sameDouble, m.riseTime, c.rise);
    EXPECT_PRED2(sameDouble, m.settlingTime, c.settling);
    // The rest does not depend on the levels or the band.
    EXPECT_PRED2(sameDouble, m.overshoot, 12.0);
    EXPECT_PRED2(sameDouble, m.undershoot, 0.0);
    EXPECT_PRED2(sameDouble, m.peak, 56.0);
    EXPECT_PRED2(sameDouble, m.peakTime, 2.0);
    EXPECT_PRED2(sameDouble, m.steadyState, 50.0);
    EXPECT_PRED2(sameDouble, m.length, 4.0);
    EXPECT_PRED2(sameDouble, m.iae, 65.5);
  }
  const auto steps = bqsim::measureSteps(t, r, y);
  EXPECT_PRED2(sameDouble, steps[0].reachTime, 1.5);
}

// Undershoot is the excursion against the step from where it started, in
// percent of the step; the peak is the sample furthest in its direction.
// T = 1. Up 0 -> 10 at k=1: y 0 -2 4 12 10: undershoot 20, overshoot 20,
//   peak 12 at k=4 (3 after the step), steady state 10.
// Down 10 -> 0 at k=6: y 11 10.5 3 -1 -1 0: undershoot 100·1/10 = 10 (11
//   above the start), overshoot 10, peak -1 first at k=9 (3), steady 0.
TEST(MeasureSteps, UndershootAndPeak) {
  const auto t = times(12, 1.0);
  const std::vector<double> r{0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0};
  const std::vector<double> y{0, 0, -2, 4, 12, 10, 11, 10.5, 3, -1, -1, 0};
  const auto steps = bqsim::measureSteps(t, r, y);
  ASSERT_EQ(steps.size(), 2u);
  const double want[2][5] = {{20, 20, 12, 3, 10}, {10, 10, -1, 3, 0}};
  for (std::size_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(describe(steps[j]));
    EXPECT_PRED2(sameDouble, steps[j].undershoot, want[j][0]);
    EXPECT_PRED2(sameDouble, steps[j].overshoot, want[j][1]);
    EXPECT_PRED2(sameDouble, steps[j].peak, want[j][2]);
    EXPECT_PRED2(sameDouble, steps[j].peakTime, want[j][3]);
    EXPECT_PRED2(sameDouble, steps[j].steadyState, want[j][4]);
  }
}

// The window of StepUpThenDown's log (T = 1, up at k=1, down at k=6):
// only steps that start inside count, and only their samples inside.
// [3, 8]: the step at k=1 started before it; the one at k=6 is cut at k=8:
//   y 50 40 28, e -20 -10 2: rise 1, overshoot 10, never settled (28 is
//   outside 30 ± 0.4), IAE 32, ISE 504, ITAE 1·10 + 2·2 = 14.
TEST(MeasureSteps, EvaluateWindow) {
  const auto t = times(12, 1.0);
  const std::vector<double> r{0, 50, 50, 50, 50, 50, 30, 30, 30, 30, 30, 30};
  const std::vector<double> y{0, 0, 25, 50, 51, 50, 50, 40, 28, 30.5, 30, 30};
  struct Case {
    double first, last;
    std::vector<StepMetrics> steps;
  };
  const Case cases[] = {
      {3, 8, {{6, 8, 6, 50, 30, 10, 1, kNaN, 32, 504, 14}}},
      {0, 5.5, {{1, 5, 1, 0, 50, 2, 1, 2, 76, 3126, 28}}},
      {6, 11, {{6, 11, 6, 50, 30, 10, 1, 4, 32.5, 504.25, 15.5}}},
      {2, 5, {}},
      {-10,
       100,
       {{1, 5, 1, 0, 50, 2, 1, 2, 76, 3126, 28}, {6, 11, 6, 50, 30, 10, 1, 4, 32.5, 504.25, 15.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("window [{}, {}]", c.first, c.last));
    bqsim::MetricOptions options;
    options.window = {c.first, c.last};
    const auto steps = bqsim::measureSteps(t, r, y, options);
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t j = 0; j < steps.size(); ++j) expectStep(steps[j], c.steps[j]);
  }
  // A setpoint that is not 0 from the start is a step only when t_0 is inside.
  bqsim::MetricOptions late;
  late.window = {1.0, 2.0};
  EXPECT_TRUE(bqsim::measureSteps(times(3, 1.0), std::vector<double>{50, 50, 50},
                                  std::vector<double>{0, 30, 50}, late)
                  .empty());
}

TEST(MetricOptions, RefusesLevelsBandsAndWindowsThatMeanNothing) {
  struct Case {
    double low, high, band, first, last;
    const char* message;
  };
  const Case cases[] = {
      {0.9, 0.1, 0.02, 0, 1, "0 <= low < high <= 1"},
      {0.5, 0.5, 0.02, 0, 1, "0 <= low < high <= 1"},
      {-0.1, 0.9, 0.02, 0, 1, "0 <= low < high <= 1"},
      {0.1, 1.5, 0.02, 0, 1, "0 <= low < high <= 1"},
      {0.1, kNaN, 0.02, 0, 1, "0 <= low < high <= 1"},
      {0.1, 0.9, 0, 0, 1, "above 0 and below 1"},
      {0.1, 0.9, 1, 0, 1, "above 0 and below 1"},
      {0.1, 0.9, kNaN, 0, 1, "above 0 and below 1"},
      {0.1, 0.9, 0.02, 2, 1, "no later than its end"},
  };
  for (const Case& c : cases) {
    bqsim::MetricOptions options{c.low, c.high, c.band, std::make_pair(c.first, c.last)};
    try {
      bqsim::checkMetricOptions(options);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const bqsim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(bqsim::checkMetricOptions({0.0, 1.0, 0.5, std::make_pair(3.0, 3.0)}));
}

// Median and worst with NaN as never reached, worse than any number.
TEST(SpreadOf, MedianWorstAndNever) {
  struct Case {
    std::vector<double> values;
    double median, worst;
    std::size_t finite;
  };
  const Case cases[] = {
      {{3, 1, 2}, 2, 3, 3},       {{4, 1, 3, 2}, 2.5, 4, 4},        {{1, kNaN, 2}, 2, kInf, 2},
      {{1, kNaN}, kInf, kInf, 1}, {{kNaN, kNaN, 5}, kInf, kInf, 1}, {{}, kNaN, kNaN, 0},
  };
  for (const Case& c : cases) {
    const bqsim::Spread s = bqsim::spreadOf(c.values);
    EXPECT_PRED2(sameDouble, s.median, c.median) << fmt::format("{}", fmt::join(c.values, " "));
    EXPECT_PRED2(sameDouble, s.worst, c.worst);
    EXPECT_EQ(s.finite, c.finite);
  }
}

// T = 1: up 0 -> 50 at k=1 (reaches 45 at k=3: 2 after), down to 30 at k=6
// (reaches 32 at k=8: 2 after), up to 40 at k=12 and held 3 samples without
// reaching 39 (length 2, not less than the median 2: a step that never
// rose), then a last sample at 0, length 0: too short, no step.
TEST(AggregateSteps, LeavesOutSegmentsTooShortToRise) {
  const auto t = times(16, 1.0);
  const std::vector<double> r{0, 50, 50, 50, 50, 50, 30, 30, 30, 30, 30, 30, 40, 40, 40, 0};
  const std::vector<double> y{0, 0, 25, 50, 51, 50, 50, 40, 28, 30.5, 30, 30, 30, 31, 32, 32};
  const auto steps = bqsim::measureSteps(t, r, y);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(bqsim::cutShort(steps), (std::vector<bool>{false, false, false, true}));
  const bqsim::StepAggregate a = bqsim::aggregateSteps(steps);
  EXPECT_EQ(a.segments, 4u);
  EXPECT_EQ(a.steps, 3u);
  // Rise 1, 1, never; settling 2, 4, never; overshoot 2, 10, 0.
  EXPECT_PRED2(sameDouble, a.riseTime.median, 1.0);
  EXPECT_PRED2(sameDouble, a.riseTime.worst, kInf);
  EXPECT_EQ(a.riseTime.finite, 2u);
  EXPECT_PRED2(sameDouble, a.settlingTime.median, 4.0);
  EXPECT_PRED2(sameDouble, a.settlingTime.worst, kInf);
  EXPECT_PRED2(sameDouble, a.overshoot.median, 2.0);
  EXPECT_PRED2(sameDouble, a.overshoot.worst, 10.0);
  // IAE 76, 32.5, and 10 + 9 + 8 = 27 for the third.
  EXPECT_PRED2(sameDouble, a.iae.median, 32.5);
  EXPECT_PRED2(sameDouble, a.iae.worst, 76.0);

  // No step reaches its upper level: nothing to tell a short one by.
  const std::vector<StepMetrics> none(2, StepMetrics{.reachTime = kNaN});
  EXPECT_EQ(bqsim::cutShort(none), (std::vector<bool>{false, false}));
}

// The summary hit by hit. The exact model is the demo's process as its
// summary shows it, to six digits; the critical gain fed in is the exact one
// times 1 + d, so it is within 1 % from the fifth hit on.
TEST(SummaryBuilder, CriticalPointWithinBandAndTuning) {
  bqsim::LoopSetup setup;
  setup.exactModel = {0.017792, 0.0455958, 0.00711653, -1.69094, 0.921326, -0.15988};
  const double exactKc =
      bqsim::SummaryBuilder({"m.toml"}, setup).finish().loop->exact->criticalGain;
  EXPECT_NEAR(exactKc, 5.5988, 1e-3);

  const double d[] = {0.5, 0.02, 0.005, -0.011, 0.009, -0.009, 0.0099, 0.0095};
  bqsim::SummaryBuilder builder({"m.toml", 0, 0.5}, setup);
  for (std::size_t k = 0; k < std::size(d); ++k) {
    const double t = 0.5 * static_cast<double>(k);
    builder.hit({t, 0.0, 0.0, kCriticalGainScale * exactKc * (1.0 + d[k]), 8.0});
  }
  const bqsim::Summary s = builder.finish({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(s.run.hits, 8u);
  EXPECT_EQ(s.run.lastTime, 3.5);
  ASSERT_TRUE(s.loop);
  EXPECT_EQ(s.loop->withinHit, 4u);
  EXPECT_EQ(s.loop->withinTime, 2.0);
  EXPECT_NEAR(s.loop->estimated.criticalGain, 1.0095 * exactKc, 1e-12);
  EXPECT_NEAR(s.loop->relativeError.criticalGain, 0.0095, 1e-12);
  // Kp = 0.45 · (0.001 · Ks + 0.7), Ti = 0.83 · (Tc + 20).
  EXPECT_EQ(s.loop->estimated.Kp,
            0.45 * (0.001 * (kCriticalGainScale * exactKc * (1.0 + 0.0095)) + 0.7));
  EXPECT_EQ(s.loop->estimated.Ti, 0.83 * (8.0 + 20.0));
  EXPECT_EQ(s.loop->estimate, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));

  // Outside the band at the last hit: no hit to name.
  bqsim::SummaryBuilder late({"m.toml"}, setup);
  late.hit({0.0, 0.0, 0.0, kCriticalGainScale * exactKc, 8.0});
  late.hit({1.0, 0.0, 0.0, kCriticalGainScale * exactKc * 1.02, 8.0});
  EXPECT_FALSE(late.finish().loop->withinHit);
}

TEST(FirstNonFinite, FindsTheFirst) {
  struct Case {
    std::vector<double> values;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{1, -2, 1e308}, std::nullopt},
      {{1, kNaN, kInf}, 1},
      {{-kInf, kNaN}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bqsim::firstNonFinite(c.values), c.index);
}

}  // namespace
