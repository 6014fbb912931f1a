// Discrete PI control law tuned from the critical-point pair.
#pragma once

// One control step: control error e, scaled critical gain Ks, critical period
// Tc, sample period T. Returns the control signal, limited to [-10, 10], and
// advances the one integrator of the library, limited likewise.
double piStep(double e, double Ks, double Tc, double T);

// Clears the integrator.
void piReset();
