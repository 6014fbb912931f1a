// The exact critical point taken from the closed-loop poles, not the block's
// law: its figure for each kind of process, its band for an unstable open
// loop, and the line the summary, the JSON and the sweep table give where
// the law misses it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/builtin.hpp"
#include "bqsim/critical_truth.hpp"
#include "bqsim/exact.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using bqsim::DiscreteProcess;

namespace {

constexpr double pi = std::numbers::pi;

DiscreteProcess discretised(const std::vector<double>& num, const std::vector<double>& den,
                            double T, int deadTime) {
  const bqsim::DiscreteTransferFunction tf = bqsim::discretiseZoh(num, den, T);
  return {tf.num, tf.den, deadTime};
}

struct Case {
  const char* name;
  std::vector<double> num, den;
  double T;
  int deadTime;
  // Octave's control package: margin of c2d(..., 'zoh') · z^-d, and
  // -1/dcgain for a pole through z = 1.
  double low, high, period;
};

const std::vector<Case> kCases = {
    {"second order", {1.0}, {2.0, 3.0, 1.0}, 1.0, 0, 0.0, 8.27320351831052, 3.64323290158698},
    {"integrating", {1.0}, {2.0, 1.0, 0.0}, 5.0, 0, 0.0, 0.64396785136361, 15.1847711249979},
    {"open-loop unstable", {1.0}, {1.0, 0.9, -0.1}, 1.0, 0, 0.1, 2.09424227268067, 5.1209619647808},
    {"one sample late", {2.0}, {4.0, 1.0}, 1.0, 1, 0.0, 2.2604058320939, 5.36650190541764},
    {"non-minimum phase",
     {-2.0, 1.0},
     {3.0, 4.0, 1.0},
     1.0,
     0,
     0.0,
     1.75880290101372,
     8.74553188718667},
    {"crossover at z = -1", {1.0}, {1.0, 3.0, 3.0, 1.0}, 4.0, 0, 0.0, 1.81722841585112, 4.0},
    {"long dead time",
     {1.0},
     {6.0, 11.0, 6.0, 1.0},
     1.0,
     60,
     0.0,
     1.01573280967274,
     132.946508622997},
};

TEST(CriticalTruth, MatchesTheControlPackageForEachKindOfProcess) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = bqsim::criticalTruth(discretised(c.num, c.den, c.T, c.deadTime), c.T);
    ASSERT_TRUE(result.truth) << result.none;
    EXPECT_NEAR(result.truth->high.gain, c.high, 1e-12 * c.high);
    EXPECT_NEAR(result.truth->high.period, c.period, 1e-12 * c.period);
    ASSERT_EQ(result.truth->low.has_value(), c.low > 0.0);
    if (c.low > 0.0) {
      EXPECT_NEAR(result.truth->low->gain, c.low, 1e-12 * c.low);
      EXPECT_EQ(result.truth->low->frequency, 0.0);
      EXPECT_TRUE(std::isinf(result.truth->low->period));
    }
  }
}

