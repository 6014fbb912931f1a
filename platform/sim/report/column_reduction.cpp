// The pixel-column reduction: what a column keeps once its run of samples ends.
#include "bqsim/column_reduction.hpp"

#include <iterator>

namespace bqsim {

// With span equal to the column count and no offset, 800 columns over times 0 to 10 make 80
// columns per unit of time.
ColumnReduction::ColumnReduction(double tMin, double tMax, int columns)
    : ColumnReduction(tMin, tMax, columns, columns, 0.0) {}

ColumnReduction::ColumnReduction(double tMin, double tMax, int columns, double span, double offset)
    : tMin_(tMin), perColumn_(span / (tMax - tMin)), offset_(offset), columns_(columns) {}

// The four kept samples may coincide. Sorting by index puts repeats side by side and restores
// sample order: first 10, low 12, high 10, last 14 is written as 10, 12, 14.
void ColumnReduction::endColumn() {
  if (!inColumn_) return;
  Kept four[] = {first_, low_, high_, last_};
  std::sort(std::begin(four), std::end(four),
            [](const Kept& a, const Kept& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 0 || four[i].index != four[i - 1].index) out_[kept_++] = four[i];
  }
  inColumn_ = false;
}

void ColumnReduction::endGap() {
  // The gap's first sample was written when the gap opened, so a gap of one sample adds nothing
  // here.
  if (inGap_ && gapLast_.index != gapFirst_.index) out_[kept_++] = gapLast_;
  inGap_ = false;
}

std::span<const ColumnReduction::Kept> ColumnReduction::next(std::size_t index, double time,
                                                             long column, double value) {
  // Each call reuses out_, so the caller must read the returned span before the next call.
  kept_ = 0;
  const Kept sample{index, time, value};
  if (!std::isfinite(time) || !std::isfinite(value)) {
    // The open column is written before the gap's first sample, which keeps the output in index
    // order.
    endColumn();
    if (!inGap_) {
      out_[kept_++] = sample;
      gapFirst_ = sample;
      inGap_ = true;
    }
    gapLast_ = sample;
    return {out_, kept_};
  }
  endGap();
  if (inColumn_ && column == column_) {
    last_ = sample;
    // Strict comparisons keep the earliest of equal extremes.
    if (value < low_.value) low_ = sample;
    if (value > high_.value) high_ = sample;
    return {out_, kept_};
  }
  endColumn();
  inColumn_ = true;
  column_ = column;
  first_ = last_ = low_ = high_ = sample;
  return {out_, kept_};
}

// Needed after the last sample: the column or gap still open is written only here.
std::span<const ColumnReduction::Kept> ColumnReduction::finish() {
  kept_ = 0;
  endColumn();
  endGap();
  return {out_, kept_};
}

std::vector<std::size_t> columnSamples(std::span<const double> time, std::span<const double> values,
                                       double scale, double tMin, double tMax, int columns) {
  std::vector<std::size_t> kept;
  ColumnReduction reduction(tMin, tMax, columns);
  // Samples beyond the shorter of the two spans are ignored.
  const std::size_t n = std::min(time.size(), values.size());
  for (std::size_t k = 0; k < n; ++k) {
    for (const auto& sample : reduction.add(k, time[k], scale * values[k])) {
      kept.push_back(sample.index);
    }
  }
  for (const auto& sample : reduction.finish()) kept.push_back(sample.index);
  return kept;
}

}  // namespace bqsim
