#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/sfunction_block.hpp"

namespace bqsim {

// The fixed-step solvers a model may choose; the step is the base period.
enum class SolverKind {
  ode4,  // classic fourth-order Runge-Kutta
  ode1,  // forward Euler
};

// "ode4" or "ode1"; anything else throws Error at `place`, naming the choices.
SolverKind solverNamed(std::string_view name, const std::string& place);
std::string_view solverName(SolverKind kind);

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

  ContinuousSolver(SolverKind kind, double step);
  ~ContinuousSolver();
  ContinuousSolver(const ContinuousSolver&) = delete;
  ContinuousSolver& operator=(const ContinuousSolver&) = delete;

  // A block with continuous sample time, in the order of the outputs; its
  // continuous states, if it has any, join the solver's state.
  void add(SFunctionBlock& block, std::span<const Copy> copies);
  // Whether any block added has continuous states to integrate.
  bool hasStates() const { return !states_.empty(); }

  // From the major step of hit `hit` at time t to t + step. The block
  // records hold the states at t and receive those at t + step.
  void step(HitKey key, std::int64_t hit, double t);

 private:
  struct Minor {
    SFunctionBlock* block;
    std::size_t firstCopy, endCopy;
  };
  struct States {
    SFunctionBlock* block;
    std::size_t first, count;  // its slice of the solver's state
  };
  struct Steppers;
  struct System;
  friend struct System;

  void minorStage(HitKey key, std::int64_t hit, const std::vector<double>& x,
                  std::vector<double>& dxdt, double t, bool outputs);
  void setMinor(HitKey key, bool minor);

  SolverKind kind_;
  double step_;
  std::vector<Minor> minor_;
  std::vector<Copy> copies_;
  std::vector<States> states_;
  std::vector<double> x_;
  std::vector<double> dxdt_;
  std::unique_ptr<Steppers> steppers_;
};

}  // namespace bqsim
