// The stop time, hit count and non-finite watch of a run.
#include "bqsim/run_steps.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

void applyStopTime(Model& model, std::optional<double> stop) {
  if (!stop) return;
  if (!std::isfinite(*stop) || *stop < 0.0) {
    throw Error(fmt::format("--stop {}: give a finite time of at least 0", *stop));
  }
  model.stopTime = *stop;
}

std::int64_t hitCount(double stop, double base) {
  const double last = std::floor(stop / base + 1e-9);
  if (!(last < 1e12)) {
    throw Error(fmt::format(
        "stop time {} is {:.6g} base periods of {}, more than the 1e+12 a run may take: shorten "
        "the run (--stop, or 'stop' in the model)",
        stop, stop / base, base));
  }
  return static_cast<std::int64_t>(last) + 1;
}

void NonFiniteWatch::row(std::span<const double> values) {
  // Most rows are all finite: told by their exponents alone, without a
  // branch per value. The time column is no signal.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000;
  bool any = false;
  for (std::size_t c = 1; c < values.size(); ++c) {
    any |= (std::bit_cast<std::uint64_t>(values[c]) & kExponent) == kExponent;
  }
  if (!any) return;
  for (std::size_t c = 1; c < values.size(); ++c) {
    if (!std::isfinite(values[c]) && !first_[c]) first_[c] = First{values[c], values[0]};
  }
}

std::vector<NonFiniteSignal> warnNonFinite(const NonFiniteWatch& watch, const LogRow& log) {
  // Non-finite values flow on silently by design: say where they began.
  std::vector<NonFiniteSignal> nonFinite;
  for (std::size_t c = 1; c < log.columns(); ++c) {
    if (const auto& first = watch.first(c)) {
      fmt::print(stderr, "bqsim: warning: {} is first non-finite ({}) at t = {}\n", log.header()[c],
                 formatNumber(first->value), formatNumber(first->time));
      nonFinite.push_back({log.header()[c], first->value, first->time});
    }
  }
  return nonFinite;
}

}  // namespace bqsim
