// Continuous states through the host: the fixed-step solvers against exact
// solutions, their order as the step halves, the minor steps between hits,
// per-instance states, and the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <sstream>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "fixture_model.hpp"
#include "support.hpp"

namespace {

using bqtest::loadFixtureModel;

// One output of a block at every hit of a run.
std::vector<std::vector<double>> runAndLog(bqsim::Model& model, const std::string& block) {
  bqsim::Simulation simulation(model);
  const auto out = model.blocks[model.find(block)]->output(0);
  std::vector<std::vector<double>> rows;
  const auto hits = static_cast<std::int64_t>(std::floor(model.stopTime / model.basePeriod)) + 1;
  simulation.run(hits, [&](std::int64_t, double) { rows.emplace_back(out.begin(), out.end()); });
  return rows;
}

// tau·dx/dt = 1 - x from x(0) = 0, tau = 1.
const char* const kLag = R"(
period = {period}
stop = 2.0
solver = "{solver}"
[blocks.u]
type = "constant"
value = 1.0
[blocks.lag]
type = "sfunction"
function = "bq_lag"
parameters = [1.0, 0.0]
[[line]]
from = "u:0"
to = "lag:0"
)";

// x'' = cos t from x(0) = 0.5, x'(0) = -1, the acceleration from a
// continuous source that the solver runs at its stages.
const char* const kBody = R"(
period = {period}
stop = 2.0
solver = "{solver}"
[blocks.wave]
type = "sfunction"
function = "bq_wave"
parameters = []
[blocks.body]
type = "sfunction"
function = "bq_dint"
parameters = [0.5, -1.0]
[[line]]
from = "wave:0"
to = "body:0"
)";

// dx/dt = g·x from x(0) = x0: an integrator fed its own output, straight or
// through a continuous gain that runs at the solver's stages.
const char* const kSelfFed = R"(
period = {period}
stop = 2.0
solver = "{solver}"
[blocks.x]
type = "sfunction"
function = "bq_integ"
parameters = 0.1
[[line]]
from = "x:0"
to = "x:0"
)";
const char* const kThroughGain = R"(
period = {period}
stop = 2.0
solver = "{solver}"
[blocks.x]
type = "sfunction"
function = "bq_integ"
parameters = 1.0
[blocks.g]
type = "sfunction"
function = "bq_checked"
parameters = [[0.0], [0.5], [0.0]]
[[line]]
from = "x:0"
to = "g:0"
[[line]]
from = "g:0"
to = "x:0"
)";

struct Problem {
  const char* name;
  const char* model;
  const char* block;
  // The exact output at time t, element by element.
  std::function<std::vector<double>(double)> exact;
};

const Problem kProblems[] = {
    {"first-order lag", kLag, "lag", [](double t) { return std::vector{1.0 - std::exp(-t)}; }},
    {"double integrator", kBody, "body",
     [](double t) {
       return std::vector{0.5 - t + 1.0 - std::cos(t), -1.0 + std::sin(t)};
     }},
    {"integrator fed by itself", kSelfFed, "x",
     [](double t) { return std::vector{0.1 * std::exp(t)}; }},
    {"integrator fed by itself through a gain", kThroughGain, "x",
     [](double t) { return std::vector{std::exp(0.5 * t)}; }},
};

// The largest error of any element at any hit.
double worstError(const bqtest::TempDir& dir, const Problem& problem, const std::string& solver,
                  double period, double step = 0.0) {
  std::vector<std::string> overrides;
  if (step > 0.0) overrides.push_back(fmt::format("solver={{name=\"{}\", step={}}}", solver, step));
  bqsim::Model model =
      loadFixtureModel(dir,
                       fmt::format(fmt::runtime(problem.model), fmt::arg("period", period),
                                   fmt::arg("solver", solver)),
                       overrides);
  const auto rows = runAndLog(model, problem.block);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(std::lround(2.0 / period)) + 1);
  double worst = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto exact = problem.exact(static_cast<double>(k) * period);
    for (std::size_t i = 0; i < exact.size(); ++i) {
      worst = std::max(worst, std::fabs(rows[k][i] - exact[i]));
    }
  }
  return worst;
}

