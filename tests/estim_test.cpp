// The estimator block through the host. Its state is module-level and has
// no reset: every test that needs the load state gets it from a fresh load.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "bqsim/error.hpp"
#include "rls.hpp"
#include "support.hpp"

using bqtest::loadBlock;
using bqtest::makeBlock;
using bqtest::sameDouble;
using Vec6 = std::array<double, 6>;

namespace {

constexpr Vec6 kLoad = {0.04, 0.06, 0.004, -1.3, 0.4, -0.01};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same(const Vec6& a, const Vec6& b) {
  for (int i = 0; i < 6; ++i)
    if (!sameDouble(a[i], b[i])) return false;
  return true;
}

// One instance on a fresh load of the library, started for a run.
class Estim {
 public:
  explicit Estim(std::shared_ptr<bqsim::Library> library = loadBlock("bq_estim"))
      : block_(makeBlock(std::move(library), "bq_estim", {{1.0}})) {
    block_->start();
  }
  Vec6 step(double u, double y) {
    block_->input(0, 0) = u;
    block_->input(1, 0) = y;
    block_->outputs(hit_, static_cast<double>(hit_));
    block_->update(hit_, static_cast<double>(hit_));
    ++hit_;
    Vec6 out;
    std::copy_n(block_->output(0).begin(), 6, out.begin());
    return out;
  }
  // Steps 1 to 4 with both signals at 0: the countdown runs out and the first
  // gate finds no change, so estimation is paused afterwards.
  Vec6 pause() {
    Vec6 out{};
    for (int i = 0; i < 4; ++i) out = step(0.0, 0.0);
    return out;
  }
  bqsim::SFunctionBlock& block() { return *block_; }

 private:
  std::unique_ptr<bqsim::SFunctionBlock> block_;
  std::int64_t hit_ = 0;
};

struct Sample {
  double u;
  double y;
};

// A well-excited third-order process driven by a random binary signal.
std::vector<Sample> excitation(int n, unsigned seed, double b1 = 0.1) {
  std::mt19937 rng(seed);
  std::vector<Sample> s;
  double y1 = 0, y2 = 0, y3 = 0, u1 = 0, u2 = 0;
  for (int k = 0; k < n; ++k) {
    const double u = (rng() & 1) != 0 ? 1.0 : -1.0;
    const double y = 0.05 * u + b1 * u1 + 0.03 * u2 + 1.9 * y1 - 1.18 * y2 + 0.24 * y3;
    s.push_back({u, y});
    y3 = y2, y2 = y1, y1 = y, u2 = u1, u1 = u;
  }
  return s;
}

// u switches between 1 and -1 every 8 hits into a slow first-order lag: the
// gate pauses between edges (lambda 0.97) and resumes for one update after each.
std::vector<Sample> squareWave(int n) {
  std::vector<Sample> s;
  double y1 = 0, u1 = 0;
  for (int k = 0; k < n; ++k) {
    const double u = (k / 8) % 2 == 0 ? 1.0 : -1.0;
    const double y = 0.9 * y1 + 0.1 * u1;
    s.push_back({u, y});
    y1 = y, u1 = u;
  }
  return s;
}

std::vector<Vec6> drive(Estim& e, const std::vector<Sample>& samples) {
  std::vector<Vec6> out;
  for (const Sample& s : samples) out.push_back(e.step(s.u, s.y));
  return out;
}

}  // namespace

TEST(EstimBlock, Declarations) {
  for (const std::vector<double>& param : {std::vector<double>{1.0}, {0.1, 5.0}}) {
    auto block = makeBlock(loadBlock("bq_estim"), "bq_estim", {param});
    const SimStruct& r = block->record();
    EXPECT_EQ(block->sampleTime(), param[0]);
    EXPECT_EQ(block->offsetTime(), 0.0);
    EXPECT_EQ(r.numInputPorts, 2);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(r.inputPorts[p].width, 1);
      EXPECT_TRUE(block->directFeedthrough(p));
      EXPECT_FALSE(block->requiresContiguous(p));
    }
    EXPECT_EQ(r.numOutputPorts, 1);
    EXPECT_EQ(r.outputPorts[0].width, 6);
    bqtest::expectNothingDeclaredInRecord(r);
    EXPECT_EQ(r.numSampleTimes, 1);
  }
}

