#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/sfunction_block.hpp"

namespace bqsim {

// The solvers a model may choose for its continuous states.
enum class SolverKind {
  ode4,   // classic fourth-order Runge-Kutta, fixed step
  ode1,   // forward Euler, fixed step
  ode45,  // Dormand-Prince 5(4), variable step under tolerances
};

// "ode4", "ode1" or "ode45"; anything else throws Error at `place`, naming
// the choices.
SolverKind solverNamed(std::string_view name, const std::string& place);
std::string_view solverName(SolverKind kind);
bool variableStep(SolverKind kind);

// How the chosen solver steps. A fixed step is a whole fraction of the base
// period (0: the period itself); the tolerances bound the variable step's
// local error, per state, by atol + rtol·|x|.
struct SolverSettings {
  SolverKind kind = SolverKind::ode4;
  double step = 0.0;
  double rtol = 1e-3;
  double atol = 1e-6;
};

// What the variable-step solver did in a run.
struct SolverCounts {
  std::int64_t taken = 0;
  std::int64_t rejected = 0;
};

// Integrates the continuous states of a model's S-function blocks from one
// sample hit to the next. Between hits the blocks are in minor time steps:
// at each stage of the solver the continuous blocks' mdlOutputs run in the
// model's order, each after its input copies, and then mdlDerivatives of the
// blocks with states. Everything is sized when the plan is made: a step
// allocates nothing.
class ContinuousSolver {
 public:
  struct Copy {
    double* to;
    const double* from;
  };

  // `period` is the base period, the span of one step().
  ContinuousSolver(const SolverSettings& settings, double period);
  ~ContinuousSolver();
  ContinuousSolver(const ContinuousSolver&) = delete;
  ContinuousSolver& operator=(const ContinuousSolver&) = delete;

  // A block with continuous sample time, in the order of the outputs; its
  // continuous states, if it has any, join the solver's state. `late` are
  // those of its input copies whose source runs at or after it in a stage
  // (itself or a later continuous block): made again once the stage's
  // outputs are in.
  void add(SFunctionBlock& block, std::span<const Copy> copies, std::span<const Copy> late);
  // Whether any block added has continuous states to integrate.
  bool hasStates() const { return !states_.empty(); }

  // A run begins: counts, warnings and the variable step start afresh.
  void start();
  // From the major step of hit `hit` at time t to t + period. The block
  // records hold the states at t and receive those at t + period. Throws
  // Error when a state turns non-finite.
  void step(HitKey key, std::int64_t hit, double t);
  SolverCounts counts() const { return counts_; }

 private:
  struct Minor {
    SFunctionBlock* block;
    std::size_t firstCopy, endCopy;
  };
  struct States {
    SFunctionBlock* block;
    std::size_t first, count;  // its slice of the solver's state
    bool warned = false;       // of a step too coarse for it
  };
  struct Steppers;
  struct System;
  friend struct System;

  SolverKind kind() const { return settings_.kind; }
  void minorStage(HitKey key, std::int64_t hit, const std::vector<double>& x,
                  std::vector<double>& dxdt, double t, bool outputs);
  void setMinor(HitKey key, bool minor);
  void fixedSteps(HitKey key, std::int64_t hit, double t);
  void variableSteps(HitKey key, std::int64_t hit, double t);
  // Judges the fixed step against each block's dynamics from the second
  // and third stages of a classic step.
  void judgeStep(const std::vector<double>& x, const std::vector<double>& dxdt);
  void checkFinite(double from, double to) const;

  SolverSettings settings_;
  double period_;
  std::int64_t substeps_ = 1;
  double h_;
  std::vector<Minor> minor_;
  std::vector<Copy> copies_;
  std::vector<Copy> late_;
  std::vector<States> states_;
  std::vector<double> x_;
  std::vector<double> dxdt_;
  std::vector<double> xStage_, dxdtStage_;  // the second stage of a classic step
  int judging_ = 0;                         // stages of the classic step still to judge it by
  double dt_ = 0.0;                         // the variable step carried from hit to hit
  SolverCounts counts_;
  std::unique_ptr<Steppers> steppers_;
};

}  // namespace bqsim
