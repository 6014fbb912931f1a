// The whole self-tuning loop of the demo model: after 10^4 hits the
// critical point it found agrees with that of the exactly discretised
// process, computed here from closed-loop roots, not by the block's formula.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <numbers>

#include "bqsim/loop_process.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "critical_point.hpp"
#include "support.hpp"

namespace {

struct CriticalPoint {
  double gain;
  double period;
};

// Roots of z^3 + c1 z^2 + c2 z + c3.
Eigen::Vector3cd roots(double c1, double c2, double c3) {
  Eigen::Matrix3d companion;
  companion << -c1, -c2, -c3, 1, 0, 0, 0, 1, 0;
  return companion.eigenvalues();
}

// The smallest proportional gain that puts a closed-loop root of
// A(z) + K B(z) on the unit circle, by bisection on the largest root.
CriticalPoint fromRoots(const std::array<double, 6>& m, double T) {
  auto largest = [&](double K) {
    return roots(m[3] + K * m[0], m[4] + K * m[1], m[5] + K * m[2]).cwiseAbs().maxCoeff();
  };
  double low = 0.0;
  double high = 1.0;
  while (largest(high) < 1.0) high *= 2.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (low + high);
    (largest(mid) < 1.0 ? low : high) = mid;
  }
  const auto r = roots(m[3] + high * m[0], m[4] + high * m[1], m[5] + high * m[2]);
  double angle = 0.0;
  for (const auto& z : r) angle = std::max(angle, std::fabs(std::arg(z)) * (std::abs(z) > 0.999));
  return {high, 2.0 * std::numbers::pi * T / angle};
}

struct LoopRun {
  std::array<double, 6> exact{};
  double gain = 0.0;
  double period = 0.0;
  double trackingError = 0.0;  // mean r - y over the end of each late half period
};

LoopRun runLoop(const std::filesystem::path& file, std::int64_t hits,
                std::vector<std::string> overrides = {}) {
  bqsim::ModelOptions options;
  options.searchFolders = {bqtest::blockDir()};
  options.overrides = std::move(overrides);
  bqsim::ModelRoles roles;
  bqsim::Model model = bqsim::loadModel(file, options, roles);
  bqsim::Simulation simulation(model);
  bqsim::Recorder log(model, model.logged, hits);
  simulation.run(hits, [&](std::int64_t, double t) { log.record(t); });

  LoopRun run;
  run.exact = bqsim::exactProcessModel(model, roles).value();
  const auto last = log.row(log.rows() - 1);
  const std::size_t critical = log.firstColumnOf(4);  // roles are logged first, in order
  run.gain = criticalGainOf(last[critical]);
  run.period = last[critical + 1];
  const auto r = log.column(log.firstColumnOf(0));
  const auto y = log.column(log.firstColumnOf(1));
  double sum = 0.0;
  int count = 0;
  for (std::size_t k = r.size() - 2000; k + 1 < r.size(); ++k) {
    if (r[k + 1] != r[k]) {  // the 40 samples before each setpoint change
      for (std::size_t j = k - 40; j <= k; ++j, ++count) sum += r[j] - y[j];
    }
  }
  run.trackingError = count > 0 ? sum / count : NAN;
  return run;
}

}  // namespace

TEST(Loop, DemoFindsTheCriticalPointOfTheExactProcess) {
  const LoopRun run =
      runLoop(std::filesystem::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml", 10000);
  const CriticalPoint truth = fromRoots(run.exact, 1.0);
  EXPECT_NEAR(run.gain / truth.gain, 1.0, 0.01) << run.gain << " vs " << truth.gain;
  EXPECT_NEAR(run.period / truth.period, 1.0, 0.01) << run.period << " vs " << truth.period;
  // The dither keeps y moving; on average it sits on the setpoint.
  EXPECT_LT(std::fabs(run.trackingError), 0.02);
}

TEST(Loop, AnotherProcessFromTheDocsAlone) {
  // 2 / ((s+1)(4s+1)(s/2+1)), with the estimator's numerator well clear of the hold.
  const LoopRun run = runLoop(std::filesystem::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml",
                              10000, {"plant.num=[2.0]", "plant.den=[2.0, 10.5, 5.5, 1.0]"});
  ASSERT_GT(run.exact[1], 0.002);
  ASSERT_GT(std::fabs(run.exact[0] - run.exact[1]), 0.002);
  const CriticalPoint truth = fromRoots(run.exact, 1.0);
  ASSERT_GT(truth.gain, 1.0);
  EXPECT_NEAR(run.gain / truth.gain, 1.0, 0.01) << run.gain << " vs " << truth.gain;
  EXPECT_NEAR(run.period / truth.period, 1.0, 0.01) << run.period << " vs " << truth.period;
}
