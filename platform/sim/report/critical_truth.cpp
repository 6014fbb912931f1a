// The exact critical point of a discrete process: every gain at which a
// closed-loop pole can cross the unit circle, then the closed-loop poles
// either side of each to tell which one ends the first stable band.
#include "bqsim/critical_truth.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "critical_point.hpp"
#include "sign_change.hpp"

namespace bqsim {

namespace {

using Complex = std::complex<double>;
using Poly = std::vector<double>;  // ascending powers
constexpr double pi = std::numbers::pi;

// Relative step either side of a boundary at which the poles are read.
constexpr double kConfirmStep = 1e-6;
// Beyond this degree of the unit-circle polynomial the frequency scan
// alone finds the candidates: the eigenvalues would cost too much.
constexpr std::size_t kMaxRootDegree = 400;

Poly ascending(const std::vector<double>& descending) {
  return Poly(descending.rbegin(), descending.rend());
}

// z^d·den(z) and num(z) padded to its length.
struct Loop {
  Poly a, p;
};

Loop loopOf(const DiscreteProcess& process) {
  Loop loop;
  loop.a.assign(static_cast<std::size_t>(process.deadTime), 0.0);
  const Poly den = ascending(process.den);
  loop.a.insert(loop.a.end(), den.begin(), den.end());
  loop.p = ascending(process.num);
  loop.p.resize(loop.a.size(), 0.0);
  return loop;
}

// The roots of c, with roots at zero and at infinity (vanishing end
// coefficients) left out.
Eigen::VectorXcd roots(const Poly& c) {
  double scale = 0.0;
  for (double v : c) scale = std::max(scale, std::abs(v));
  const double tiny = 1e-13 * scale;
  std::size_t hi = c.size();
  while (hi > 0 && std::abs(c[hi - 1]) <= tiny) --hi;
  std::size_t lo = 0;
  while (lo < hi && std::abs(c[lo]) <= tiny) ++lo;
  if (hi - lo < 2) return {};
  const auto n = static_cast<Eigen::Index>(hi - lo - 1);
  Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    companion(i, n - 1) = -c[lo + static_cast<std::size_t>(i)] / c[hi - 1];
    if (i + 1 < n) companion(i + 1, i) = 1.0;
  }
  return Eigen::EigenSolver<Eigen::MatrixXd>(companion, false).eigenvalues();
}

// num · conj(z^d den) on the unit circle: G times |den|^2, the same phase.
Complex weighted(const DiscreteProcess& process, double w) {
  const Complex z = std::polar(1.0, w);
  return horner(process.num, z) * std::conj(horner(process.den, z)) *
         std::polar(1.0, -w * static_cast<double>(process.deadTime));
}

// G at w = 0 and w = pi, where it is real.
double realResponse(const DiscreteProcess& process, double z) {
  const double g = horner(process.num, Complex(z)).real() / horner(process.den, Complex(z)).real();
  return z < 0 && process.deadTime % 2 != 0 ? -g : g;
}

// The w in [lo, hi] where Im G changes sign, to adjacent doubles.
double refine(const DiscreteProcess& process, double lo, double hi) {
  return bisectSignChange([&](double w) { return weighted(process, w).imag(); }, lo, hi);
}

bool changesSign(const DiscreteProcess& process, double lo, double hi) {
  return std::signbit(weighted(process, lo).imag()) != std::signbit(weighted(process, hi).imag());
}

// Near an approximate zero of Im G, the bracket of its sign change, refined;
// the approximation itself when none is found (a tangency).
double polish(const DiscreteProcess& process, double w) {
  for (double h = 1e-9 * std::max(1.0, w); h < 1e-2; h *= 4.0) {
    const double lo = std::max(0.0, w - h), hi = std::min(pi, w + h);
    if (changesSign(process, lo, hi)) return refine(process, lo, hi);
  }
  return w;
}

// Every w in (0, pi) where Im G is zero: the unit-circle roots of
// z^m·Im-part polynomial, and a scan of the circle for sign changes.
std::vector<double> interiorZeros(const DiscreteProcess& process, const Loop& loop) {
  std::vector<double> found;
  const std::size_t m = loop.a.size() - 1;
  // Q = num · reversed(z^d den); Im(z^-m Q) = 0 on |z| = 1 is
  // sum q_k (z^k - z^(2m-k)) = 0.
  if (2 * m <= kMaxRootDegree) {
    Poly q(2 * m + 1, 0.0);
    for (std::size_t i = 0; i <= m; ++i) {
      for (std::size_t j = 0; j <= m; ++j) q[i + j] += loop.p[i] * loop.a[m - j];
    }
    Poly r(2 * m + 1);
    for (std::size_t k = 0; k <= 2 * m; ++k) r[k] = q[k] - q[2 * m - k];
    const Eigen::VectorXcd z = roots(r);
    for (Eigen::Index i = 0; i < z.size(); ++i) {
      const double w = std::abs(std::arg(z[i]));
      if (std::abs(std::abs(z[i]) - 1.0) < 1e-3 && w > 0.0 && w < pi) {
        found.push_back(polish(process, w));
      }
    }
  }
  const std::size_t samples = 32 * (m + 1) + 64;
  double prev = 0.0;
  for (std::size_t i = 1; i <= samples; ++i) {
    const double w = pi * static_cast<double>(i) / static_cast<double>(samples);
    if (i > 1 && i < samples && changesSign(process, prev, w)) {
      found.push_back(refine(process, prev, w));
    }
    prev = w;
  }
  return found;
}

struct Candidate {
  double gain;
  double frequency;  // NaN: a pole through infinity
};

std::vector<Candidate> candidates(const DiscreteProcess& process, const Loop& loop) {
  std::vector<Candidate> all;
  // A gain whose K·num is lost in the rounding of z^d·den is no boundary the
  // poles can show: a pole on the circle (an integrator) rounded off it.
  double a = 0.0, p = 0.0;
  for (double c : loop.a) a = std::max(a, std::abs(c));
  for (double c : loop.p) p = std::max(p, std::abs(c));
  const double least = 1e-12 * a / p;
  const auto add = [&](double K, double w) {
    if (std::isfinite(K) && K > least) all.push_back({K, w});
  };
  add(-1.0 / realResponse(process, 1.0), 0.0);
  add(-1.0 / realResponse(process, -1.0), pi);
  for (const double w : interiorZeros(process, loop)) {
    const Complex g = horner(process.num, std::polar(1.0, w)) /
                      horner(process.den, std::polar(1.0, w)) *
                      std::polar(1.0, -w * static_cast<double>(process.deadTime));
    if (g.real() < 0.0) add(1.0 / std::abs(g), w);
  }
  // The leading coefficient 1 + K·num's vanishes: a pole passes infinity.
  if (loop.p.back() != 0.0) add(-1.0 / loop.p.back(), std::nan(""));
  std::sort(all.begin(), all.end(),
            [](const Candidate& x, const Candidate& y) { return x.gain < y.gain; });
  std::vector<Candidate> distinct;
  for (const Candidate& c : all) {
    if (distinct.empty() || c.gain > distinct.back().gain * (1.0 + 1e-12)) distinct.push_back(c);
  }
  return distinct;
}

bool stable(const DiscreteProcess& process, double K) {
  return closedLoopPoleRadius(process, K) < 1.0;
}

GainBoundary boundary(const Candidate& c, double T) {
  GainBoundary b{c.gain, c.frequency, 2.0 * pi * T / c.frequency};
  if (c.frequency == pi) b.period = T;
  return b;
}

}  // namespace

