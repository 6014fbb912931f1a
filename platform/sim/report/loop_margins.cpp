// The tuned PI loop on the exact process: closed-loop poles from Eigen's
// eigenvalues of the companion matrix, crossovers by a sign search over
// (0, pi) refined by bisection to adjacent doubles.
#include "bqsim/loop_margins.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace bqsim {

namespace {

using Poly = std::vector<double>;  // descending powers of z
using Complex = std::complex<double>;

Poly times(const Poly& a, const Poly& b) {
  Poly c(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  }
  return c;
}

Poly plus(const Poly& a, const Poly& b) {
  Poly c(std::max(a.size(), b.size()), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) c[c.size() - a.size() + i] += a[i];
  for (std::size_t i = 0; i < b.size(); ++i) c[c.size() - b.size() + i] += b[i];
  return c;
}

Complex at(const Poly& p, Complex z) {
  Complex v = 0.0;
  for (double c : p) v = v * z + c;
  return v;
}

double largestRootRadius(Poly p) {
  while (p.size() > 1 && p.front() == 0.0) p.erase(p.begin());
  const auto n = static_cast<Eigen::Index>(p.size() - 1);
  if (n == 0) return 0.0;
  Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    companion(0, j) = -p[static_cast<std::size_t>(j) + 1] / p.front();
  }
  for (Eigen::Index i = 1; i < n; ++i) companion(i, i - 1) = 1.0;
  const Eigen::EigenSolver<Eigen::MatrixXd> solver(companion, false);
  return solver.eigenvalues().cwiseAbs().maxCoeff();
}

// Every w in (0, pi) where f changes sign, each to adjacent doubles. The
// grid is fine against the degree: f is a trigonometric polynomial of
// degree `degree`, with at most that many roots in (0, pi).
std::vector<double> roots(const std::function<double(double)>& f, std::size_t degree) {
  const std::size_t cells = std::max<std::size_t>(8192, 512 * degree);
  std::vector<double> found;
  double lo = std::numbers::pi / static_cast<double>(cells);
  double flo = f(lo);
  for (std::size_t i = 2; i < cells; ++i) {
    const double hi = std::numbers::pi * static_cast<double>(i) / static_cast<double>(cells);
    const double fhi = f(hi);
    if (flo == 0.0) {
      found.push_back(lo);
    } else if ((flo < 0.0) != (fhi < 0.0) && fhi != 0.0) {
      double a = lo, b = hi, fa = flo;
      for (;;) {
        const double mid = 0.5 * (a + b);
        if (mid <= a || mid >= b) break;
        const double fm = f(mid);
        if (fm == 0.0) {
          a = b = mid;
          break;
        }
        if ((fm < 0.0) == (fa < 0.0)) {
          a = mid;
          fa = fm;
        } else {
          b = mid;
        }
      }
      found.push_back(std::abs(f(a)) <= std::abs(f(b)) ? a : b);
    }
    lo = hi;
    flo = fhi;
  }
  return found;
}

}  // namespace

std::optional<LoopMargins> loopMargins(const DiscreteProcess& process, double T, double Kp,
                                       double Ti) {
  if (!std::isfinite(Kp) || !std::isfinite(Ti) || !(Ti > 0.0) || !(T > 0.0)) return std::nullopt;
  // L = N / D: N = (Kp·z + T/Ti - Kp)·num, D = (z - 1)·z^d·den.
  const Poly N = times({Kp, T / Ti - Kp}, process.num);
  Poly delayed = process.den;
  delayed.resize(delayed.size() + static_cast<std::size_t>(std::max(process.deadTime, 0)), 0.0);
  const Poly D = times({1.0, -1.0}, delayed);

  LoopMargins m;
  m.poleRadius = largestRootRadius(plus(D, N));
  m.stable = m.poleRadius < 1.0;

  const auto L = [&](double w) {
    const Complex z = std::polar(1.0, w);
    return at(N, z) / at(D, z);
  };
  const std::size_t degree = N.size() + D.size();
  // The phase crosses -180 degrees where N·conj(D) is real; z = -1 always
  // makes it real.
  std::vector<double> phase = roots(
      [&](double w) {
        const Complex z = std::polar(1.0, w);
        return (at(N, z) * std::conj(at(D, z))).imag();
      },
      degree);
  phase.push_back(std::numbers::pi);
  // The smallest factor of at least 1 that reaches -1; else the largest
  // below 1.
  double within = std::numeric_limits<double>::infinity(), beyond = -1.0;
  double withinW = std::numeric_limits<double>::quiet_NaN(), beyondW = withinW;
  for (double w : phase) {
    const Complex l = L(w);
    if (!(l.real() < 0.0)) continue;
    const double factor = 1.0 / std::abs(l);
    if (l.real() >= -1.0) {
      if (factor < within) {
        within = factor;
        withinW = w;
      }
    } else if (factor > beyond) {
      beyond = factor;
      beyondW = w;
    }
  }
  const bool reaches = std::isfinite(within) || beyond < 0.0;
  m.gainMargin = reaches ? within : beyond;
  m.gainFrequency = (reaches ? withinW : beyondW) / T;

  // |L| = 1 where |N|^2 = |D|^2.
  m.phaseMargin = 180.0;
  m.phaseFrequency = std::numeric_limits<double>::quiet_NaN();
  for (double w : roots(
           [&](double w) {
             const Complex z = std::polar(1.0, w);
             return std::norm(at(N, z)) - std::norm(at(D, z));
           },
           degree)) {
    const double pm = 180.0 + std::arg(L(w)) * 180.0 / std::numbers::pi;
    if (pm < m.phaseMargin || std::isnan(m.phaseFrequency)) {
      m.phaseMargin = pm;
      m.phaseFrequency = w / T;
    }
  }
  return m;
}

DiscreteProcess processOfModel(const std::array<double, 6>& theta) {
  return {{0.0, theta[0], theta[1], theta[2]}, {1.0, theta[3], theta[4], theta[5]}, 0};
}

}  // namespace bqsim
