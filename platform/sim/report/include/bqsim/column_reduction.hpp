// The pixel-column reduction: of a series drawn over a picture's pixel
// columns, only the samples that change what a column shows are kept.
#pragma once

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstddef>
#include <span>
#include <vector>

namespace bqsim {

// One series reduced, sample by sample, to what a picture `columns` wide
// over [tMin, tMax] can show of it: in each run of samples within one column
// its first, last, lowest and highest, and the first and last of each run of
// non-finite values or times, which leave a gap.
class ColumnReduction {
 public:
  struct Kept {
    std::size_t index;
    double time;
    double value;
  };
  ColumnReduction(double tMin, double tMax, int columns);
  // Columns whose edges lie at offset + k for k = 0 .. columns, [tMin, tMax]
  // spanning `span` of them from 0.
  ColumnReduction(double tMin, double tMax, int columns, double span, double offset);

  // The column of a finite time; times outside [tMin, tMax] fall into the
  // first or last one.
  long columnOf(double time) const {
    const double at = (time - tMin_) * perColumn_ + offset_;
    return at <= 0 ? 0 : at >= static_cast<double>(columns_) ? columns_ - 1 : static_cast<long>(at);
  }
  // Sample `index` (one more than the last) as drawn, in `column` (columnOf
  // its time, or -1 when that is not finite); returns the samples kept
  // because of it, in time order, each once. Inline: most samples only stay
  // in their column.
  std::span<const Kept> add(std::size_t index, double time, long column, double value) {
    if (stays(index, column, time, value)) return {};
    return next(index, time, column, value);
  }
  // add() of a finite sample in the open column, which keeps nothing yet;
  // false, having done nothing, for any other.
  bool stays(std::size_t index, long column, double time, double value) {
    if (column != column_ || !inColumn_ || !std::isfinite(value)) return false;
    last_ = {index, time, value};
    if (value < low_.value) low_ = last_;
    if (value > high_.value) high_ = last_;
    return true;
  }
  // stays() of scale × values[j] at times[j], in columns[j], for the n
  // samples from `index` on, as far as they stay; returns how many did.
  // The samples of the open column are scanned in four independent chains
  // for their extremes and for any value that is not finite; the first
  // sample at a new extreme is then looked up. A run with a value that is
  // not finite goes sample by sample, up to that value.
  std::size_t staying(std::size_t index, const long* columns, const double* times,
                      const double* values, double scale, std::size_t n) {
    if (!inColumn_) return 0;
    std::size_t m = 0;
    while (m < n && columns[m] == column_) ++m;
    return stayingIn(column_, index, times, values, scale, m);
  }
  // staying() of n samples that all lie in `column`: a caller that knows
  // where the column changes need not have each sample's column compared.
  std::size_t stayingIn(long column, std::size_t index, const double* times, const double* values,
                        double scale, std::size_t m) {
    if (!inColumn_ || column != column_ || m == 0) return 0;
    double lo0 = low_.value, lo1 = lo0, lo2 = lo0, lo3 = lo0;
    double hi0 = high_.value, hi1 = hi0, hi2 = hi0, hi3 = hi0;
    // v - v: 0 for a finite v, NaN for any other.
    double bad0 = 0.0, bad1 = 0.0, bad2 = 0.0, bad3 = 0.0;
    const auto scan = [](double v, double& lo, double& hi, double& bad) {
      bad += v - v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    };
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two samples an instruction; the chains as above, lane by lane.
    {
      const __m128d s = _mm_set1_pd(scale);
      __m128d loA = _mm_set1_pd(lo0), loB = loA, hiA = _mm_set1_pd(hi0), hiB = hiA;
      __m128d badA = _mm_setzero_pd(), badB = badA;
      for (; j + 4 <= m; j += 4) {
        const __m128d a = _mm_mul_pd(s, _mm_loadu_pd(values + j));
        const __m128d b = _mm_mul_pd(s, _mm_loadu_pd(values + j + 2));
        badA = _mm_add_pd(badA, _mm_sub_pd(a, a));
        badB = _mm_add_pd(badB, _mm_sub_pd(b, b));
        loA = _mm_min_pd(a, loA);  // a < lo ? a : lo
        loB = _mm_min_pd(b, loB);
        hiA = _mm_max_pd(a, hiA);  // a > hi ? a : hi
        hiB = _mm_max_pd(b, hiB);
      }
      lo0 = _mm_cvtsd_f64(loA), lo1 = _mm_cvtsd_f64(_mm_unpackhi_pd(loA, loA));
      lo2 = _mm_cvtsd_f64(loB), lo3 = _mm_cvtsd_f64(_mm_unpackhi_pd(loB, loB));
      hi0 = _mm_cvtsd_f64(hiA), hi1 = _mm_cvtsd_f64(_mm_unpackhi_pd(hiA, hiA));
      hi2 = _mm_cvtsd_f64(hiB), hi3 = _mm_cvtsd_f64(_mm_unpackhi_pd(hiB, hiB));
      bad0 = _mm_cvtsd_f64(badA), bad1 = _mm_cvtsd_f64(_mm_unpackhi_pd(badA, badA));
      bad2 = _mm_cvtsd_f64(badB), bad3 = _mm_cvtsd_f64(_mm_unpackhi_pd(badB, badB));
    }
#endif
    for (; j + 4 <= m; j += 4) {
      scan(scale * values[j], lo0, hi0, bad0);
      scan(scale * values[j + 1], lo1, hi1, bad1);
      scan(scale * values[j + 2], lo2, hi2, bad2);
      scan(scale * values[j + 3], lo3, hi3, bad3);
    }
    for (; j < m; ++j) scan(scale * values[j], lo0, hi0, bad0);
    if (!(bad0 + bad1 + bad2 + bad3 == 0.0)) {
      return stayingEach(index, times, values, scale, m);
    }
    const double low = std::min({lo0, lo1, lo2, lo3});
    const double high = std::max({hi0, hi1, hi2, hi3});
    last_ = {index + m - 1, times[m - 1], scale * values[m - 1]};
    // The first sample at the extreme, with its own value (its zero's sign).
    if (low < low_.value) {
      const std::size_t at = firstEqual(values, scale, low, m);
      low_ = {index + at, times[at], scale * values[at]};
    }
    if (high > high_.value) {
      const std::size_t at = firstEqual(values, scale, high, m);
      high_ = {index + at, times[at], scale * values[at]};
    }
    return m;
  }
  // The first j < m with scale × values[j] == target, which one of them is.
  static std::size_t firstEqual(const double* values, double scale, double target, std::size_t m) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(scale);
    const __m128d t = _mm_set1_pd(target);
    for (; j + 2 <= m; j += 2) {
      const int hit = _mm_movemask_pd(_mm_cmpeq_pd(_mm_mul_pd(s, _mm_loadu_pd(values + j)), t));
      if (hit != 0) return j + ((hit & 1) != 0 ? 0 : 1);
    }
#endif
    while (!(scale * values[j] == target)) ++j;
    return j;
  }
  std::span<const Kept> add(std::size_t index, double time, double value) {
    return add(index, time, std::isfinite(time) ? columnOf(time) : -1, value);
  }
  // add() of a sample that does not stay.
  std::span<const Kept> next(std::size_t index, double time, long column, double value);
  // What the open run keeps.
  std::span<const Kept> finish();