TEST(Solver, OrderShowsAsTheStepHalves) {
  const bqtest::TempDir dir;
  struct Order {
    const char* solver;
    double low, high;  // bounds of the error ratio per halving: 2^order with margins
  };
  const Order orders[] = {{"ode1", 1.8, 2.2}, {"ode4", 14.0, 18.0}};
  for (const Problem& problem : kProblems) {
    for (const Order& order : orders) {
      SCOPED_TRACE(fmt::format("{}, {}", problem.name, order.solver));
      std::vector<double> errors;
      for (const double period : {0.2, 0.1, 0.05, 0.025}) {
        errors.push_back(worstError(dir, problem, order.solver, period));
      }
      std::string measured;
      for (std::size_t i = 1; i < errors.size(); ++i) {
        const double ratio = errors[i - 1] / errors[i];
        measured += fmt::format(" {:.3f}", ratio);
        EXPECT_GT(ratio, order.low) << "errors " << fmt::format("{}", fmt::join(errors, ", "));
        EXPECT_LT(ratio, order.high) << "errors " << fmt::format("{}", fmt::join(errors, ", "));
      }
      RecordProperty(fmt::format("{} {}", problem.block, order.solver), measured);
      std::cout << problem.name << " " << order.solver << ": error " << errors.front()
                << " at the largest step, ratios" << measured << "\n";
      // Not only the right order: close to the solution.
      EXPECT_LT(errors.back(), order.solver == std::string("ode4") ? 1e-7 : 3e-2);
    }
  }
}

// A step of its own, a whole fraction of the period: at a fixed period the
// order shows as the step halves down to a sixteenth of it.
TEST(Solver, OwnStepShowsTheOrderAsItHalves) {
  const bqtest::TempDir dir;
  const double period = 0.5;
  struct Order {
    const char* solver;
    double low, high;
  };
  // Euler's first halving, from a step of h = 0.25 with e^t, is not yet
  // asymptotic.
  const Order orders[] = {{"ode1", 1.7, 2.2}, {"ode4", 14.0, 18.0}};
  for (const Problem& problem : kProblems) {
    for (const Order& order : orders) {
      SCOPED_TRACE(fmt::format("{}, {}", problem.name, order.solver));
      std::vector<double> errors;
      for (const int parts : {2, 4, 8, 16}) {
        errors.push_back(worstError(dir, problem, order.solver, period, period / parts));
      }
      std::string measured;
      for (std::size_t i = 1; i < errors.size(); ++i) {
        const double ratio = errors[i - 1] / errors[i];
        measured += fmt::format(" {:.3f}", ratio);
        EXPECT_GT(ratio, order.low) << "errors " << fmt::format("{}", fmt::join(errors, ", "));
        EXPECT_LT(ratio, order.high) << "errors " << fmt::format("{}", fmt::join(errors, ", "));
      }
      std::cout << problem.name << " " << order.solver << " at period " << period
                << ", steps period/2 .. period/16: errors "
                << fmt::format("{}", fmt::join(errors, ", ")) << ", ratios" << measured << "\n";
    }
  }
  // The step of the period itself is the default's, value for value.
  for (const Problem& problem : kProblems) {
    SCOPED_TRACE(problem.name);
    EXPECT_EQ(worstError(dir, problem, "ode4", period, period),
              worstError(dir, problem, "ode4", period));
  }
}

// tau·x' = k·x - x through a continuous gain: each stage sees the gain of
// that stage's state, so the run is classic RK4 of x' = (k - 1)·x / tau.
TEST(Solver, SelfFedLagThroughAGainIsRk4OfTheWholeSystem) {
  const bqtest::TempDir dir;
  const char* const model = R"(
period = 0.5
stop = 5.0
[blocks.lag]
type = "sfunction"
function = "bq_tau"
parameters = [0.5, 1.0]
[blocks.g]
type = "sfunction"
function = "bq_scale"
parameters = 0.5
[[line]]
from = "lag:0"
to = "g:0"
[[line]]
from = "g:0"
to = "lag:0"
)";
  const auto f = [](double x) { return (0.5 * x - x) / 0.5; };
  for (const int parts : {1, 4}) {
    SCOPED_TRACE(fmt::format("{} steps a period", parts));
    bqsim::Model m = loadFixtureModel(
        dir, model, {fmt::format("solver={{name=\"ode4\", step={}}}", 0.5 / parts)});
    const auto rows = runAndLog(m, "lag");
    ASSERT_EQ(rows.size(), 11u);
    const double h = 0.5 / parts;
    double x = 1.0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_NEAR(rows[k][0], x, 1e-14) << "hit " << k;
      for (int j = 0; j < parts; ++j) {
        const double k1 = f(x), k2 = f(x + h / 2 * k1), k3 = f(x + h / 2 * k2), k4 = f(x + h * k3);
        x += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
      }
    }
    if (parts == 1) {
      EXPECT_NEAR(rows[1][0], 0.606771, 1e-6);
    }
  }
}

