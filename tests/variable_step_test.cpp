// The variable-step solver against exact solutions: a fast lag in a loop
// closed at a slower rate and an undamped oscillator, within the tolerances
// and closer as they tighten; its steps in the summary; its settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "fixture_model.hpp"
#include "support.hpp"

namespace {

using bqtest::loadFixtureModel;

// tau·dy/dt = u - y, tau = 0.01, with u = 1 - y sampled and held every 0.5;
// the base period 0.05 lets the transients after each jump show.
const char* const kLagLoop = R"(
period = 0.05
stop = 20.0
[solver]
name = "ode45"
rtol = {rtol}
atol = {atol}
[blocks.r]
type = "constant"
value = 1.0
[blocks.error]
type = "sum"
signs = "+-"
period = 0.5
[blocks.lag]
type = "sfunction"
function = "bq_tau"
parameters = [0.01, 0.0]
[[line]]
from = "r:0"
to = "error:0"
[[line]]
from = "lag:0"
to = "error:1"
[[line]]
from = "error:0"
to = "lag:0"
)";

// The lag between hits from y(t_k), its input held at 1 - y(t_k).
double lagLoopExact(double t) {
  double y = 0.0;
  double start = 0.0;
  for (; start + 0.5 <= t + 1e-12; start += 0.5) {
    const double u = 1.0 - y;
    y = u + (y - u) * std::exp(-0.5 / 0.01);
  }
  const double u = 1.0 - y;
  return u + (y - u) * std::exp(-(t - start) / 0.01);
}

// p' = v, v' = -p from p = 1, v = 0: two integrators closed through a
// continuous gain of -1.
const char* const kOscillator = R"(
period = 0.5
stop = 20.0
[solver]
name = "ode45"
rtol = {rtol}
atol = {atol}
[blocks.p]
type = "sfunction"
function = "bq_integ"
parameters = 1.0
[blocks.v]
type = "sfunction"
function = "bq_integ"
parameters = 0.0
[blocks.minus]
type = "sfunction"
function = "bq_scale"
parameters = -1.0
[[line]]
from = "v:0"
to = "p:0"
[[line]]
from = "p:0"
to = "minus:0"
[[line]]
from = "minus:0"
to = "v:0"
)";

struct Problem {
  const char* name;
  const char* model;
  const char* block;
  std::function<double(double)> exact;
};

const Problem kProblems[] = {
    {"lag tau = 0.01 in a loop at period 0.5", kLagLoop, "lag", lagLoopExact},
    {"undamped oscillator", kOscillator, "p", [](double t) { return std::cos(t); }},
};

// The tolerances bound each step's error; over a run the errors add up, so
// the run is judged against atol + rtol·(the solution's largest size): a
// bound relative to |x| at each time would fail at every zero crossing.
struct Measured {
  double worst = 0.0;     // largest error at a hit
  double relative = 0.0;  // worst over atol + rtol·max|exact|
  bqsim::SolverCounts counts;
};

Measured measure(const bqtest::TempDir& dir, const Problem& problem, double rtol, double atol) {
  bqsim::Model model = loadFixtureModel(
      dir,
      fmt::format(fmt::runtime(problem.model), fmt::arg("rtol", rtol), fmt::arg("atol", atol)));
  EXPECT_EQ(model.solver.kind, bqsim::SolverKind::ode45);
  bqsim::Simulation simulation(model);
  const auto out = model.blocks[model.find(problem.block)]->output(0);
  const auto hits = static_cast<std::int64_t>(std::llround(model.stopTime / model.basePeriod)) + 1;
  Measured m;
  std::int64_t seen = 0;
  double size = 0.0;
  simulation.run(hits, [&](std::int64_t, double t) {
    ++seen;
    const double exact = problem.exact(t);
    m.worst = std::max(m.worst, std::fabs(out[0] - exact));
    size = std::max(size, std::fabs(exact));
  });
  EXPECT_EQ(seen, hits);
  m.relative = m.worst / (atol + rtol * size);
  m.counts = simulation.solverCounts();
  return m;
}