double closedLoopPoleRadius(const DiscreteProcess& process, double K) {
  const Loop loop = loopOf(process);
  Poly c(loop.a.size());
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = loop.a[i] + K * loop.p[i];
  if (c.back() == 0.0) return std::numeric_limits<double>::infinity();
  const Eigen::VectorXcd z = roots(c);
  double radius = 0.0;
  for (Eigen::Index i = 0; i < z.size(); ++i) radius = std::max(radius, std::abs(z[i]));
  return radius;
}

CriticalTruthResult criticalTruth(const DiscreteProcess& process, double T) {
  const Loop loop = loopOf(process);
  const std::vector<Candidate> edges = candidates(process, loop);
  // Stability over each stretch between two candidate gains, read at a gain
  // inside it: only at a candidate can it change.
  const auto inside = [&](std::size_t i) {  // stretch i ends at edges[i]
    if (i == 0) return edges.empty() ? 1.0 : edges[0].gain / 2.0;
    if (i == edges.size()) return 2.0 * edges.back().gain;
    return std::sqrt(edges[i - 1].gain * edges[i].gain);
  };
  std::size_t first = 0;
  while (first <= edges.size() && !stable(process, inside(first))) ++first;
  if (first > edges.size()) return {std::nullopt, "no gain makes the closed loop stable"};
  std::size_t last = first;
  while (last < edges.size() && stable(process, inside(last + 1))) ++last;
  if (last == edges.size()) {
    return {std::nullopt, first == 0
                              ? "no gain makes the closed loop unstable"
                              : fmt::format("the closed loop is stable for every gain above {:.6g}",
                                            edges[first - 1].gain)};
  }
  CriticalTruth truth;
  truth.high = boundary(edges[last], T);
  const double K = truth.high.gain;
  if (!(stable(process, K * (1.0 - kConfirmStep)) && !stable(process, K * (1.0 + kConfirmStep)))) {
    return {std::nullopt,
            fmt::format("the closed-loop poles do not confirm the boundary at gain {:.6g}", K)};
  }
  if (first > 0) {
    truth.low = boundary(edges[first - 1], T);
    const double L = truth.low->gain;
    if (!(!stable(process, L * (1.0 - kConfirmStep)) &&
          stable(process, L * (1.0 + kConfirmStep)))) {
      return {std::nullopt,
              fmt::format("the closed-loop poles do not confirm the boundary at gain {:.6g}", L)};
    }
  }
  return {truth, ""};
}

