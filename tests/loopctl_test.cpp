// The PI controller block, driven through the built library by the host.
//
// The integrator is invisible from outside except through the output: a step
// with e = 0 and a finite gain adds nothing to it and outputs exactly the
// value the previous step left, so the tests read it that way. It is module
// state of the library, so every test starts from a fresh load.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "support.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kName = "bq_loopctl";

// The sample period of most runs; with Ks = 300 and Tc = 80 it gives Kp = 0.45
// and Ti = 83, so e = 10 adds 10 * 0.83 / 83 per step.
constexpr double kT = 0.83;

::testing::AssertionResult Same(double actual, double expected) {
  if (bqtest::sameDouble(actual, expected)) return ::testing::AssertionSuccess();
  char text[96];
  std::snprintf(text, sizeof text, "got %.17g, expected %.17g", actual, expected);
  return ::testing::AssertionFailure() << text;
}

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const bqsim::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// One block instance with a hit counter; start() has run.
class Pi {
 public:
  explicit Pi(std::shared_ptr<bqsim::Library> library, std::vector<double> param = {kT},
              bqsim::HostOptions options = {})
      : block_(bqtest::makeBlock(std::move(library), kName, {param}, options)),
        period_(param.at(0)) {
    block_->start();
  }

  bqsim::SFunctionBlock& block() { return *block_; }

  double step(double e, double Ks, double Tc) {
    block_->input(0, 0) = e;
    block_->input(1, 0) = Ks;
    block_->input(1, 1) = Tc;
    block_->outputs(hit_, static_cast<double>(hit_) * period_);
    ++hit_;
    return block_->output(0)[0];
  }

  // Changes T for the law only; no method is called.
  void setT(double T) { block_->replaceParameter(0, bqsim::makeRealRow(std::vector<double>{T})); }

  // A step that leaves the integrator as it is and outputs it. Needs a finite
  // T, since 0 * T must be 0.
  double integrator() { return step(0.0, 0.0, 0.0); }

  void restart() {
    block_->terminate();
    block_->start();
  }

 private:
  std::unique_ptr<bqsim::SFunctionBlock> block_;
  double period_;
  std::int64_t hit_ = 0;
};

// One PI step of a scripted run and what it must give: u, then the
// integrator it leaves.
struct Step {
  double e;
  double Ks;
  double Tc;
  double T;
  double u;
  double I;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const Script& s) { return os << s.name; }

// Integrator values of the e = 10 run, as the order e*T, /Ti, +I rounds them.
constexpr double kI1 = 0.099999999999999992;
constexpr double kI2 = 0.19999999999999998;
constexpr double kI3 = 0.29999999999999999;
constexpr double kI4 = 0.39999999999999997;