TEST(EstimBlock, WrongParameterCountDeclaresNothingElse) {
  const std::pair<std::vector<bqsim::MxArrayPtr>, std::string> cases[] = {
      {bqtest::rowParams({}), "bq_estim: expects 1 dialog parameter, 0 supplied"},
      {bqtest::rowParams({{1.0}, {2.0}}), "bq_estim: expects 1 dialog parameter, 2 supplied"},
  };
  for (const auto& [params, message] : cases) {
    std::vector<bqsim::MxArrayPtr> a;
    std::vector<bqsim::MxArrayPtr> b;
    for (const auto& p : params) {
      a.emplace_back(mxDuplicateArray(p.get()));
      b.emplace_back(mxDuplicateArray(p.get()));
    }
    const SimStruct declared =
        bqsim::SFunctionBlock::declarations(loadBlock("bq_estim"), std::move(a));
    EXPECT_EQ(declared.numSFcnParams, 1);
    EXPECT_EQ(declared.numInputPorts, 0);
    EXPECT_EQ(declared.numOutputPorts, 0);
    EXPECT_EQ(declared.numSampleTimes, 0);
    EXPECT_EQ(bqtest::errorOf(
                  [&] { bqsim::SFunctionBlock(loadBlock("bq_estim"), "bq_estim", std::move(b)); }),
              message);
  }
}

TEST(EstimBlock, ParameterWithoutAFirstRealDoubleIsRefused) {
  struct Case {
    mxArray* param;
    const char* expected;
  };
  const Case cases[] = {
      {mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL), "is not of class double"},
      {mxCreateString("0.1"), "is not of class double"},
      {mxCreateDoubleMatrix(1, 1, mxCOMPLEX), "is complex"},
      {mxCreateSparse(1, 1, 1, mxREAL), "is sparse"},
      {mxCreateDoubleMatrix(0, 0, mxREAL), "is empty"},
      {mxCreateDoubleMatrix(1, 0, mxREAL), "is empty"},
  };
  for (const Case& c : cases) {
    std::vector<bqsim::MxArrayPtr> params;
    params.emplace_back(c.param);
    const std::string message = bqtest::errorOf(
        [&] { bqsim::SFunctionBlock(loadBlock("bq_estim"), "bq_estim", std::move(params)); });
    EXPECT_NE(message.find(std::string("bq_estim: dialog parameter 1 ") + c.expected),
              std::string::npos)
        << message;
  }
}

TEST(EstimBlock, FirstThreeOutputsAreTheLoadValuesWhateverTheInputs) {
  const std::array<Sample, 3> inputs[] = {
      {{{0, 0}, {0, 0}, {0, 0}}},
      {{{1e6, -3}, {-7, 1e-9}, {2, 2}}},
      {{{kNaN, kInf}, {-kInf, kNaN}, {kNaN, 1}}},
  };
  for (const auto& triple : inputs) {
    Estim e;
    for (const Sample& s : triple) EXPECT_TRUE(same(e.step(s.u, s.y), kLoad));
  }
}

TEST(EstimBlock, GateDecidesFromTheChangeBetweenTheTwoPreviousSteps) {
  const double justAbove = std::nextafter(0.2, 1.0);
  struct Case {
    double u;
    double y;
    bool updates;
  };
  // From a pause, the same (u, y) at two hits: the second hit's gate sees
  // the change from 0 to (u, y).
  const Case cases[] = {
      {0.2, 0.0, false},      {justAbove, 0.0, true}, {0.0, 0.2, false}, {0.0, -0.2, false},
      {0.0, justAbove, true}, {-0.5, 0.0, true},      {kInf, 0.0, true}, {kNaN, 0.0, false},
      {0.0, kNaN, false},     {kNaN, 0.5, true},      {0.5, kNaN, true}, {0.2, 0.2, false},
  };
  for (const Case& c : cases) {
    Estim e;
    const Vec6 paused = e.pause();
    const Vec6 first = e.step(c.u, c.y);
    EXPECT_TRUE(same(first, paused));  // this hit's gate looked at 0 -> 0
    const Vec6 second = e.step(c.u, c.y);
    EXPECT_EQ(!same(second, first), c.updates) << "u=" << c.u << " y=" << c.y;
  }
}