TEST(Solver, DefaultIsOde4AndTheSettingCanBeOverridden) {
  const bqtest::TempDir dir;
  std::string text =
      fmt::format(fmt::runtime(kLag), fmt::arg("period", 0.1), fmt::arg("solver", "ode1"));
  const std::string chosen = "solver = \"ode1\"\n";
  text.erase(text.find(chosen), chosen.size());
  // One model at a time: each load of the block starts from a fresh library.
  const auto run = [&](std::vector<std::string> overrides, bqsim::SolverKind expected) {
    bqsim::Model model = loadFixtureModel(dir, text, std::move(overrides));
    EXPECT_EQ(model.solver.kind, expected);
    return runAndLog(model, "lag");
  };
  const auto ode4 = run({}, bqsim::SolverKind::ode4);
  const auto ode1 = run({"solver=\"ode1\""}, bqsim::SolverKind::ode1);
  // Euler's first step from x = 0: h·(1 - 0)/tau.
  EXPECT_EQ(ode1[1][0], 0.1);
  EXPECT_NE(ode4[1][0], ode1[1][0]);
  EXPECT_NEAR(ode4[1][0], 1.0 - std::exp(-0.1), 1e-6);
  // solver.KEY sets one setting, a name alone becoming a table.
  struct Set {
    std::vector<std::string> overrides;
    bqsim::SolverSettings expected;
  };
  const Set sets[] = {
      {{"solver.step=0.05"}, {bqsim::SolverKind::ode4, 0.05}},
      {{"solver=\"ode1\"", "solver.step=0.025"}, {bqsim::SolverKind::ode1, 0.025}},
      {{"solver=\"ode45\"", "solver.rtol=1e-8"}, {bqsim::SolverKind::ode45, 0.0, 1e-8}},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(set.overrides, " ")));
    const bqsim::Model model = loadFixtureModel(dir, text, set.overrides);
    EXPECT_EQ(model.solver.kind, set.expected.kind);
    EXPECT_EQ(model.solver.step, set.expected.step);
    EXPECT_EQ(model.solver.rtol, set.expected.rtol);
    EXPECT_EQ(model.solver.atol, set.expected.atol);
  }
}

// bq_lag counts its minor-step calls: per step, ode4 has three stages with
// outputs and four derivatives, ode1 one derivative; no major step calls
// mdlDerivatives (the block would stop the run).
TEST(Solver, MinorStepsBetweenHitsAndNoneAfterTheLast) {
  const bqtest::TempDir dir;
  for (const auto& [solver, outputs, derivatives] :
       {std::tuple{"ode4", 3.0, 4.0}, std::tuple{"ode1", 0.0, 1.0}}) {
    SCOPED_TRACE(solver);
    bqsim::Model model = loadFixtureModel(
        dir, fmt::format(fmt::runtime(kLag), fmt::arg("period", 0.5), fmt::arg("solver", solver)));
    for (int run = 0; run < 2; ++run) {  // a second run starts from the initial state again
      const auto rows = runAndLog(model, "lag");
      ASSERT_EQ(rows.size(), 5u);
      for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k][1], outputs * static_cast<double>(k)) << "hit " << k;
        EXPECT_EQ(rows[k][2], derivatives * static_cast<double>(k)) << "hit " << k;
      }
      EXPECT_EQ(rows[0][0], 0.0);
    }
  }
}

// A continuous block without states runs at every base hit, at the hit's time.
TEST(Solver, ContinuousBlockWithoutStatesRunsAtEveryHit) {
  const bqtest::TempDir dir;
  bqsim::Model model = loadFixtureModel(dir, R"(
period = 0.25
stop = 1.0
[blocks.wave]
type = "sfunction"
function = "bq_wave"
parameters = []
)");
  const auto rows = runAndLog(model, "wave");
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k][0], std::cos(static_cast<double>(k) * 0.25)) << "hit " << k;
  }
}

TEST(Solver, TwoInstancesKeepTheirOwnStates) {
  const bqtest::TempDir dir;
  bqsim::Model model = loadFixtureModel(dir, R"(
period = 0.1
stop = 3.0
[blocks.up]
type = "constant"
value = 1.0
[blocks.down]
type = "constant"
value = -1.0
[blocks.a]
type = "sfunction"
function = "bq_lag"
parameters = [1.0, 0.0]
[blocks.b]
type = "sfunction"
function = "bq_lag"
parameters = [1.0, 0.0]
[[line]]
from = "up:0"
to = "a:0"
[[line]]
from = "down:0"
to = "b:0"
)");
  bqsim::Simulation simulation(model);
  const auto a = model.blocks[model.find("a")]->output(0);
  const auto b = model.blocks[model.find("b")]->output(0);
  int hits = 0;
  simulation.run(31, [&](std::int64_t k, double t) {
    ++hits;
    EXPECT_NEAR(a[0], 1.0 - std::exp(-t), 1e-6) << "hit " << k;
    EXPECT_EQ(b[0], -a[0]) << "hit " << k;
  });
  EXPECT_EQ(hits, 31);
}

