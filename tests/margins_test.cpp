// The tuned loop's margins against the control package's c2d and margin of
// the same open loop, computed by octave-cli at test time; and the run's
// summary carrying the figures of its own final tuning.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <array>
#include <cmath>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/builtin.hpp"
#include "bqsim/loop_margins.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using Theta = std::array<double, 6>;

struct Case {
  const char* what;
  std::vector<double> num, den;  // continuous, descending powers of s
  double T;
  int deadTime;  // samples
  double Kp, Ti;
  // Instead of num and den: a model vector b0 … a3 as the process, as a
  // summary reads pasted coefficients.
  std::optional<Theta> theta = std::nullopt;
};

std::string row(const std::vector<double>& v) {
  std::string text = "[";
  for (double c : v) text += fmt::format(" {:.17g}", c);
  return text + " ]";
}

bqsim::DiscreteProcess processOf(const Case& c) {
  if (c.theta) return bqsim::processOfModel(*c.theta);
  const bqsim::DiscreteTransferFunction tf = bqsim::discretiseZoh(c.num, c.den, c.T);
  return {tf.num, tf.den, c.deadTime};
}

// The process as the control package builds it, independently of ours.
std::string octaveProcess(const Case& c) {
  if (c.theta) {
    const Theta& t = *c.theta;
    return fmt::format("tf ({}, {}, T)", row({t[0], t[1], t[2]}), row({1.0, t[3], t[4], t[5]}));
  }
  return fmt::format("c2d (tf ({}, {}), T, 'zoh') * tf (1, [1 zeros(1, {})], T)", row(c.num),
                     row(c.den), c.deadTime);
}

// Octave's figures for each case, one line each: gain margin, phase margin,
// their frequencies, and the largest closed-loop pole radius.
std::vector<std::vector<double>> octaveFigures(const std::vector<Case>& cases) {
  std::string script = "pkg load control;\n";
  for (const Case& c : cases) {
    script += fmt::format(
        "T = {:.17g}; G = {};\n"
        "L = ({:.17g} + (T / {:.17g}) * tf (1, [1 -1], T)) * G;\n"
        "[gm, pm, wg, wp] = margin (L);\n"
        "printf ('%.17g %.17g %.17g %.17g %.17g\\n', gm, pm, wg, wp, "
        "max (abs (pole (feedback (L, 1)))));\n",
        c.T, octaveProcess(c), c.Kp, c.Ti);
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

// An example's summary, `loop` of its JSON.
nlohmann::json summaryOf(const std::string& example) {
  const bqtest::TempDir dir;
  const fs::path model = fs::path(BQ_TEST_SOURCE_DIR) / "examples" / (example + ".toml");
  const fs::path summary = dir.path() / "summary.json";
  const auto r =
      bqtest::run(fmt::format("'{}' run '{}' --summary '{}'", bqtest::bqsimExe().string(),
                              model.string(), summary.string()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return nlohmann::json::parse(bqtest::readFile(summary))["loop"];
}

double tuning(const nlohmann::json& loop, const char* key) {
  return loop["estimated"][key].get<double>();
}

TEST(LoopMargins, MatchTheControlPackagesMarginOfTheSameOpenLoop) {
  // The final tunings of the demo and of an identification against pasted
  // coefficients, with the margins their summaries give.
  const nlohmann::json demo = summaryOf("selftune");
  const nlohmann::json identified = summaryOf("identify_uy");
  const std::vector<Case> cases = {
      {"the demo's tuning",
       {1.0},
       {6.0, 11.0, 6.0, 1.0},
       1.0,
       0,
       tuning(demo, "Kp"),
       tuning(demo, "Ti")},
      {"an identification's tuning on its pasted coefficients",
       {},
       {},
       1.0,
       0,
       tuning(identified, "Kp"),
       tuning(identified, "Ti"),
       identified["exact_model"].get<Theta>()},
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
    if (i > 1) continue;
    // The summary's own margins are those of its final tuning.
    const nlohmann::json& margins = (i == 0 ? demo : identified)["margins"];
    EXPECT_EQ(margins["stable"].get<bool>(), m->stable) << what;
    EXPECT_EQ(margins["pole_radius"].get<double>(), m->poleRadius) << what;
    EXPECT_EQ(margins["gain_margin"].get<double>(), m->gainMargin) << what;
    EXPECT_EQ(margins["gain_margin_frequency"].get<double>(), m->gainFrequency) << what;
    EXPECT_EQ(margins["phase_margin"].get<double>(), m->phaseMargin) << what;
    EXPECT_EQ(margins["phase_margin_frequency"].get<double>(), m->phaseFrequency) << what;
  }
}

}  // namespace