// A change of exactly 0.2 is quiet for a running estimate too: it pauses.
TEST(EstimBlock, ChangeOfExactlyPointTwoPausesARunningEstimate) {
  struct Case {
    double du;
    double dy;
  };
  for (const Case c : {Case{0.2, 0.0}, Case{0.0, 0.2}, Case{-0.2, 0.0}, Case{0.0, -0.2}}) {
    SCOPED_TRACE(testing::Message() << "du=" << c.du << " dy=" << c.dy);
    Estim e;
    e.pause();
    e.step(0.5, 0.5);
    const Vec6 resumed = e.step(0.0, 0.0);  // changes of 0.5 excite
    const Vec6 running = e.step(c.du, c.dy);
    EXPECT_FALSE(same(running, resumed));  // the changes of 0.5 back to 0 excite
    EXPECT_TRUE(same(e.step(c.du, c.dy), running));
  }
}

TEST(EstimBlock, OneStepBackExcitesOneUpdateThenPausesAgain) {
  Estim e;
  const Vec6 paused = e.pause();
  const Vec6 k0 = e.step(0.3, 0.0);
  const Vec6 k1 = e.step(0.3, 0.0);
  const Vec6 k2 = e.step(0.3, 0.0);
  EXPECT_TRUE(same(k0, paused));
  EXPECT_FALSE(same(k1, k0));
  EXPECT_TRUE(same(k2, k1));
  // The pause holds the frozen estimate for as long as nothing moves.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(same(e.step(0.3, 0.0), k1));
  EXPECT_TRUE(same(e.step(1.0, 0.0), k1));
  EXPECT_FALSE(same(e.step(1.0, 0.0), k1));  // resumes
}

TEST(EstimBlock, NaNChangeAtTheFirstGateLeavesEstimationOn) {
  // The countdown leaves estimation enabled; a NaN change is not quiet, so
  // the fourth step updates, and the NaN in the regression vector spreads.
  for (const Sample s3 : {Sample{kNaN, 0.0}, Sample{0.0, kNaN}}) {
    Estim e;
    e.step(0, 0);
    e.step(0, 0);
    e.step(s3.u, s3.y);
    const Vec6 out = e.step(0.0, 0.0);
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  }
}

TEST(EstimBlock, B1GuardRestoresTheLastOutputB1) {
  // The first update gets a large negative prediction error on a regression
  // vector led by u(k-1): b1 would go far below zero.
  Estim e;
  e.step(0.0, 0.0);
  e.step(0.0, 0.0);
  e.step(1.0, 0.5);
  const Vec6 out = e.step(0.0, -10.0);
  EXPECT_EQ(out[1], 0.06);
  EXPECT_EQ(out[0], 0.04);
  EXPECT_NE(out[3], -1.3);  // the update did run
}

