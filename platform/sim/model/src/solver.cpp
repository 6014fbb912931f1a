#include "bqsim/solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/numeric/odeint/stepper/controlled_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/euler.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta4.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>
#include <cmath>
#include <functional>

#include "bqsim/error.hpp"
#include "bqsim/simulation.hpp"

namespace bqsim {

namespace odeint = boost::numeric::odeint;

namespace {

struct Named {
  SolverKind kind;
  std::string_view name;
};
constexpr Named kSolvers[] = {
    {SolverKind::ode4, "ode4"}, {SolverKind::ode1, "ode1"}, {SolverKind::ode45, "ode45"}};

// A fixed step longer than this many of a block's time constants is too
// coarse to follow its dynamics.
constexpr double kCoarseStep = 1.0;

}  // namespace

SolverKind solverNamed(std::string_view name, const std::string& place) {
  for (const Named& s : kSolvers) {
    if (s.name == name) return s.kind;
  }
  throw Error(fmt::format(
      "{}: unknown solver '{}': choose \"ode4\" (fourth-order Runge-Kutta, the default), "
      "\"ode1\" (Euler) or \"ode45\" (Dormand-Prince, variable step)",
      place, excerpt(name)));
}

std::string_view solverName(SolverKind kind) {
  for (const Named& s : kSolvers) {
    if (s.kind == kind) return s.name;
  }
  return "?";
}

bool variableStep(SolverKind kind) { return kind == SolverKind::ode45; }

using State = std::vector<double>;
// Temporaries are sized once, in add(); a step never resizes them.
using Rk4 = odeint::runge_kutta4<State, double, State, double, odeint::range_algebra,
                                 odeint::default_operations, odeint::never_resizer>;
using Euler = odeint::euler<State, double, State, double, odeint::range_algebra,
                            odeint::default_operations, odeint::never_resizer>;
using Dopri5 = odeint::runge_kutta_dopri5<State, double, State, double, odeint::range_algebra,
                                          odeint::default_operations, odeint::never_resizer>;
using Checker =
    odeint::default_error_checker<double, odeint::range_algebra, odeint::default_operations>;
using Controlled = odeint::controlled_runge_kutta<Dopri5, Checker>;

struct ContinuousSolver::Steppers {
  Rk4 rk4;
  Euler euler;
  Controlled dopri;
};

// The right-hand side as the steppers call it: every call is a later stage,
// so it runs the minor-step outputs before the derivatives.
struct ContinuousSolver::System {
  ContinuousSolver* solver;
  HitKey key;
  std::int64_t hit;
  void operator()(const State& x, State& dxdt, double t) const {
    solver->minorStage(key, hit, x, dxdt, t, true);
  }
};

ContinuousSolver::ContinuousSolver(const SolverSettings& settings, double period)
    : settings_(settings), period_(period), h_(period) {
  if (!variableStep(settings.kind) && settings.step > 0.0) {
    substeps_ = std::max<std::int64_t>(1, std::llround(period / settings.step));
    h_ = period / static_cast<double>(substeps_);
  }
  // Error per state against atol + rtol·|x|, the derivative left out.
  steppers_ = std::make_unique<Steppers>(
      Steppers{{}, {}, Controlled(Checker(settings.atol, settings.rtol, 1.0, 0.0))});
}

ContinuousSolver::~ContinuousSolver() = default;

void ContinuousSolver::add(SFunctionBlock& block, std::span<const Copy> copies,
                           std::span<const Copy> late) {
  const std::size_t first = copies_.size();
  copies_.insert(copies_.end(), copies.begin(), copies.end());
  late_.insert(late_.end(), late.begin(), late.end());
  minor_.push_back({&block, first, copies_.size()});
  const std::size_t count = block.contStates().size();
  if (count == 0) return;
  states_.push_back({&block, x_.size(), count});
  x_.resize(x_.size() + count);
  dxdt_.resize(x_.size());
  xStage_.resize(x_.size());
  dxdtStage_.resize(x_.size());
  steppers_->rk4.adjust_size(x_);
  steppers_->euler.adjust_size(x_);
  steppers_->dopri.adjust_size(x_);
  steppers_->dopri.stepper().adjust_size(x_);
}

void ContinuousSolver::start() {
  counts_ = {};
  dt_ = 0.0;
  for (States& s : states_) s.warned = false;
}

void ContinuousSolver::setMinor(HitKey key, bool minor) {
  for (const Minor& m : minor_) m.block->setMinorStep(key, minor);
}

void ContinuousSolver::minorStage(HitKey key, std::int64_t hit, const State& x, State& dxdt,
                                  double t, bool outputs) {
  for (const States& s : states_) {
    const auto states = s.block->contStates();
    for (std::size_t i = 0; i < s.count; ++i) states[i] = x[s.first + i];
  }
  if (outputs) {
    for (const Minor& m : minor_) {
      for (std::size_t c = m.firstCopy; c != m.endCopy; ++c) *copies_[c].to = *copies_[c].from;
      m.block->hitOutputs(key, hit, t);
    }
  }
  // Copied again once every output of the stage is in: a block fed by its
  // own output, or by a later block's, would otherwise see the one before it.
  for (const Copy& c : late_) *c.to = *c.from;
  for (const States& s : states_) {
    s.block->hitDerivatives(key, hit, t);
    const auto dx = s.block->stateDerivatives();
    for (std::size_t i = 0; i < s.count; ++i) dxdt[s.first + i] = dx[i];
  }
  if (judging_ == 2) {
    xStage_ = x;
    dxdtStage_ = dxdt;
  } else if (judging_ == 1) {
    judgeStep(x, dxdt);
  }
  if (judging_ > 0) --judging_;
}

void ContinuousSolver::judgeStep(const State& x, const State& dxdt) {
  // The second and third stages of a classic step are at the same time, at
  // states apart by h/2·(k2 - k1): how much the derivative changes between
  // them is the rate of the block's own dynamics, |J·v| / |v|, free of
  // whatever its inputs do in time.
  for (States& s : states_) {
    if (s.warned) continue;
    double moved = 0.0, changed = 0.0, size = 0.0;
    for (std::size_t i = s.first; i < s.first + s.count; ++i) {
      moved += (x[i] - xStage_[i]) * (x[i] - xStage_[i]);
      changed += (dxdt[i] - dxdtStage_[i]) * (dxdt[i] - dxdtStage_[i]);
      size += x[i] * x[i];
    }
    // A move lost in rounding says nothing.
    if (!(moved > 1e-20 * size) || moved == 0.0) continue;
    const double rate = std::sqrt(changed / moved);
    if (!(h_ * rate > kCoarseStep)) continue;
    s.warned = true;
    fmt::print(stderr,
               "bqsim: warning: {}: the solver's step {} is {:.3g} times the time constant of "
               "its continuous states ({:.3g}): set solver.step to {:.3g} or less, or choose "
               "solver = \"ode45\"\n",
               s.block->name(), h_, h_ * rate, 1.0 / rate, period_ / std::ceil(period_ * rate));
  }
}

void ContinuousSolver::checkFinite(double from, double to) const {
  for (const States& s : states_) {
    for (std::size_t i = 0; i < s.count; ++i) {
      const double value = x_[s.first + i];
      if (std::isfinite(value)) continue;
      throw Error(fmt::format(
          "{}: continuous state {} turned non-finite ({}) between t = {} and t = {}: its "
          "dynamics are unbounded or too fast for the solver; choose solver = \"ode45\" or a "
          "smaller solver.step",
          s.block->name(), i, value, from, to));
    }
  }
}

void ContinuousSolver::fixedSteps(HitKey key, std::int64_t hit, double t) {
  const System system{this, key, hit};
  for (std::int64_t j = 0; j < substeps_; ++j) {
    const double from = j == 0 ? t : t + static_cast<double>(j) * h_;
    // The first stage of the first sub-step uses the outputs of the major
    // step; later sub-steps start from outputs of their own.
    minorStage(key, hit, x_, dxdt_, from, j != 0);
    judging_ = kind() == SolverKind::ode4 ? 2 : 0;
    if (kind() == SolverKind::ode4) {
      steppers_->rk4.do_step(system, x_, dxdt_, from, h_);
    } else {
      steppers_->euler.do_step(system, x_, dxdt_, from, h_);
    }
    judging_ = 0;
    checkFinite(from, from + h_);
  }
}

void ContinuousSolver::variableSteps(HitKey key, std::int64_t hit, double t) {
  const System system{this, key, hit};
  const double end = t + period_;
  // The inputs from discrete blocks may jump at a hit: each interval between
  // hits starts from a derivative of its own.
  minorStage(key, hit, x_, dxdt_, t, false);
  if (dt_ == 0.0) dt_ = period_ / 100.0;
  double now = t;
  for (;;) {
    const double left = end - now;
    const bool last = dt_ >= left;
    double dt = last ? left : dt_;
    const double before = now;
    if (steppers_->dopri.try_step(system, x_, dxdt_, now, dt) == odeint::success) {
      ++counts_.taken;
      checkFinite(before, now);
      // A step cut short to land on the hit says nothing of the next one.
      dt_ = last ? std::max(dt_, dt) : dt;
      if (last) break;
      continue;
    }
    ++counts_.rejected;
    dt_ = dt;
    if (!(dt_ > 1e-12 * std::max(std::fabs(now), period_))) {
      throw Error(fmt::format(
          "continuous states: the variable step fell to {} at t = {}: the tolerances "
          "(rtol = {}, atol = {}) cannot be met there; loosen them or check the blocks' "
          "derivatives",
          dt_, now, settings_.rtol, settings_.atol));
    }
  }
}

void ContinuousSolver::step(HitKey key, std::int64_t hit, double t) {
  // Blocks may have set their states in the major step (a reset in
  // mdlOutputs or mdlUpdate): the step starts from what the records hold.
  for (const States& s : states_) {
    const auto states = s.block->contStates();
    for (std::size_t i = 0; i < s.count; ++i) x_[s.first + i] = states[i];
  }
  // The whole integration is minor steps, its first derivatives included;
  // whatever ends it, the next major step finds the blocks out of it.
  struct EndMinor {
    ContinuousSolver& solver;
    HitKey key;
    ~EndMinor() {
      solver.judging_ = 0;
      solver.setMinor(key, false);
    }
  } end{*this, key};
  setMinor(key, true);
  if (variableStep(kind())) {
    variableSteps(key, hit, t);
  } else {
    fixedSteps(key, hit, t);
  }
  for (const States& s : states_) {
    const auto states = s.block->contStates();
    for (std::size_t i = 0; i < s.count; ++i) states[i] = x_[s.first + i];
  }
}

}  // namespace bqsim