const Script kScripts[] = {
    {"WorkedRun",
     {{10, 300, 80, kT, 4.5, kI1},
      {10, 300, 80, kT, 4.6, kI2},
      {10, 300, 80, kT, 4.7, kI3},
      {10, 300, 80, kT, 4.8, kI4}}},
    // Kp*e = 13.5 and more: the output saturates, the integrator keeps rising.
    {"SaturatedHigh",
     {{30, 300, 80, kT, 10.0, 0.3},
      {30, 300, 80, kT, 10.0, 0.6},
      {30, 300, 80, kT, 10.0, 0.89999999999999991}}},
    {"SaturatedLow",
     {{-30, 300, 80, kT, -10.0, -0.3},
      {-30, 300, 80, kT, -10.0, -0.6},
      {-30, 300, 80, kT, -10.0, -0.89999999999999991}}},
    // Tc = -19 gives Ti = 0.83 = T, so the increment is e itself. The output of
    // a clipping step uses the integrator from before the increment; values
    // exactly at a limit stay there.
    {"IntegratorLimits",
     {{6, 300, -19, kT, 2.7, 6.0},
      {6, 300, -19, kT, 8.7, 10.0},
      {0, 300, -19, kT, 10.0, 10.0},
      {-25, 300, -19, kT, -1.25, -10.0},
      {0, 300, -19, kT, -10.0, -10.0},
      {25, 300, -19, kT, 1.25, 10.0}}},
    // A hair inside each integrator limit and a hair past each output limit:
    // a limit moved by 0.01 shows in one of these steps.
    {"NearTheLimits",
     {{9.995, 300, -19, kT, 4.49775, 9.995000000000001},
      {-19.99, 300, -19, kT, 0.9995000000000012, -9.995000000000001},
      {44.45, 300, 80, kT, 10.0, -9.550500000000001},
      {-1.01, 300, 80, kT, -10.0, -9.5606}}},
    // Gains whose rounding shows the order 0.001*Ks, +0.7, *0.45.
    {"GainRounding",
     {{1, 200, 80, kT, 0.40499999999999997, 0.01}, {-1, 900, 80, kT, -0.7100000000000001, 0.0}}},
    // Kp = 0.45 * 0.7 and Ti = 0.83 * 20.0, not 0.
    {"ZeroPair", {{10, 0, 0, kT, 3.15, 0.5}, {10, 0, 0, kT, 3.65, 1.0}}},
    // Only the output uses Kp, so a NaN gain spoils that output alone.
    {"NaNGain",
     {{10, 300, 80, kT, 4.5, kI1}, {10, kNaN, 80, kT, kNaN, kI2}, {10, 300, 80, kT, 4.7, kI3}}},
    // A NaN in the increment sticks in the integrator.
    {"NaNTc",
     {{10, 300, 80, kT, 4.5, kI1}, {10, 300, kNaN, kT, 4.6, kNaN}, {10, 300, 80, kT, kNaN, kNaN}}},
    {"NaNT",
     {{10, 300, 80, kT, 4.5, kI1}, {10, 300, 80, kNaN, 4.6, kNaN}, {10, 300, 80, kT, kNaN, kNaN}}},
    {"NaNError",
     {{10, 300, 80, kT, 4.5, kI1}, {kNaN, 300, 80, kT, kNaN, kNaN}, {10, 300, 80, kT, kNaN, kNaN}}},
    // Ti = 0: an infinite increment clipped to the limit of its sign, or 0/0.
    {"ZeroResetTimePositive", {{10, 300, -20, kT, 4.5, 10.0}, {10, 300, 80, kT, 10.0, 10.0}}},
    {"ZeroResetTimeNegative", {{-10, 300, -20, kT, -4.5, -10.0}}},
    {"ZeroResetTimeZeroError", {{0, 300, -20, kT, 0.0, kNaN}, {10, 300, 80, kT, kNaN, kNaN}}},
    {"ZeroResetTimeZeroT", {{10, 300, -20, 0.0, 4.5, kNaN}, {10, 300, 80, kT, kNaN, kNaN}}},
    // Ti < 0 turns the increment against e.
    {"NegativeResetTime", {{6, 300, -21, kT, 2.7, -6.0}}},
    // inf * 0 is NaN in the output only; the increment is finite.
    {"InfiniteGain",
     {{1, kInf, 80, kT, 10.0, 0.01},
      {0, kInf, 80, kT, kNaN, 0.01},
      {1, -kInf, 80, kT, -10.0, 0.02}}},
    {"InfiniteError", {{kInf, 300, 80, kT, 10.0, 10.0}, {-kInf, 300, 80, kT, -10.0, -10.0}}},
};

class ScriptTest : public ::testing::TestWithParam<Script> {};