// Exact outputs at chosen hits of runs from a fresh load. The rounding of
// every update shows here: a changed constant, a swapped index or operand
// pair, or a hold that lets through the wrong value.
TEST(EstimBlock, RunsGiveTheirExactOutputs) {
  struct Checkpoint {
    std::size_t hit;
    Vec6 out;
  };
  struct Run {
    const char* name;
    std::vector<Sample> inputs;
    std::vector<Checkpoint> expected;
  };
  const Run runs[] = {
      // The first updates, from lambda 0.95 at load; hit 3 is the guard's case above.
      {"first updates",
       {{0, 0}, {0, 0}, {1, 0.5}, {0, -10}, {1, 2}, {0, 1}},
       {
           {3,
            {0x1.47ae147ae147bp-5, 0x1.eb851eb851eb8p-5, 0x1.0624dd2f1a9fcp-8, 0x1.7d88d34895a0ep+1,
             0x1.999999999999ap-2, -0x1.47ae147ae147bp-7}},
           {4,
            {-0x1.2f3a4eef19dfep-2, 0x1.eb851eb851eb8p-5, -0x1.54177e09b99e5p-2,
             0x1.2a3fe018affe8p-2, 0x1.22d8d12c6a4f0p-1, -0x1.47ae147ae147bp-7}},
           {5,
            {-0x1.382bc78f0e560p-2, 0x1.9ccae64950400p-5, -0x1.5d08f6a9ae147p-2,
             0x1.16a19e8bbc1a8p-2, 0x1.3314830b801ccp-3, 0x1.6c854d56cffcbp-7}},
       }},
      // b1 = 0.0502 next to b0 = 0.05: the estimate comes within 0.001 and
      // the hold repeats the last b-coefficients (hits 155 and 156).
      {"hold",
       excitation(3000, 1, 0.0502),
       {
           {10,
            {0x1.8daab305b39d3p-5, 0x1.42a6f6da5c99dp-4, 0x1.809b8ccc0324fp-4,
             -0x1.5f580afb618a0p+0, 0x1.86dccaa0c3651p-2, 0x1.2b3e938313c96p-5}},
           {155,
            {0x1.9ad0a6e73b9d1p-5, 0x1.a31d1d7302e9ep-5, 0x1.ff8f40ee25932p-6,
             -0x1.e2135e3f27d03p+0, 0x1.266b2b4df7fddp+0, -0x1.cf1002ad1fc36p-3}},
           {156,
            {0x1.9ad0a6e73b9d1p-5, 0x1.a31d1d7302e9ep-5, 0x1.ff8f40ee25932p-6,
             -0x1.e2135e3f27d03p+0, 0x1.266b2b4df7fddp+0, -0x1.cf1002ad1fc36p-3}},
           {2999,
            {0x1.9aca7fcf72ad1p-5, 0x1.a30a7bf336f35p-5, 0x1.ff0569a11f91cp-6,
             -0x1.e637c5e6e6c26p+0, 0x1.2dc213a41013dp+0, -0x1.ea551853b0f71p-3}},
       }},
      // Pauses and single updates after each edge, each from lambda 0.97.
      {"square wave",
       squareWave(200),
       {
           {9,
            {0x1.83616caa11662p-5, 0x1.139c3b73c1050p-4, -0x1.aeebc894cca7cp-9,
             -0x1.4bbcc9df9b92ep+0, 0x1.9d7e4561cc9abp-2, -0x1.af92f89fc2606p-8}},
           {17,
            {0x1.baad01a7f96bfp-5, 0x1.2f4205f2b507fp-4, -0x1.48e9461cd3414p-7,
             -0x1.4e8ff3e89b55ep+0, 0x1.902b9a447fc62p-2, -0x1.650888694123ap-6}},
           {41,
            {0x1.bac1a136f00c4p-5, 0x1.2f4c55ba30581p-4, -0x1.493bc458adc25p-7,
             -0x1.4e90bb02746b6p+0, 0x1.9027dc0c13f99p-2, -0x1.654fa8acf45f6p-6}},
           {199,
            {0x1.bacec07fe6a06p-5, 0x1.2f52e55eaba23p-4, -0x1.4970417c88132p-7,
             -0x1.4e913f9ae6856p+0, 0x1.90256013c019ep-2, -0x1.657ebd5137279p-6}},
       }},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Estim e;
    const auto out = drive(e, r.inputs);
    for (const Checkpoint& c : r.expected) {
      ASSERT_LT(c.hit, out.size());
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(sameDouble(out[c.hit][i], c.out[i]))
            << "hit " << c.hit << " element " << i << ": " << std::hexfloat << out[c.hit][i]
            << " is not " << c.out[i];
      }
    }
  }
}

