#include "bqsim/solver.hpp"

#include <fmt/format.h>

#include <boost/numeric/odeint/stepper/euler.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta4.hpp>

#include "bqsim/error.hpp"
#include "bqsim/simulation.hpp"

namespace bqsim {

namespace odeint = boost::numeric::odeint;

namespace {

struct Named {
  SolverKind kind;
  std::string_view name;
};
constexpr Named kSolvers[] = {{SolverKind::ode4, "ode4"}, {SolverKind::ode1, "ode1"}};

}  // namespace

SolverKind solverNamed(std::string_view name, const std::string& place) {
  for (const Named& s : kSolvers) {
    if (s.name == name) return s.kind;
  }
  throw Error(fmt::format(
      "{}: unknown solver '{}': choose \"ode4\" (fourth-order Runge-Kutta, the default) or "
      "\"ode1\" (Euler)",
      place, excerpt(name)));
}

std::string_view solverName(SolverKind kind) {
  for (const Named& s : kSolvers) {
    if (s.kind == kind) return s.name;
  }
  return "?";
}

using State = std::vector<double>;
// Temporaries are sized once, in add(); a step never resizes them.
using Rk4 = odeint::runge_kutta4<State, double, State, double, odeint::range_algebra,
                                 odeint::default_operations, odeint::never_resizer>;
using Euler = odeint::euler<State, double, State, double, odeint::range_algebra,
                            odeint::default_operations, odeint::never_resizer>;

struct ContinuousSolver::Steppers {
  Rk4 rk4;
  Euler euler;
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

ContinuousSolver::ContinuousSolver(SolverKind kind, double step)
    : kind_(kind), step_(step), steppers_(std::make_unique<Steppers>()) {}

ContinuousSolver::~ContinuousSolver() = default;

void ContinuousSolver::add(SFunctionBlock& block, std::span<const Copy> copies) {
  const std::size_t first = copies_.size();
  copies_.insert(copies_.end(), copies.begin(), copies.end());
  minor_.push_back({&block, first, copies_.size()});
  const std::size_t count = block.contStates().size();
  if (count == 0) return;
  states_.push_back({&block, x_.size(), count});
  x_.resize(x_.size() + count);
  dxdt_.resize(x_.size());
  steppers_->rk4.adjust_size(x_);
  steppers_->euler.adjust_size(x_);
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
  // own output would otherwise see the one before it.
  for (const Copy& c : copies_) *c.to = *c.from;
  for (const States& s : states_) {
    s.block->hitDerivatives(key, hit, t);
    const auto dx = s.block->stateDerivatives();
    for (std::size_t i = 0; i < s.count; ++i) dxdt[s.first + i] = dx[i];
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
    ~EndMinor() { solver.setMinor(key, false); }
  } end{*this, key};
  setMinor(key, true);
  // The first stage uses the outputs of the major step.
  minorStage(key, hit, x_, dxdt_, t, false);
  const System system{this, key, hit};
  if (kind_ == SolverKind::ode4) {
    steppers_->rk4.do_step(system, x_, dxdt_, t, step_);
  } else {
    steppers_->euler.do_step(system, x_, dxdt_, t, step_);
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
  std::vector<ContinuousSolver::Copy> copies;
  for (const int b : order_) {
    auto* block = dynamic_cast<SFunctionBlock*>(model_.blocks[b].block.get());
    if (block == nullptr || !block->continuousSampleTime()) continue;
    copies.clear();
    for (const Copy& c : inputs[b]) copies.push_back({c.to, c.from});
    solver->add(*block, copies);
  }
  if (solver->hasStates()) solver_ = std::move(solver);
}

}  // namespace bqsim