// Beyond the degree the eigenvalues serve, the scan alone finds the
// crossings: the point is still a boundary of the closed-loop poles with
// the loop gain one there.
TEST(CriticalTruth, VeryLongDeadTimeIsABoundaryOfThePoles) {
  const DiscreteProcess p = discretised({1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 210);
  const auto result = bqsim::criticalTruth(p, 1.0);
  ASSERT_TRUE(result.truth) << result.none;
  const double K = result.truth->high.gain;
  EXPECT_LT(bqsim::closedLoopPoleRadius(p, K * (1 - 1e-6)), 1.0);
  EXPECT_GT(bqsim::closedLoopPoleRadius(p, K * (1 + 1e-6)), 1.0);
  EXPECT_DOUBLE_EQ(result.truth->high.period, 2.0 * pi / result.truth->high.frequency);
}

// An integrator's pole at z = 1 comes out of the discretisation a rounding
// off the circle: no boundary at a vanishing gain, the point is still found.
TEST(CriticalTruth, IntegratorRoundedOffTheCircleIsNoBoundary) {
  for (const double tau : {0.1, 0.3, 1.0, 3.0, 10.0}) {
    for (const double T : {0.2, 0.5, 1.0, 2.0, 4.0}) {
      const DiscreteProcess p = discretised({1.0}, {tau, 1.0, 0.0}, T, 0);
      const auto result = bqsim::criticalTruth(p, T);
      ASSERT_TRUE(result.truth) << tau << " " << T << ": " << result.none;
      EXPECT_FALSE(result.truth->low) << tau << " " << T;
      EXPECT_GT(result.truth->high.gain, 1e-3) << tau << " " << T;
    }
  }
}

TEST(CriticalTruth, SaysWhenNoGainBoundsAStableBand) {
  const struct {
    DiscreteProcess process;
    const char* none;
  } cases[] = {
      // (z - 2)^2 + K: the product of the poles is 4 + K.
      {{{0.0, 0.0, 1.0}, {1.0, -4.0, 4.0}, 0}, "no gain makes the closed loop stable"},
      // (1 + K) z + K/2: the pole stays within 1/2.
      {{{1.0, 0.5}, {1.0, 0.0}, 0}, "no gain makes the closed loop unstable"},
  };
  for (const auto& c : cases) {
    const auto result = bqsim::criticalTruth(c.process, 1.0);
    EXPECT_FALSE(result.truth);
    EXPECT_EQ(result.none, c.none);
  }
}

// A pasted coefficient vector is the process the block reads it as.
TEST(CriticalTruth, CoefficientVectorIsReadAsTheBlockReadsIt) {
  const DiscreteProcess demo = discretised({1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 0);
  const auto theta = bqsim::thirdOrderModel(bqsim::estimatorReading(demo));
  ASSERT_TRUE(theta);
  const auto fromVector = bqsim::criticalTruth(bqsim::modelProcess(*theta), 1.0);
  const auto fromProcess = bqsim::criticalTruth(demo, 1.0);
  ASSERT_TRUE(fromVector.truth && fromProcess.truth);
  EXPECT_NEAR(fromVector.truth->high.gain, fromProcess.truth->high.gain,
              1e-12 * fromProcess.truth->high.gain);
  EXPECT_EQ(bqsim::lawBlindSpot(*theta, 1.0, fromProcess.truth->high), "");
}

TEST(CriticalTruth, LawBlindSpotNamesWhatTheLawMisses) {
  const struct {
    std::vector<double> den;
    double T;
    int deadTime;
    const char* line;
  } cases[] = {
      {{2.0, 3.0, 1.0}, 1.0, 0, "the block's law has no boundary point for this model: b2 = 0"},
      {{4.0, 1.0}, 1.0, 1, "the block's law has no boundary point for this model: b2 = 0"},
      {{1.0, 3.0, 3.0, 1.0},
       4.0,
       0,
       "the block's law gives critical gain 5.69735 for this model: +213.519 % from the true "
       "point"},
      {{6.0, 11.0, 6.0, 1.0}, 1.0, 0, ""},
  };
  for (const auto& c : cases) {
    const DiscreteProcess p = discretised({1.0}, c.den, c.T, c.deadTime);
    const auto theta = bqsim::thirdOrderModel(bqsim::estimatorReading(p));
    ASSERT_TRUE(theta);
    const auto result = bqsim::criticalTruth(p, c.T);
    ASSERT_TRUE(result.truth);
    EXPECT_EQ(bqsim::lawBlindSpot(*theta, c.T, result.truth->high), c.line) << c.den.size();
  }
}

const fs::path kExamples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";

std::string command(const std::string& args) { return bqtest::bqsimExe().string() + " " + args; }

// The demo loop at sample period T around 1 / den.
std::string settings(const std::string& den, double T) {
  std::string text = " --set 'plant.den=" + den + "'";
  for (const char* key :
       {"period", "controller.parameters", "estimator.parameters", "critical.parameters"}) {
    text += " --set " + std::string(key) + "=" + std::to_string(T);
  }
  return text;
}

// The blind-spot line in the text summary, the JSON and the sweep table,
// where the law misses the point and not for the demo.
TEST(CriticalTruth, BlindSpotLineInTextJsonAndSweepTable) {
  const bqtest::TempDir dir;
  const struct {
    const char* den;
    double T;
    const char* line;  // empty: none
  } cases[] = {
      {"[2.0,3.0,1.0]", 1.0, "the block's law has no boundary point for this model: b2 = 0"},
      {"[1.0,3.0,3.0,1.0]", 4.0, "the block's law gives critical gain 5.69735"},
      {"[6.0,11.0,6.0,1.0]", 1.0, ""},
  };
  std::string dens, periods;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.den);
    const fs::path json = dir.path() / "summary.json";
    const auto r =
        bqtest::run(command("run " + (kExamples / "selftune.toml").string() +
                            " --stop 400 --summary " + json.string() + settings(c.den, c.T)));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto loop = nlohmann::json::parse(bqtest::readFile(json))["loop"];
    if (*c.line) {
      EXPECT_NE(r.out.find(std::string("\n") + c.line), std::string::npos) << r.out;
      EXPECT_EQ(loop["law_blind_spot"].get<std::string>().find(c.line), 0u) << loop;
    } else {
      EXPECT_EQ(r.out.find("the block's law"), std::string::npos) << r.out;
      EXPECT_TRUE(loop["law_blind_spot"].is_null()) << loop;
    }
    dens += std::string(dens.empty() ? "" : ", ") + c.den;
    periods += std::string(periods.empty() ? "" : ", ") + std::to_string(c.T);
  }
  const fs::path sweep =
      dir.write("s.toml", "model = \"" + (kExamples / "selftune.toml").string() +
                              "\"\nstop = 400.0\ntimeout = 30.0\ncombine = \"zip\"\n"
                              "[[axis]]\nset = \"plant.den\"\nvalues = [" +
                              dens +
                              "]\n[[axis]]\nset = [\"period\", \"controller.parameters\", "
                              "\"estimator.parameters\", \"critical.parameters\"]\nvalues = [" +
                              periods + "]\n");
  const fs::path table = dir.path() / "t.csv";
  const auto r = bqtest::run(command("sweep " + sweep.string() + " --output " + table.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> rows;
  std::istringstream in(bqtest::readFile(table));
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[0].find(",law_blind_spot"), std::string::npos) << rows[0];
  // Commas inside quotes are no field's end.
  const auto fields = [](const std::string& row) {
    std::size_t n = 1;
    bool quoted = false;
    for (char c : row) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++n;
    }
    return n;
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fields(rows[i + 1]), fields(rows[0])) << rows[i + 1];
    if (*cases[i].line) {
      EXPECT_NE(rows[i + 1].find(cases[i].line), std::string::npos) << rows[i + 1];
    } else {
      EXPECT_EQ(rows[i + 1].find("the block's law"), std::string::npos) << rows[i + 1];
      EXPECT_EQ(rows[i + 1].back(), ',') << rows[i + 1];
    }
  }
}

