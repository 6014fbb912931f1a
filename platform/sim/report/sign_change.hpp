// What the exact references share: a polynomial evaluated by Horner's scheme
// and a sign change of the response bisected to adjacent doubles.
#pragma once

#include <cmath>
#include <vector>

namespace bqsim {

// Descending powers.
template <typename T>
T horner(const std::vector<double>& descending, T z) {
  T sum = 0.0;
  for (double c : descending) sum = sum * z + c;
  return sum;
}

// The x in [lo, hi] where f changes sign: an exact zero met on the way, or
// the end of the last bracket where f is nearer to zero.
template <typename F>
double bisectSignChange(const F& f, double lo, double hi) {
  const bool loSign = std::signbit(f(lo));
  for (;;) {
    const double mid = lo + (hi - lo) / 2.0;
    if (mid <= lo || mid >= hi) break;
    const double v = f(mid);
    if (v == 0.0) return mid;
    (std::signbit(v) == loSign ? lo : hi) = mid;
  }
  return std::abs(f(lo)) <= std::abs(f(hi)) ? lo : hi;
}

}  // namespace bqsim
