// Discrete PI control law tuned from the critical-point pair.
#pragma once

// The critical-point block sends Ks = kCriticalGainScale · critical gain.
inline constexpr double kCriticalGainScale = 0.0001;

// The tuning piStep uses: proportional gain from the scaled critical gain Ks,
// reset time from the critical period Tc.
double piProportionalGain(double Ks);
double piResetTime(double Tc);

// The critical gain itself from the scaled one the controller reads.
double piCriticalGain(double Ks);

// One control step: control error e, scaled critical gain Ks, critical period
// Tc, sample period T. Returns the control signal, limited to [-10, 10], and
// advances the one integrator of the library, limited likewise.
double piStep(double e, double Ks, double Tc, double T);

// Clears the integrator.
void piReset();
