#include "pi_law.hpp"

namespace {

// One integrator per loaded library, shared by every block instance.
double piIntegrator = 0.0;

}  // namespace

double piStep(double e, double Ks, double Tc, double T) {
  const double Kp = 0.45 * (0.001 * Ks + 0.7);
  const double Ti = 0.83 * (Tc + 20.0);
  // The output uses the integrator from before this step's increment.
  double u = Kp * e + piIntegrator;
  piIntegrator = piIntegrator + (e * T) / Ti;
  // Two strict comparisons per limit, so a NaN passes both unchanged.
  if (piIntegrator > 10.0) piIntegrator = 10.0;
  if (piIntegrator < -10.0) piIntegrator = -10.0;
  if (u > 10.0) u = 10.0;
  if (u < -10.0) u = -10.0;
  return u;
}

void piReset() { piIntegrator = 0.0; }
