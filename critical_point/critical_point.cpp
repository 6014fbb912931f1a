#include "critical_point.hpp"

#include <cmath>

namespace {

// A candidate gain puts a pole pair on the unit circle; it counts only when
// it is positive and the third pole, -(a3 + b2 K), lies strictly inside.
bool accepted(double K, double a3, double b2) { return K > 0 && std::fabs(a3 + b2 * K) < 1; }

}  // namespace

void criticalPoint(const double theta[6], double T, double out[2]) {
  const double b0 = theta[0];
  const double b1 = theta[1];
  const double b2 = theta[2];
  const double a1 = theta[3];
  const double a2 = theta[4];
  const double a3 = theta[5];

  const double q0 = a3 * (a3 - a1) + a2 - 1;
  const double q1 = b2 * (2.0 * a3 - a1) + b1 - a3 * b0;
  const double q2 = b2 * (b2 - b0);

  double D = q1 * q1 - (4.0 * q0) * q2;
  if (D < 0) D = 0;  // a NaN stays NaN
  const double s = std::sqrt(D);
  const double K1 = (-q1 + s) / (2.0 * q2);
  const double K2 = (-q1 - s) / (2.0 * q2);

  // The +sqrt root is tried first, whichever of the two is larger.
  double Kc = 0.0;
  double Tc = 0.0;
  bool found = true;
  if (accepted(K1, a3, b2)) {
    Kc = K1;
  } else if (accepted(K2, a3, b2)) {
    Kc = K2;
  } else {
    found = false;
  }

  if (found) {
    double cw = ((a3 - a1) + Kc * (b2 - b0)) / 2.0;
    if (cw < -1.0) cw = -1.0;
    if (cw > 1.0) cw = 1.0;
    const double omega = std::acos(cw) / T;
    Tc = 6.28318 / omega;
  } else {
    // No pole pair qualifies: the gain that puts a pole at z = -1.
    Kc = ((1 - a1) + a2 - a3) / ((b0 - b1) + b2);
    Tc = T;
  }

  out[0] = kCriticalGainScale * Kc;
  out[1] = Tc;
}
