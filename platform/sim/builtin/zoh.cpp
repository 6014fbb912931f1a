#include "zoh.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <unsupported/Eigen/MatrixFunctions>

#include "bqsim/error.hpp"

namespace bqsim::builtin {

namespace {

// num without its leading zeros; a zero numerator stays one coefficient long.
std::span<const double> significant(std::span<const double> num) {
  while (num.size() > 1 && num.front() == 0.0) num = num.subspan(1);
  return num;
}

// The monic characteristic polynomial of m, descending powers, from its
// eigenvalues. The solver is backward stable, so the coefficients are those
// of a nearby matrix even where the roots themselves are ill-conditioned
// (repeated poles such as a double integrator's).
std::vector<double> characteristicPolynomial(const Eigen::MatrixXd& m) {
  const Eigen::VectorXcd roots = Eigen::EigenSolver<Eigen::MatrixXd>(m, false).eigenvalues();
  std::vector<std::complex<double>> poly{1.0};
  for (const std::complex<double>& root : roots) {
    poly.push_back(0.0);
    for (std::size_t i = poly.size() - 1; i > 0; --i) poly[i] -= root * poly[i - 1];
  }
  // Complex roots come in conjugate pairs: the imaginary parts are rounding.
  std::vector<double> real(poly.size());
  std::ranges::transform(poly, real.begin(), [](std::complex<double> p) { return p.real(); });
  return real;
}

}  // namespace

std::optional<TfProblem> checkContinuousTf(std::span<const double> num,
                                           std::span<const double> den) {
  // Beyond this order the companion realisation loses too many digits.
  constexpr std::size_t kMaxOrder = 20;
  const auto finite = [](std::span<const double> p) {
    return !p.empty() && std::ranges::all_of(p, [](double v) { return std::isfinite(v); });
  };
  if (!finite(num)) return TfProblem{"num", "must hold one or more finite numbers"};
  if (!finite(den)) return TfProblem{"den", "must hold one or more finite numbers"};
  if (den.front() == 0.0) {
    return TfProblem{"den",
                     "must not start with 0: its first coefficient is that of the highest "
                     "power of s"};
  }
  if (den.size() > kMaxOrder + 1) {
    return TfProblem{
        "den", fmt::format("is of order {}; at most {} is supported", den.size() - 1, kMaxOrder)};
  }
  const std::size_t zeros = significant(num).size() - 1;
  if (zeros > den.size() - 1) {
    return TfProblem{"num", fmt::format("is of degree {}, above the denominator's {}: the process "
                                        "must be proper (coefficients go from the highest power "
                                        "of s down)",
                                        zeros, den.size() - 1)};
  }
  return std::nullopt;
}

DiscreteStateSpace discretiseStateSpace(std::span<const double> num, std::span<const double> den,
                                        double period) {
  num = significant(num);
  const int n = static_cast<int>(den.size()) - 1;
  const double lead = den.front();
  // Numerator padded to n + 1 coefficients, both divided by den's leading one.
  std::vector<double> b(static_cast<std::size_t>(n) + 1, 0.0);
  std::ranges::transform(num, b.end() - static_cast<std::ptrdiff_t>(num.size()),
                         [lead](double v) { return v / lead; });
  const auto a = [&](int i) { return den[static_cast<std::size_t>(i)] / lead; };

  DiscreteStateSpace system;
  system.order = n;
  system.d = b[0];
  if (n == 0) return system;

  // Controllable canonical form: x1' = x2, ..., xn' = -an x1 - ... - a1 xn + u.
  // The exponential of [[A, B], [0, 0]]·T holds Phi = e^(AT) top left and
  // Gamma = ∫0^T e^(As) ds B top right.
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n + 1, n + 1);
  for (int i = 0; i + 1 < n; ++i) m(i, i + 1) = period;
  for (int j = 0; j < n; ++j) m(n - 1, j) = -a(n - j) * period;
  m(n - 1, n) = period;
  const Eigen::MatrixXd e = m.exp();

  system.phi.resize(static_cast<std::size_t>(n * n));
  system.gamma.resize(static_cast<std::size_t>(n));
  system.c.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) system.phi[static_cast<std::size_t>(i * n + j)] = e(i, j);
    system.gamma[static_cast<std::size_t>(i)] = e(i, n);
    // y = (b_n - b0 a_n) x1 + ... + (b_1 - b0 a_1) xn + b0 u.
    system.c[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(n - i)] - b[0] * a(n - i);
  }
  return system;
}

DiscreteTransferFunction transferFunction(const DiscreteStateSpace& system) {
  const int n = system.order;
  DiscreteTransferFunction tf;
  if (n == 0) {
    tf.num = {system.d};
    tf.den = {1.0};
    return tf;
  }
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
      phi(system.phi.data(), n, n);
  const Eigen::Map<const Eigen::VectorXd> gamma(system.gamma.data(), n);
  const Eigen::Map<const Eigen::RowVectorXd> c(system.c.data(), n);
  tf.den = characteristicPolynomial(phi);

  // num(z) = den(z) H(z) with H(z) = sum h_k z^-k, the impulse response
  // h_0 = d, h_k = c phi^(k-1) gamma; the terms past z^0 cancel exactly.
  // This keeps small numerator coefficients (fast sampling) to full
  // relative accuracy, where det(zI - phi + gamma c) - det(zI - phi)
  // would lose them in cancellation.
  std::vector<double> h(static_cast<std::size_t>(n) + 1);
  h[0] = system.d;
  Eigen::VectorXd power = gamma;  // phi^(k-1) gamma
  for (int k = 1; k <= n; ++k) {
    h[static_cast<std::size_t>(k)] = (c * power).value();
    power = phi * power;
  }
  tf.num.assign(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::size_t j = 0; j <= static_cast<std::size_t>(n); ++j) {
    for (std::size_t i = 0; i <= j; ++i) tf.num[j] += tf.den[i] * h[j - i];
  }
  return tf;
}

}  // namespace bqsim::builtin

namespace bqsim {

DiscreteTransferFunction discretiseZoh(std::span<const double> num, std::span<const double> den,
                                       double period) {
  if (const auto problem = builtin::checkContinuousTf(num, den)) {
    throw Error(fmt::format("{} {}", problem->key, problem->reason));
  }
  if (!std::isfinite(period) || period <= 0.0) {
    throw Error(fmt::format("sample period {} must be finite and positive", period));
  }
  return builtin::transferFunction(builtin::discretiseStateSpace(num, den, period));
}

}  // namespace bqsim
