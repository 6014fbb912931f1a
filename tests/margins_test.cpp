// The tuned loop's margins against the control package's c2d and margin of
// the same open loop, computed by octave-cli at test time; and the run's
// summary carrying the figures of its own final tuning.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/builtin.hpp"
#include "bqsim/loop_margins.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* what;
  std::vector<double> num, den;  // continuous, descending powers of s
  double T;
  int deadTime;  // samples
  double Kp, Ti;
};

std::string row(const std::vector<double>& v) {
  std::string text = "[";
  for (double c : v) text += fmt::format(" {:.17g}", c);
  return text + " ]";
}

bqsim::DiscreteProcess processOf(const Case& c) {
  const bqsim::DiscreteTransferFunction tf = bqsim::discretiseZoh(c.num, c.den, c.T);
  return {tf.num, tf.den, c.deadTime};
}

// Octave's figures for each case, one line each: gain margin, phase margin,
// their frequencies, and the largest closed-loop pole radius.
std::vector<std::vector<double>> octaveFigures(const std::vector<Case>& cases) {
  std::string script = "pkg load control;\n";
  for (const Case& c : cases) {
    script += fmt::format(
        "T = {:.17g}; G = c2d (tf ({}, {}), T, 'zoh') * tf (1, [1 zeros(1, {})], T);\n"
        "L = ({:.17g} + (T / {:.17g}) * tf (1, [1 -1], T)) * G;\n"
        "[gm, pm, wg, wp] = margin (L);\n"
        "printf ('%.17g %.17g %.17g %.17g %.17g\\n', gm, pm, wg, wp, "
        "max (abs (pole (feedback (L, 1)))));\n",
        c.T, row(c.num), row(c.den), c.deadTime, c.Kp, c.Ti);
  }
  const bqtest::TempDir dir;
  const fs::path file = dir.write("margins.m", script);
  const auto r = bqtest::run(
      fmt::format("'{}' --norc --no-history -q '{}'", BQ_TEST_OCTAVE_CLI, file.string()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::vector<double>> figures;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<double> values;
    for (std::string word; in >> word;) values.push_back(std::stod(word));
    figures.push_back(values);
  }
  return figures;
}

// Equal to `rel`, or both the same infinity, or both NaN.
void expectClose(double ours, double theirs, double rel, const std::string& what) {
  if (std::isnan(theirs) || std::isinf(theirs)) {
    EXPECT_EQ(std::isnan(ours), std::isnan(theirs)) << what << ": " << ours;
    if (std::isinf(theirs)) {
      EXPECT_EQ(ours, theirs) << what;
    }
    return;
  }
  EXPECT_NEAR(ours, theirs, rel * std::abs(theirs)) << what;
}

// The demo's final tuning, as its summary gives it, with its margins.
nlohmann::json demoSummary() {
  const bqtest::TempDir dir;
  const fs::path model = fs::path(BQ_TEST_SOURCE_DIR) / "examples" / "selftune.toml";
  const fs::path summary = dir.path() / "summary.json";
  const auto r =
      bqtest::run(fmt::format("'{}' run '{}' --summary '{}'", bqtest::bqsimExe().string(),
                              model.string(), summary.string()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return nlohmann::json::parse(bqtest::readFile(summary))["loop"];
}

TEST(LoopMargins, MatchTheControlPackagesMarginOfTheSameOpenLoop) {
  const nlohmann::json demo = demoSummary();
  const double demoKp = demo["estimated"]["Kp"].get<double>();
  const double demoTi = demo["estimated"]["Ti"].get<double>();
  const std::vector<Case> cases = {
      {"the demo's tuning", {1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 0, demoKp, demoTi},
      {"underdamped", {1.0}, {1.0, 0.4, 1.0}, 0.5, 0, 0.3, 4.0},
      {"three samples of dead time", {2.0}, {4.0, 1.0}, 1.0, 3, 0.4, 5.0},
      {"integrating", {1.0}, {2.0, 1.0, 0.0}, 1.0, 0, 0.2, 20.0},
      {"open-loop unstable", {1.0}, {1.0, 0.9, -0.1}, 1.0, 0, 1.0, 10.0},
      {"a tuned loop that is unstable", {1.0}, {6.0, 11.0, 6.0, 1.0}, 1.0, 0, 6.0, 3.0},
      {"first order: the phase crosses at z = -1", {1.0}, {1.0, 1.0}, 1.0, 0, 0.5, 2.0},
      {"|L| above 1 everywhere", {1.0}, {1.0, 1.0}, 1.0, 0, 20.0, 1.0},
      {"a resonance: three gain crossovers, unstable", {1.0}, {1.0, 0.05, 1.0}, 0.3, 0, 0.1, 10.0},
  };
  const auto theirs = octaveFigures(cases);
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(theirs[i].size(), 5u) << c.what;
    const auto m = bqsim::loopMargins(processOf(c), c.T, c.Kp, c.Ti);
    ASSERT_TRUE(m) << c.what;
    const std::string what = c.what;
    expectClose(m->gainMargin, theirs[i][0], 1e-9, what + ": gain margin");
    expectClose(m->phaseMargin, theirs[i][1], 1e-9, what + ": phase margin");
    expectClose(m->gainFrequency, theirs[i][2], 1e-9, what + ": its frequency");
    expectClose(m->phaseFrequency, theirs[i][3], 1e-9, what + ": its frequency");
    expectClose(m->poleRadius, theirs[i][4], 1e-9, what + ": pole radius");
    EXPECT_EQ(m->stable, theirs[i][4] < 1.0) << what;
  }

  // The summary's own margins are those of its final tuning.
  const auto m = bqsim::loopMargins(processOf(cases[0]), 1.0, demoKp, demoTi);
  ASSERT_TRUE(m);
  const nlohmann::json& margins = demo["margins"];
  EXPECT_EQ(margins["stable"].get<bool>(), m->stable);
  EXPECT_EQ(margins["pole_radius"].get<double>(), m->poleRadius);
  EXPECT_EQ(margins["gain_margin"].get<double>(), m->gainMargin);
  EXPECT_EQ(margins["gain_margin_frequency"].get<double>(), m->gainFrequency);
  EXPECT_EQ(margins["phase_margin"].get<double>(), m->phaseMargin);
  EXPECT_EQ(margins["phase_margin_frequency"].get<double>(), m->phaseFrequency);
}

}  // namespace
