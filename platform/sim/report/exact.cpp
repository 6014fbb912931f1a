#include "bqsim/exact.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include "sign_change.hpp"

namespace bqsim {

namespace {

using Complex = std::complex<double>;

Complex response(const DiscreteProcess& process, double w) {
  const Complex z = std::polar(1.0, w);
  const Complex delay = std::polar(1.0, -w * static_cast<double>(process.deadTime));
  return horner(process.num, z) / horner(process.den, z) * delay;
}

// At w = pi, z = -1 exactly: the response is real.
double responseAtNyquist(const DiscreteProcess& process) {
  const double g = horner(process.num, -1.0) / horner(process.den, -1.0);
  return process.deadTime % 2 == 0 ? g : -g;
}

// The w in [lo, hi] where Im G changes sign, to adjacent doubles.
double refine(const DiscreteProcess& process, double lo, double hi) {
  return bisectSignChange([&](double w) { return response(process, w).imag(); }, lo, hi);
}

}  // namespace

EstimatorReading estimatorReading(const DiscreteProcess& process) {
  const std::size_t n = process.den.size() - 1;
  const auto d = static_cast<std::size_t>(process.deadTime);
  EstimatorReading reading;
  reading.a.assign(process.den.begin() + 1, process.den.end());
  if (d == 0 && process.num.front() != 0.0) return reading;
  // b_j multiplies u(k-1-j): the coefficient of z^-(j+1) in z^-d num.
  reading.b.assign(n + d, 0.0);
  for (std::size_t j = 0; j < n + d; ++j) {
    if (j + 1 >= d) reading.b[j] = process.num[j + 1 - d];
  }
  return reading;
}

std::optional<std::array<double, 6>> thirdOrderModel(const EstimatorReading& reading) {
  if (reading.b.empty() || reading.b.size() > 3) return std::nullopt;
  std::array<double, 6> theta{};
  for (std::size_t i = 0; i < reading.b.size(); ++i) theta[i] = reading.b[i];
  for (std::size_t i = 0; i < reading.a.size(); ++i) theta[3 + i] = reading.a[i];
  return theta;
}

std::optional<Crossover> phaseCrossover(const DiscreteProcess& process, double T) {
  constexpr double pi = std::numbers::pi;
  // Steps small enough that G turns by less than kMaxTurn between two
  // samples, so that no crossing of the negative real axis slips between
  // them; the dead time alone turns it by deadTime radians per radian.
  constexpr double kMaxTurn = 0.2;
  constexpr double kMaxStep = pi / 64.0;
  double step = std::min(kMaxStep, kMaxTurn / (1.0 + process.deadTime));
  double w = step * 1e-6;
  Complex g = response(process, w);
  while (w < pi) {
    const double next = std::min(w + step, pi);
    if (next == pi) {
      // The last stretch ends on the real axis at z = -1.
      const double last = responseAtNyquist(process);
      const Complex before = response(process, w);
      const double mid = w + (pi - w) / 2.0;
      const Complex inside = response(process, mid);
      if (std::abs(std::arg(inside / before)) > kMaxTurn && step > 1e-12) {
        step /= 2.0;
        continue;
      }
      if (!(last < 0.0)) return std::nullopt;
      // A sign change of Im G inside the last stretch is a crossing before pi.
      if (std::signbit(before.imag()) != std::signbit(inside.imag()) && inside.real() < 0.0) {
        const double wc = refine(process, w, mid);
        return Crossover{1.0 / std::abs(response(process, wc)), wc, 2.0 * pi * T / wc};
      }
      return Crossover{-1.0 / last, pi, T};
    }
    const Complex h = response(process, next);
    const double turn = std::abs(std::arg(h / g));
    if (turn > kMaxTurn && step > 1e-12) {
      step /= 2.0;
      continue;
    }
    if (std::signbit(g.imag()) != std::signbit(h.imag()) && (g.real() < 0.0 || h.real() < 0.0)) {
      const double wc = refine(process, w, next);
      const Complex at = response(process, wc);
      if (at.real() < 0.0) return Crossover{1.0 / std::abs(at), wc, 2.0 * pi * T / wc};
    }
    w = next;
    g = h;
    if (turn < kMaxTurn / 4.0) step = std::min(step * 2.0, kMaxStep);
  }
  return std::nullopt;
}

}  // namespace bqsim
