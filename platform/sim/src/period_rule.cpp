#include "bqsim/period_rule.hpp"

#include <fmt/format.h>

#include <cmath>

#include "bqsim/error.hpp"

namespace bqsim {

namespace {

// Relative to the whole count, absolute below one.
constexpr double kTolerance = 1e-9;

}  // namespace

Multiple multipleOf(double value, double unit) {
  const double ratio = value / unit;
  const double nearest = std::round(ratio);
  const bool whole = std::isfinite(ratio) &&
                     std::fabs(ratio - nearest) <= kTolerance * std::fmax(1.0, std::fabs(nearest));
  return {ratio, nearest, whole};
}

std::int64_t basePeriodsOf(double period, double basePeriod, std::string_view head,
                           std::string_view tooLong) {
  const Multiple m = multipleOf(period, basePeriod);
  // Checked before the count becomes an integer: past the limit it may not fit.
  if (std::isfinite(m.ratio) && m.nearest > kMaxHitsPerSample) {
    throw Error(fmt::format("{}, {:.6g} base periods of {}{}", head, m.ratio, basePeriod, tooLong));
  }
  if (!m.whole || m.nearest < 1.0) {
    throw Error(fmt::format("{}, not a whole multiple of the base period {}: make it n times {}",
                            head, basePeriod, basePeriod));
  }
  return static_cast<std::int64_t>(m.nearest);
}

}  // namespace bqsim