// A second-order process, which the block's law cannot place: the estimate
// still lands on the exact point.
TEST(CriticalTruth, DemoAroundASecondOrderProcessEndsWithinOnePercent) {
  const bqtest::TempDir dir;
  const fs::path json = dir.path() / "summary.json";
  const auto r = bqtest::run(command("run " + (kExamples / "selftune.toml").string() +
                                     " --set 'plant.den=[2.0,3.0,1.0]' --stop 20000 --summary " +
                                     json.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto loop = nlohmann::json::parse(bqtest::readFile(json))["loop"];
  EXPECT_NEAR(loop["exact"]["critical_gain"].get<double>(), 8.27320351831052, 1e-12 * 8.3);
  EXPECT_LT(std::abs(loop["relative_error"]["critical_gain"].get<double>()), 0.01);
  EXPECT_NE(r.out.find("critical gain within 1 % of the exact one"), std::string::npos) << r.out;
}

// Identification runs take the same exact point: of the process block, and
// of a pasted coefficient vector read as the block reads it.
TEST(CriticalTruth, IdentificationRunsTakeTheExactPointOfTheProcess) {
  const bqtest::TempDir dir;
  const struct {
    const char* model;
    std::string sets;
    const char* line;  // the blind-spot line, or empty
  } cases[] = {
      {"identify_prbs.toml", " --set 'plant.num=[2.0]' --set 'plant.den=[4.0,5.0,1.0]'",
       "the block's law has no boundary point for this model: b2 = 0"},
      {"identify_uy.toml", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const fs::path json = dir.path() / "summary.json";
    const auto r = bqtest::run(command("run " + (kExamples / c.model).string() +
                                       " --quiet --summary " + json.string() + c.sets));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto loop = nlohmann::json::parse(bqtest::readFile(json))["loop"];
    const auto theta = loop["exact_model"].get<std::array<double, 6>>();
    const auto truth = bqsim::criticalTruth(bqsim::modelProcess(theta), 1.0).truth;
    ASSERT_TRUE(truth);
    EXPECT_NEAR(loop["exact"]["critical_gain"].get<double>(), truth->high.gain,
                1e-9 * truth->high.gain);
    EXPECT_NEAR(loop["exact"]["critical_period"].get<double>(), truth->high.period,
                1e-9 * truth->high.period);
    if (*c.line) {
      EXPECT_EQ(loop["law_blind_spot"], c.line);
    } else {
      EXPECT_TRUE(loop["law_blind_spot"].is_null()) << loop;
    }
  }
}

}  // namespace
