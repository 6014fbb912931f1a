// Discrete PI control law tuned from the critical-point pair.
#pragma once

// Ks is the scaled critical gain the critical-point block sends,
// kCriticalGainScale (critical_point.hpp) times the critical gain.

// The tuning piStep uses: proportional gain from the scaled critical gain Ks,
// reset time from the critical period Tc.
double piProportionalGain(double Ks);
double piResetTime(double Tc);

// One control step: control error e, scaled critical gain Ks, critical period
// Tc, sample period T. Returns the control signal, limited to [-10, 10], and
// advances the one integrator of the library, limited likewise.
double piStep(double e, double Ks, double Tc, double T);

// Clears the integrator.
void piReset();
