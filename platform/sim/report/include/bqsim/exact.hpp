// What a discretised process is exactly: its coefficients in the estimator's
// order and its critical point under proportional feedback, to hold an
// estimate against.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace bqsim {

// A discrete process z^-deadTime · num(z) / den(z), num and den in
// descending powers of z, den monic, num as long as den.
struct DiscreteProcess {
  std::vector<double> num;
  std::vector<double> den;
  int deadTime = 0;  // samples
};

// The process as the estimator fed its input one sample late reads it:
// y(k) = b0·u(k-1) + b1·u(k-2) + ... - a1·y(k-1) - a2·y(k-2) - ...
// b holds order() coefficients, the dead time as leading zeros; a holds
// den's. Empty b when the process passes its input through at once (no
// delay and num[0] != 0): no such model fits it.
struct EstimatorReading {
  std::vector<double> b;
  std::vector<double> a;
};
EstimatorReading estimatorReading(const DiscreteProcess& process);

// The reading as b0, b1, b2, a1, a2, a3 when it is of order 3 at most (a
// lower order multiplied through by z).
std::optional<std::array<double, 6>> thirdOrderModel(const EstimatorReading& reading);

// The phase crossover of the process's frequency response on the unit
// circle: the smallest w in (0, pi] where the phase of G(e^jw) is -180
// degrees, to double precision. gain = 1 / |G| there; period = 2·pi·T / w,
// or T when the crossover is at w = pi (a pole at z = -1, as the
// critical-point block reads that case).
struct Crossover {
  double gain = 0.0;
  double frequency = 0.0;  // w, radians per sample
  double period = 0.0;
};
// None when the phase never reaches -180 degrees up to w = pi.
std::optional<Crossover> phaseCrossover(const DiscreteProcess& process, double T);

}  // namespace bqsim