 private:
  void endColumn();
  void endGap();
  // staying() of the first n samples, all in the open column, one by one.
  std::size_t stayingEach(std::size_t index, const double* times, const double* values,
                          double scale, std::size_t n) {
    double low = low_.value;
    double high = high_.value;
    std::size_t lowAt = n;
    std::size_t highAt = n;
    std::size_t j = 0;
    for (; j < n; ++j) {
      const double value = scale * values[j];
      if (!std::isfinite(value)) break;
      if (value < low) {
        low = value;
        lowAt = j;
      }
      if (value > high) {
        high = value;
        highAt = j;
      }
    }
    if (j == 0) return 0;
    last_ = {index + j - 1, times[j - 1], scale * values[j - 1]};
    if (lowAt < n) low_ = {index + lowAt, times[lowAt], low};
    if (highAt < n) high_ = {index + highAt, times[highAt], high};
    return j;
  }

  double tMin_;
  double perColumn_;
  double offset_;
  long columns_;
  Kept out_[5] = {};
  std::size_t kept_ = 0;
  bool inColumn_ = false;
  long column_ = 0;
  Kept first_ = {}, last_ = {}, low_ = {}, high_ = {};
  bool inGap_ = false;
  Kept gapFirst_ = {}, gapLast_ = {};
};

// The indices a ColumnReduction keeps of a series drawn as scale × values
// over `time`.
std::vector<std::size_t> columnSamples(std::span<const double> time, std::span<const double> values,
                                       double scale, double tMin, double tMax, int columns);

}  // namespace bqsim
