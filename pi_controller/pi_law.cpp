#include "pi_law.hpp"

namespace {

// One integrator per loaded library, shared by every block instance.
double piIntegrator = 0.0;

}  // namespace

double piProportionalGain(double Ks) { return 0.45 * (0.001 * Ks + 0.7); }

double piResetTime(double Tc) { return 0.83 * (Tc + 20.0); }

double piStep(double e, double Ks, double Tc, double T) {
  const double Kp = piProportionalGain(Ks);
  const double Ti = piResetTime(Tc);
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