DiscreteProcess modelProcess(const std::array<double, 6>& theta) {
  return {{0.0, theta[0], theta[1], theta[2]}, {1.0, theta[3], theta[4], theta[5]}, 0};
}

std::string lawBlindSpot(const std::array<double, 6>& theta, double T, const GainBoundary& truth) {
  double pair[2];
  criticalPoint(theta.data(), T, pair);
  const double Kc = criticalGainOf(pair[0]);
  const double Tc = pair[1];
  const bool trueAtNyquist = truth.frequency == pi;
  // The law's own period at a cosine clamped to -1.
  const double clampedLow = 6.28318 / (std::acos(-1.0) / T);
  const double b0 = theta[0], b2 = theta[2];
  if (Tc == T && !trueAtNyquist) {
    if (b2 == 0.0) return "the block's law has no boundary point for this model: b2 = 0";
    if (b2 == b0) return "the block's law has no boundary point for this model: b2 = b0";
    return "the block's law finds no boundary pole pair and falls back to z = -1, where this "
           "process does not cross";
  }
  if ((std::isinf(Tc) && truth.frequency != 0.0) || (Tc == clampedLow && !trueAtNyquist)) {
    return fmt::format(
        "the block's law clamps the cosine of its crossover (period {:.6g}); the true crossover "
        "is at w = {:.6g}",
        Tc, truth.frequency);
  }
  if (!(std::abs(Kc - truth.gain) <= 1e-6 * std::abs(truth.gain))) {
    return fmt::format(
        "the block's law gives critical gain {:.6g} for this model: {:+.3f} % from the true "
        "point",
        Kc, 100.0 * (Kc - truth.gain) / std::abs(truth.gain));
  }
  return "";
}

}  // namespace bqsim
