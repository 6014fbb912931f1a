// Critical point of a discrete process model under proportional feedback.
#pragma once

// The scale of the critical gain in the pair: out[0] = kCriticalGainScale *
// critical gain.
inline constexpr double kCriticalGainScale = 0.0001;

// The critical gain from the pair's scaled one, for readers of the pair.
inline double criticalGainOf(double scaled) { return scaled / kCriticalGainScale; }

// From the model parameter vector b0, b1, b2, a1, a2, a3, read as
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3), and the sample period T,
// writes the critical-point pair: out[0] = kCriticalGainScale * critical
// gain, out[1] = critical period (T itself when no candidate gain
// qualifies). Keeps no state.
void criticalPoint(const double theta[6], double T, double out[2]);