namespace bqsim {

void Simulation::planSolver(const std::vector<std::vector<Copy>>& inputs) {
  auto solver = std::make_unique<ContinuousSolver>(model_.solver, model_.basePeriod);
  std::vector<SFunctionBlock*> continuous;
  std::vector<int> indices;
  for (const int b : order_) {
    auto* block = dynamic_cast<SFunctionBlock*>(model_.blocks[b].block.get());
    if (block == nullptr || !block->continuousSampleTime()) continue;
    continuous.push_back(block);
    indices.push_back(b);
  }
  // Whether `from` is an output of a continuous block at place `first` of
  // the stage order or later.
  const auto runsLater = [&](const double* from, std::size_t first) {
    for (std::size_t k = first; k < continuous.size(); ++k) {
      for (int p = 0; p < continuous[k]->numOutputPorts(); ++p) {
        const auto out = continuous[k]->output(p);
        const std::less<const double*> before;  // a total order of unrelated pointers
        if (!before(from, out.data()) && before(from, out.data() + out.size())) return true;
      }
    }
    return false;
  };
  std::vector<ContinuousSolver::Copy> copies;
  std::vector<ContinuousSolver::Copy> late;
  for (std::size_t i = 0; i < continuous.size(); ++i) {
    copies.clear();
    late.clear();
    for (const Copy& c : inputs[static_cast<std::size_t>(indices[i])]) {
      copies.push_back({c.to, c.from});
      if (runsLater(c.from, i)) late.push_back({c.to, c.from});
    }
    solver->add(*continuous[i], copies, late);
  }
  if (solver->hasStates()) solver_ = std::move(solver);
}

}  // namespace bqsim
