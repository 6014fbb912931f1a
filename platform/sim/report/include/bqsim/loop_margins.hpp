// How the tuned PI loop does on the exact process: closed-loop stability,
// its largest pole radius, and the gain and phase margins of the open loop
// by the conventions of the control package's margin for a discrete system.
#pragma once

#include <optional>

#include "bqsim/exact.hpp"

namespace bqsim {

// The linear loop C(z)·z^-d·G(z), C(z) = Kp + (T/Ti)/(z - 1): the
// controller without its output and integrator limits.
struct LoopMargins {
  bool stable = false;      // every closed-loop pole inside the unit circle
  double poleRadius = 0.0;  // the largest closed-loop pole's |z|
  // The factor on the loop gain that brings the open loop to -1 at a phase
  // crossover, and that crossover's frequency in rad/s; inf and NaN when
  // the phase never crosses -180 degrees in (0, pi/T].
  double gainMargin = 0.0;
  double gainFrequency = 0.0;
  // 180 degrees plus the open loop's phase in (-180, 180] at a gain
  // crossover (|L| = 1), and its frequency in rad/s; 180 and NaN when |L|
  // never crosses 1 in (0, pi/T].
  double phaseMargin = 0.0;
  double phaseFrequency = 0.0;
};

// None when Ti is not a finite positive time or Kp not finite.
std::optional<LoopMargins> loopMargins(const DiscreteProcess& process, double T, double Kp,
                                       double Ti);

// A model vector b0, b1, b2, a1, a2, a3 as the process
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3).
DiscreteProcess processOfModel(const std::array<double, 6>& theta);

}  // namespace bqsim
