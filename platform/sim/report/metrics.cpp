#include "bqsim/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bqsim/error.hpp"

namespace bqsim {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A run of NaN setpoints is one segment, not a step at every sample.
bool sameSetpoint(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void measure(std::span<const double> t, std::span<const double> y, double period, StepMetrics& m) {
  const std::span<const double> seg = y.subspan(m.first, m.last - m.first + 1);
  const double step = m.to - m.from;
  const bool finite =
      std::isfinite(m.from) && std::isfinite(m.to) &&
      std::all_of(seg.begin(), seg.end(), [](double v) { return std::isfinite(v); });
  if (!finite) {
    m.overshoot = m.riseTime = m.settlingTime = m.iae = m.ise = m.itae = kNaN;
    return;
  }
  // With the direction folded in, "at or beyond a level" is one comparison
  // for steps either way.
  const double dir = step > 0 ? 1.0 : -1.0;
  const double level10 = m.from + 0.1 * step;
  const double level90 = m.from + 0.9 * step;
  const double band = 0.02 * std::abs(step);

  double peak = 0.0;
  std::optional<std::size_t> at10;
  std::optional<std::size_t> at90;
  std::size_t settled = 0;  // offset of the first sample of the final run inside the band
  double sumAbs = 0.0;
  double sumSq = 0.0;
  double sumTimeAbs = 0.0;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const double v = seg[i];
    peak = std::max(peak, dir * (v - m.to));
    if (!at10 && dir * (v - level10) >= 0) at10 = i;
    if (!at90 && dir * (v - level90) >= 0) at90 = i;
    if (std::abs(v - m.to) > band) settled = i + 1;
    const double e = m.to - v;
    sumAbs += std::abs(e);
    sumSq += e * e;
    sumTimeAbs += (t[m.first + i] - m.time) * std::abs(e);
  }
  m.overshoot = 100.0 * peak / std::abs(step);
  m.riseTime = at90 ? t[m.first + *at90] - t[m.first + *at10] : kNaN;
  m.settlingTime = settled < seg.size() ? t[m.first + settled] - m.time : kNaN;
  m.iae = period * sumAbs;
  m.ise = period * sumSq;
  m.itae = period * sumTimeAbs;
}

}  // namespace

std::vector<StepMetrics> measureSteps(std::span<const double> t, std::span<const double> r,
                                      std::span<const double> y) {
  if (r.size() != t.size() || y.size() != t.size()) {
    throw Error(
        fmt::format("step metrics: {} times, {} setpoint and {} output samples; they "
                    "must be of one length",
                    t.size(), r.size(), y.size()));
  }
  std::vector<StepMetrics> steps;
  if (t.size() < 2) return steps;
  const double period = t[1] - t[0];

  std::vector<std::size_t> starts;
  if (!sameSetpoint(r[0], 0.0)) starts.push_back(0);
  for (std::size_t k = 1; k < r.size(); ++k) {
    if (!sameSetpoint(r[k], r[k - 1])) starts.push_back(k);
  }
  for (std::size_t j = 0; j < starts.size(); ++j) {
    StepMetrics m;
    m.first = starts[j];
    m.last = j + 1 < starts.size() ? starts[j + 1] - 1 : r.size() - 1;
    m.time = t[m.first];
    m.from = m.first == 0 ? 0.0 : r[m.first - 1];
    m.to = r[m.first];
    measure(t, y, period, m);
    steps.push_back(m);
  }
  return steps;
}

std::optional<std::size_t> firstNonFinite(std::span<const double> values) {
  const auto it =
      std::find_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); });
  if (it == values.end()) return std::nullopt;
  return static_cast<std::size_t>(it - values.begin());
}

}  // namespace bqsim