// The calls of bq_lag a trace shows, without their values.
std::vector<std::string> lagCalls(const std::string& trace) {
  std::vector<std::string> calls;
  static const std::regex kLine(R"(^trace: hit (\d+)( minor)? t=(\S+) lag (\w+))");
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) {
      calls.push_back(fmt::format("{}{} {} {}", m[1].str(), m[2].str(), m[3].str(), m[4].str()));
    }
  }
  return calls;
}

TEST(Solver, TraceShowsTheMinorSteps) {
  const bqtest::TempDir dir;
  const auto file = dir.write("lag.toml", fmt::format(fmt::runtime(kLag), fmt::arg("period", 0.5),
                                                      fmt::arg("solver", "ode4")));
  const auto r = bqtest::run(fmt::format("{} run {} --stop 0.5 --trace --path {} --output {}",
                                         bqtest::bqsimExe().string(), file.string(),
                                         BQ_TEST_FIXTURE_DIR, (dir.path() / "out.csv").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      "0 0 mdlOutputs",          "0 minor 0 mdlDerivatives",
      "0 minor 0.25 mdlOutputs", "0 minor 0.25 mdlDerivatives",
      "0 minor 0.25 mdlOutputs", "0 minor 0.25 mdlDerivatives",
      "0 minor 0.5 mdlOutputs",  "0 minor 0.5 mdlDerivatives",
      "1 0.5 mdlOutputs",
  };
  EXPECT_EQ(lagCalls(r.err), expected) << r.err;
  EXPECT_NE(r.err.find("trace: hit 0 minor t=0.25 lag mdlOutputs(tid 0) in0=[1] -> out0=["),
            std::string::npos)
      << r.err;
}

// A lag in a loop closed at the base period: a step too coarse for it is
// warned about once, by name; one that makes its state blow up ends the run.
TEST(Solver, ACoarseStepIsWarnedAboutAndABlowUpEndsTheRun) {
  const bqtest::TempDir dir;
  const char* const loop = R"(
period = 0.5
stop = 40.0
[blocks.r]
type = "constant"
value = 1.0
[blocks.error]
type = "sum"
signs = "+-"
[blocks.lag]
type = "sfunction"
function = "bq_tau"
parameters = [{tau}, 0.0]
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
  const std::string warning =
      "bqsim: warning: lag: the solver's step 0.5 is 2.5 times the time constant of its "
      "continuous states (0.2): set solver.step to 0.167 or less, or choose solver = \"ode45\"\n";
  struct Case {
    double tau;
    std::string set;  // the solver, by --set
    int exitCode;
    std::string err;  // all of standard error
  };
  const Case cases[] = {
      {0.2, "", 0, warning},
      {0.2, "solver={name=\"ode4\", step=0.1}", 0, ""},
      {0.2, "solver=\"ode45\"", 0, ""},
      // Euler's steps are not judged: its one stage gives nothing to judge by.
      {0.2, "solver={name=\"ode1\", step=0.1}", 0, ""},
      {0.01, "", 1,
       "bqsim: warning: lag: the solver's step 0.5 is 50 times the time constant of its "
       "continuous states (0.01): set solver.step to 0.01 or less, or choose solver = "
       "\"ode45\"\n"
       "bqsim: error: lag: continuous state 0 turned non-finite (-nan) between t = 27 and "
       "t = 27.5: its dynamics are unbounded or too fast for the solver; choose solver = "
       "\"ode45\" or a smaller solver.step\n"},
      {0.01, "solver=\"ode45\"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("tau {} {}", c.tau, c.set));
    const auto file =
        dir.write("loop.toml", fmt::format(fmt::runtime(loop), fmt::arg("tau", c.tau)));
    const auto r = bqtest::run(
        fmt::format("{} run {} --quiet --path {}{}", bqtest::bqsimExe().string(), file.string(),
                    BQ_TEST_FIXTURE_DIR, c.set.empty() ? "" : fmt::format(" --set '{}'", c.set)));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Solver, RefusalsNameThePlaceAndTheFix) {
  const bqtest::TempDir dir;
  const std::string lag =
      fmt::format(fmt::runtime(kLag), fmt::arg("period", 0.5), fmt::arg("solver", "{solver}"));
  const auto withSolver = [&](const std::string& value) {
    std::string text = lag;
    text.replace(text.find("\"{solver}\""), std::string("\"{solver}\"").size(), value);
    return text;
  };
  const std::string file = (dir.path() / "model.toml").string();
  const std::string choices =
      ": choose \"ode4\" (fourth-order Runge-Kutta, the default), \"ode1\" (Euler) or "
      "\"ode45\" (Dormand-Prince, variable step)";
  struct Case {
    std::string model;
    std::vector<std::string> overrides;
    std::string expected;
  };
  const Case cases[] = {
      {withSolver("\"ode23\""), {}, file + ":4:10: unknown solver 'ode23'" + choices},
      {withSolver("4"), {}, file + ":4:10: unknown solver 'the integer 4'" + choices},
      {withSolver("\"ode4\""),
       {"solver=\"rk4\""},
       "--set solver=\"rk4\": unknown solver 'rk4'" + choices},
      // The solver as a table: a step for the fixed-step ones, tolerances
      // for the variable step.
      {withSolver("{ name = \"ode4\", step = 0.3 }"),
       {},
       file +
           ":4:34: solver.step 0.3 must be a whole fraction of the period 0.5, as in step = 0.25"},
      {withSolver("{ name = \"ode1\", step = 5e-8 }"),
       {},
       file + ":4:34: solver.step 5e-08 makes more than 1e+06 steps a period: take a longer "
              "step, or solver = \"ode45\""},
      {withSolver("{ name = \"ode4\", step = 0.0 }"),
       {},
       file + ":4:34: solver.step must be a finite number above 0, as in step = 0.05, not the "
              "number 0"},
      {withSolver("{ name = \"ode45\", step = 0.1 }"),
       {},
       file + ":4:35: solver \"ode45\" takes no step: a fixed-step solver (ode4, ode1) takes "
              "step, the variable-step ode45 takes rtol and atol"},
      {withSolver("{ name = \"ode1\", rtol = 1e-6 }"),
       {},
       file + ":4:34: solver \"ode1\" takes no rtol: a fixed-step solver (ode4, ode1) takes "
              "step, the variable-step ode45 takes rtol and atol"},
      {withSolver("{ name = \"ode45\", atol = -1.0 }"),
       {},
       file + ":4:35: solver.atol must be a finite number above 0, as in atol = 1e-9, not the "
              "number -1"},
      {withSolver("{ step = 0.1 }"),
       {},
       file + ":4:10: the solver table needs a name, as in name = \"ode4\""},
      {withSolver("{ name = \"ode4\", tol = 0.1 }"),
       {},
       file + ":4:33: unknown key 'tol' in [solver]: the solver has name, step (ode4, ode1), "
              "rtol and atol (ode45)"},
      {withSolver("{ name = \"ode23\" }"), {}, file + ":4:19: unknown solver 'ode23'" + choices},
      // Continuous states at a discrete sample time.
      {"period = 1.0\n[blocks.s]\ntype = \"sfunction\"\nfunction = \"bq_shape\"\n"
       "parameters = [1.0, 1.0, 1.0, 1.0, 2.0]\n[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n",
       {},
       file + ":2:1: s: declares 2 continuous states with sample time 1: the solver integrates "
              "continuous states at CONTINUOUS_SAMPLE_TIME only; set that sample time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bqtest::errorOf([&] { loadFixtureModel(dir, c.model, c.overrides); }), c.expected)
        << c.model;
  }

  // An error in a minor step names the hit it started from and the stage's time.
  {
    bqsim::Model model = loadFixtureModel(
        dir, fmt::format(fmt::runtime(kLag), fmt::arg("period", 0.5), fmt::arg("solver", "ode4")),
        {"lag.parameters=[1.0, 0.0, 0.75]"});
    EXPECT_EQ(bqtest::errorOf([&] { runAndLog(model, "lag"); }),
              "lag at hit 1 (t = 0.75): stopped in a minor time step");
  }

  // drive runs a block at its sample period, which a continuous block lacks.
  const auto u = dir.write("u.csv", "time,u\n0,1\n");
  const auto r =
      bqtest::run(fmt::format("{} drive bq_lag --path {} --param 0.5,0 --input {}",
                              bqtest::bqsimExe().string(), BQ_TEST_FIXTURE_DIR, u.string()));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("bq_lag: has continuous sample time, and drive runs a block at its sample "
                       "period: run it in a model (bqsim run), whose period is the solver's step"),
            std::string::npos)
      << r.err;
}

}  // namespace