// Each script from a cleared integrator, with port 1 both contiguous and
// scattered, so that a block reading the pair as one array shows up.
TEST_P(ScriptTest, OutputsAndIntegrator) {
  for (const bool scatter : {false, true}) {
    SCOPED_TRACE(scatter ? "scattered port 1" : "contiguous port 1");
    bqsim::HostOptions options;
    options.scatterInputs = scatter;
    Pi pi(bqtest::loadBlock(kName), {kT}, options);
    int k = 0;
    for (const Step& s : GetParam().steps) {
      SCOPED_TRACE("step " + std::to_string(k++));
      pi.setT(s.T);
      EXPECT_TRUE(Same(pi.step(s.e, s.Ks, s.Tc), s.u)) << "u";
      pi.setT(kT);
      EXPECT_TRUE(Same(pi.integrator(), s.I)) << "integrator";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loopctl, ScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoopctlRuns, SecondRunStartsCleared) {
  Pi pi(bqtest::loadBlock(kName));
  pi.step(10, 300, -20);
  ASSERT_TRUE(Same(pi.integrator(), 10.0));
  pi.restart();
  // The first output of a run is Kp*e alone.
  EXPECT_TRUE(Same(pi.step(10, 300, 80), 4.5));
  EXPECT_TRUE(Same(pi.integrator(), kI1));

  // A NaN integrator is cleared as well.
  pi.step(kNaN, 300, 80);
  ASSERT_TRUE(Same(pi.integrator(), kNaN));
  pi.restart();
  EXPECT_TRUE(Same(pi.step(-30, 300, 80), -10.0));
  EXPECT_TRUE(Same(pi.integrator(), -0.3));
}

TEST(LoopctlRuns, OnlyInitializeConditionsTouchesTheIntegrator) {
  Pi pi(bqtest::loadBlock(kName));
  pi.step(10, 300, 80);
  for (const bqMethodId slot :
       {BQ_MDL_START, BQ_MDL_UPDATE, BQ_MDL_DERIVATIVES, BQ_MDL_TERMINATE}) {
    SCOPED_TRACE(static_cast<int>(slot));
    EXPECT_EQ(pi.block().callSlot(slot), "");
    EXPECT_TRUE(Same(pi.integrator(), kI1));
  }
  EXPECT_EQ(pi.block().callSlot(BQ_MDL_INITIALIZE_CONDITIONS), "");
  EXPECT_TRUE(Same(pi.integrator(), 0.0));
}

TEST(LoopctlRuns, InstancesShareOneIntegrator) {
  const auto library = bqtest::loadBlock(kName);
  Pi a(library);
  Pi b(library);
  EXPECT_TRUE(Same(a.step(10, 300, 80), 4.5));
  EXPECT_TRUE(Same(b.step(10, 300, 80), 4.6));
  EXPECT_TRUE(Same(a.step(10, 300, 80), 4.7));
  EXPECT_TRUE(Same(b.integrator(), kI3));

  // Either instance's mdlInitializeConditions clears it for both.
  EXPECT_EQ(b.block().callSlot(BQ_MDL_INITIALIZE_CONDITIONS), "");
  EXPECT_TRUE(Same(a.integrator(), 0.0));
  b.step(10, 300, 80);
  a.restart();
  EXPECT_TRUE(Same(b.integrator(), 0.0));
}

TEST(LoopctlBlock, Declarations) {
  Pi pi(bqtest::loadBlock(kName));
  const bqsim::SFunctionBlock& b = pi.block();
  const SimStruct& r = b.record();
  EXPECT_EQ(r.numSFcnParams, 1);
  ASSERT_EQ(b.numInputPorts(), 2);
  EXPECT_EQ(b.inputWidth(0), 1);
  EXPECT_EQ(b.inputWidth(1), 2);
  EXPECT_TRUE(b.requiresContiguous(0));
  EXPECT_FALSE(b.requiresContiguous(1));
  EXPECT_TRUE(b.directFeedthrough(0));
  EXPECT_TRUE(b.directFeedthrough(1));
  ASSERT_EQ(b.numOutputPorts(), 1);
  EXPECT_EQ(b.outputWidth(0), 1);
  EXPECT_EQ(r.numSampleTimes, 1);
  EXPECT_TRUE(Same(b.sampleTime(), kT));
  EXPECT_TRUE(Same(b.offsetTime(), 0.0));
  bqtest::expectNothingDeclaredInRecord(r);
}

TEST(LoopctlBlock, WrongParameterCountRefused) {
  const auto library = bqtest::loadBlock(kName);
  struct Case {
    std::vector<std::vector<double>> params;
    const char* message;
  };
  const Case cases[] = {
      {{}, "bq_loopctl: expects 1 dialog parameter, 0 supplied"},
      {{{kT}, {kT}}, "bq_loopctl: expects 1 dialog parameter, 2 supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<bqsim::MxArrayPtr> params;
    for (const auto& p : c.params) params.push_back(bqsim::makeRealRow(p));
    EXPECT_EQ(errorOf([&] { bqsim::SFunctionBlock(library, kName, std::move(params)); }),
              c.message);

    std::vector<bqsim::MxArrayPtr> again;
    for (const auto& p : c.params) again.push_back(bqsim::makeRealRow(p));
    const SimStruct r = bqsim::SFunctionBlock::declarations(library, std::move(again));
    EXPECT_EQ(r.errorStatus, nullptr);
    EXPECT_EQ(r.numSFcnParams, 1);
    EXPECT_EQ(r.numInputPorts, 0);
    EXPECT_EQ(r.numOutputPorts, 0);
    EXPECT_EQ(r.numSampleTimes, 0);
    EXPECT_EQ(r.inputPorts[0].width, 0);
  }
}

TEST(LoopctlBlock, ParameterWithoutRealDoubleRefused) {
  const auto library = bqtest::loadBlock(kName);
  struct Case {
    const char* name;
    mxArray* (*make)();
  };
  const Case cases[] = {
      {"int32", [] { return mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL); }},
      {"complex", [] { return mxCreateDoubleMatrix(1, 1, mxCOMPLEX); }},
      {"empty", [] { return mxCreateDoubleMatrix(0, 0, mxREAL); }},
      {"empty row", [] { return mxCreateDoubleMatrix(1, 0, mxREAL); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bqsim::MxArrayPtr> params;
    params.emplace_back(c.make());
    ASSERT_NE(params[0], nullptr);
    const std::string message =
        errorOf([&] { bqsim::SFunctionBlock(library, kName, std::move(params)); });
    EXPECT_EQ(message.rfind("bq_loopctl: dialog parameter 1 ", 0), 0u) << message;
  }
}

TEST(LoopctlBlock, OnlyFirstParameterElementCounts) {
  Pi pi(bqtest::loadBlock(kName), {0.1, 5});
  EXPECT_TRUE(Same(pi.block().sampleTime(), 0.1));
  pi.step(10, 300, 80);
  // Kept at T = 0.1 by integrator(): 10 * 0.1 / 83, not 10 * 5 / 83.
  EXPECT_TRUE(Same(pi.step(0, 0, 0), 0.012048192771084338));
}

TEST(LoopctlBlock, ReplacedParameterReachesTheLawOnly) {
  Pi pi(bqtest::loadBlock(kName));
  pi.step(10, 300, 80);
  pi.block().replaceParameter(0, bqsim::makeRealRow(std::vector<double>{2 * kT}));
  // Increment 10 * 1.66 / 83 on top of kI1, seen at the next step.
  EXPECT_TRUE(Same(pi.step(10, 300, 80), 4.6));
  EXPECT_TRUE(Same(pi.step(0, 0, 0), 0.3));
  EXPECT_TRUE(Same(pi.block().sampleTime(), kT));
}

TEST(LoopctlBlock, HostHonoursContiguity) {
  bqsim::HostOptions options;
  options.scatterInputs = true;
  Pi pi(bqtest::loadBlock(kName), {kT}, options);
  bqsim::SFunctionBlock& b = pi.block();
  EXPECT_EQ(b.record().inputPorts[0].signal, &b.input(0, 0));
  EXPECT_NE(&b.input(1, 1), &b.input(1, 0) + 1);
  EXPECT_TRUE(Same(pi.step(10, 300, 80), 4.5));
  EXPECT_TRUE(Same(pi.step(10, 300, 80), 4.6));
}

TEST(LoopctlCli, DrivesTheBlockFromCsv) {
  const bqtest::TempDir dir;
  const auto in = dir.write("in.csv",
                            "e,Ks,Tc\n"
                            "10,300,80\n"
                            "10,300,80\n"
                            "30,300,-20\n"
                            "0,300,80\n"
                            "nan,300,80\n"
                            "10,300,80\n");
  const auto result =
      bqtest::run("'" + bqtest::bqsimExe().string() + "' drive bq_loopctl --param " +
                  "0.83 --input '" + in.string() + "'");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const double expected[] = {4.5, 4.6, 10.0, 10.0, kNaN, kNaN};

  std::istringstream lines(result.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "time,bq_loopctl:0[0]");
  std::size_t k = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ASSERT_LT(k, std::size(expected));
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos);
    double t = 0.0;
    double u = 0.0;
    ASSERT_TRUE(bqsim::parseNumber(line.substr(0, comma), t));
    ASSERT_TRUE(bqsim::parseNumber(line.substr(comma + 1), u));
    EXPECT_TRUE(Same(t, static_cast<double>(k) * kT));
    EXPECT_TRUE(Same(u, expected[k]));
    ++k;
  }
  EXPECT_EQ(k, std::size(expected));
}

}  // namespace
