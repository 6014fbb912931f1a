// The steps of one run of a model that bqsim run and the Python package
// share: the stop time and hit count, and where signals stop being finite.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "bqsim/summary_json.hpp"

namespace bqsim {

// Sets the model's stop time when one is given; throws Error unless it is
// finite and at least 0.
void applyStopTime(Model& model, std::optional<double> stop);

// Hits at 0, T, 2T, ... up to and including the stop time; throws Error for
// a run longer than 1e12 hits.
std::int64_t hitCount(double stop, double base);

// Where each column of the log is first non-finite.
class NonFiniteWatch final : public LogSink {
 public:
  struct First {
    double value;
    double time;
  };
  explicit NonFiniteWatch(std::size_t columns) : first_(columns) {}
  void row(std::span<const double> values) override;
  const std::optional<First>& first(std::size_t column) const { return first_[column]; }

 private:
  std::vector<std::optional<First>> first_;
};

// Warns on standard error of each signal that became non-finite, where it
// began, and returns them for the summary.
std::vector<NonFiniteSignal> warnNonFinite(const NonFiniteWatch& watch, const LogRow& log);

}  // namespace bqsim
