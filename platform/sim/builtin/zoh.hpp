// The exact zero-order-hold discretisation of a continuous transfer
// function, as the state-space matrices a process block steps with.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/builtin.hpp"

namespace bqsim::builtin {

struct TfProblem {
  std::string_view key;  // "num" or "den"
  std::string reason;
};

// Why num(s)/den(s) (descending powers of s) cannot be discretised, if it
// cannot: an empty polynomial, non-finite coefficients, a zero leading
// denominator coefficient, or more zeros than poles.
std::optional<TfProblem> checkContinuousTf(std::span<const double> num,
                                           std::span<const double> den);

// x(k+1) = phi x(k) + gamma u(k), y(k) = c x(k) + d u(k), with phi n-by-n
// row-major. x is the state of a controllable canonical realisation.
struct DiscreteStateSpace {
  int order = 0;
  std::vector<double> phi;
  std::vector<double> gamma;
  std::vector<double> c;
  double d = 0.0;
};

// Requires checkContinuousTf to have found no problem.
DiscreteStateSpace discretiseStateSpace(std::span<const double> num, std::span<const double> den,
                                        double period);
DiscreteTransferFunction transferFunction(const DiscreteStateSpace& system);

}  // namespace bqsim::builtin