TEST(VariableStep, WithinTheTolerancesAndCloserAsTheyTighten) {
  const bqtest::TempDir dir;
  for (const Problem& problem : kProblems) {
    SCOPED_TRACE(problem.name);
    const Measured loose = measure(dir, problem, 1e-6, 1e-9);
    const Measured tight = measure(dir, problem, 1e-8, 1e-11);
    for (const Measured* m : {&loose, &tight}) {
      EXPECT_LT(m->relative, 10.0) << "worst error " << m->worst;
      EXPECT_GT(m->counts.taken, 0);
    }
    // A hundredfold tighter: the error falls, by more than a tenth.
    EXPECT_LT(tight.worst, loose.worst / 10.0) << loose.worst << " then " << tight.worst;
    EXPECT_GT(tight.counts.taken, loose.counts.taken);
    std::cout << problem.name << ": worst error " << loose.worst << " (" << loose.relative
              << " tolerances, " << loose.counts.taken << " steps, " << loose.counts.rejected
              << " rejected) at rtol 1e-6, atol 1e-9; " << tight.worst << " (" << tight.relative
              << " tolerances, " << tight.counts.taken << " steps, " << tight.counts.rejected
              << " rejected) at rtol 1e-8, atol 1e-11\n";
    RecordProperty(fmt::format("{} error", problem.block),
                   fmt::format("{} {}", loose.worst, tight.worst));
  }
}

TEST(VariableStep, ASecondRunRepeatsTheFirst) {
  const bqtest::TempDir dir;
  bqsim::Model model = loadFixtureModel(
      dir, fmt::format(fmt::runtime(kOscillator), fmt::arg("rtol", 1e-6), fmt::arg("atol", 1e-9)));
  bqsim::Simulation simulation(model);
  const auto out = model.blocks[model.find("p")]->output(0);
  std::vector<double> first, second;
  simulation.run(41, [&](std::int64_t, double) { first.push_back(out[0]); });
  const bqsim::SolverCounts counts = simulation.solverCounts();
  simulation.run(41, [&](std::int64_t, double) { second.push_back(out[0]); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(simulation.solverCounts().taken, counts.taken);
  EXPECT_EQ(simulation.solverCounts().rejected, counts.rejected);
}

// The counts in both summaries; a fixed-step run tells none.
TEST(VariableStep, SummaryTellsTheStepsTakenAndRejected) {
  const bqtest::TempDir dir;
  const auto file = dir.write(
      "loop.toml",
      fmt::format(fmt::runtime(kLagLoop), fmt::arg("rtol", 1e-6), fmt::arg("atol", 1e-9)));
  const auto json = dir.path() / "summary.json";
  const auto r =
      bqtest::run(fmt::format("{} run {} --path {} --summary {}", bqtest::bqsimExe().string(),
                              file.string(), BQ_TEST_FIXTURE_DIR, json.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto doc = nlohmann::json::parse(bqtest::readFile(json));
  const auto& solver = doc.at("solver");
  EXPECT_EQ(solver.at("name"), "ode45");
  EXPECT_EQ(solver.at("rtol"), 1e-6);
  EXPECT_EQ(solver.at("atol"), 1e-9);
  const auto taken = solver.at("steps_taken").get<std::int64_t>();
  const auto rejected = solver.at("steps_rejected").get<std::int64_t>();
  // At least one step between hits, and a jump every 0.5 to reject some.
  EXPECT_GE(taken, 400);
  EXPECT_GT(rejected, 0);
  const std::string line = "solver ode45 (rtol 1e-06, atol 1e-09): ";
  const std::size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + line.size(), r.out.find('\n', at) - at - line.size()),
            fmt::format("{} steps taken, {} rejected", fmt::group_digits(taken), rejected));

  const auto fixed = dir.write("fixed.toml", R"(
period = 0.5
stop = 1.0
[blocks.u]
type = "constant"
value = 1.0
[blocks.lag]
type = "sfunction"
function = "bq_tau"
parameters = [1.0, 0.0]
[[line]]
from = "u:0"
to = "lag:0"
)");
  const auto f =
      bqtest::run(fmt::format("{} run {} --path {} --summary {}", bqtest::bqsimExe().string(),
                              fixed.string(), BQ_TEST_FIXTURE_DIR, json.string()));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_FALSE(nlohmann::json::parse(bqtest::readFile(json)).contains("solver"));
  EXPECT_EQ(f.out.find("solver"), std::string::npos) << f.out;
}

}  // namespace
