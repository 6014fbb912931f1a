// The exact critical point of a discrete process under proportional
// feedback, from its frequency response and the closed-loop poles, with no
// use of the critical-point block's law: the reference an estimate is held
// against.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "bqsim/exact.hpp"

namespace bqsim {

// A gain at which a closed-loop pole crosses the unit circle, at the
// frequency w (radians per sample) of the crossing.
struct GainBoundary {
  double gain = 0.0;
  double frequency = 0.0;
  double period = 0.0;  // 2·pi·T / w; T at w = pi, as the block reports it
};

// The first band of positive gains over which the closed loop is stable:
// from `low` (none when stable for every small gain) to `high`, the critical
// point. Each end is confirmed by the largest closed-loop pole radius just
// below and just above it.
struct CriticalTruth {
  std::optional<GainBoundary> low;
  GainBoundary high;
};

// Why there is none, in words, or the point.
struct CriticalTruthResult {
  std::optional<CriticalTruth> truth;
  std::string none;
};

// For the process at sample period T.
CriticalTruthResult criticalTruth(const DiscreteProcess& process, double T);

// The largest root modulus of z^d·den(z) + K·num(z).
double closedLoopPoleRadius(const DiscreteProcess& process, double K);

// Coefficients b0, b1, b2, a1, a2, a3 as the critical-point block reads them,
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3), as a process.
DiscreteProcess modelProcess(const std::array<double, 6>& theta);

// Where the block's law, applied to the exact coefficients theta, misses
// the true point: one line, or empty when it finds it.
std::string lawBlindSpot(const std::array<double, 6>& theta, double T, const GainBoundary& truth);

}  // namespace bqsim