TEST(EstimRoutine, GuardAndHoldBoundaries) {
  // 0.002 is exactly twice 0.001 in binary, so their difference is 0.001.
  ASSERT_EQ(0.002 - 0.001, 0.001);
  const double below = std::nextafter(0.001, 0.0);
  struct Case {
    double b0;
    double b1;
    bool guard;
    bool hold;
  };
  const Case cases[] = {
      {0.04, 0.06, false, false}, {0.002, 0.001, false, false},
      {0.0, 0.001, false, false}, {std::nextafter(0.002, 0.0), 0.001, false, true},
      {0.04, below, false, true}, {0.04, 0.0, false, true},
      {0.04, -0.0, false, true},  {0.04, -1e-300, true, true},
      {0.5, 0.5, true, true},     {0.04, kNaN, false, false},
      {kNaN, 0.06, false, false}, {0.04, kInf, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rlsGuardsB1(c.b0, c.b1), c.guard) << c.b0 << " " << c.b1;
    EXPECT_EQ(rlsHoldsB(c.b0, c.b1), c.hold) << c.b0 << " " << c.b1;
  }
}

TEST(EstimBlock, NonFiniteInputsSpreadWithoutACrash) {
  for (const double bad : {kNaN, kInf, -kInf}) {
    Estim e;
    auto samples = excitation(200, 3);
    samples[100].y = bad;
    const auto out = drive(e, samples);
    for (std::size_t k = 100; k < out.size(); ++k) {
      bool anyNonFinite = false;
      for (double v : out[k]) anyNonFinite = anyNonFinite || !std::isfinite(v);
      EXPECT_TRUE(anyNonFinite) << "hit " << k;
    }
  }
}

TEST(EstimBlock, InstancesShareOneEstimate) {
  const auto a = excitation(60, 1);
  const auto b = excitation(60, 2);
  std::vector<Vec6> shared;
  {
    auto library = loadBlock("bq_estim");
    Estim first(library);
    Estim second(library);
    for (std::size_t k = 0; k < a.size(); ++k) {
      shared.push_back(first.step(a[k].u, a[k].y));
      shared.push_back(second.step(b[k].u, b[k].y));
    }
  }
  Estim single;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_TRUE(same(single.step(a[k].u, a[k].y), shared[2 * k]));
    EXPECT_TRUE(same(single.step(b[k].u, b[k].y), shared[2 * k + 1]));
  }
}

TEST(EstimBlock, SecondRunContinuesAndReloadStartsAfresh) {
  const auto samples = excitation(80, 5);
  std::vector<Vec6> twoRuns;
  {
    Estim e;
    for (std::size_t k = 0; k < 40; ++k) twoRuns.push_back(e.step(samples[k].u, samples[k].y));
    e.block().terminate();
    e.block().start();
    for (std::size_t k = 40; k < samples.size(); ++k)
      twoRuns.push_back(e.step(samples[k].u, samples[k].y));
  }
  // One uninterrupted run on a reload: the second run had no new start-up
  // countdown and no new covariance, and the reload started from the load state.
  Estim fresh;
  const auto oneRun = drive(fresh, samples);
  for (std::size_t k = 0; k < samples.size(); ++k) EXPECT_TRUE(same(oneRun[k], twoRuns[k])) << k;
}

// Scattered, each width-1 port's contiguous view is NaN: a block reading it in
// place of its element pointers would give other outputs.
TEST(EstimBlock, ScatteredElementPointersChangeNothing) {
  const auto samples = excitation(50, 9);
  std::vector<Vec6> plain;
  {
    Estim e;
    plain = drive(e, samples);
  }
  bqsim::HostOptions options;
  options.scatterInputs = true;
  auto block = makeBlock(loadBlock("bq_estim"), "bq_estim", {{1.0}}, options);
  block->start();
  for (std::size_t k = 0; k < samples.size(); ++k) {
    block->input(0, 0) = samples[k].u;
    block->input(1, 0) = samples[k].y;
    block->outputs(static_cast<std::int64_t>(k), static_cast<double>(k));
    Vec6 out;
    std::copy_n(block->output(0).begin(), 6, out.begin());
    EXPECT_TRUE(same(out, plain[k]));
  }
}
