/*
 * Reads settings for the block makers and refuses values that the blocks built from them could not
 * use. For a delayed signal, finiteNumbers supplies the list of values, and its length then serves
 * as the default for width. The code after each check relies on settings.fail not returning, since
 * the refused value would otherwise be used.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "blocks.hpp"
#include "bqsim/period_rule.hpp"

namespace bqsim::builtin {

namespace {

// Wider ports than this are surely a typing slip, and int widths must hold.
constexpr std::int64_t kMaxWidth = 1 << 20;

}  // namespace

double finiteNumber(Settings& settings, std::string_view key, std::optional<double> fallback) {
  const double value = settings.number(key, fallback);
  if (!std::isfinite(value)) settings.fail(key, "must be a finite number");
  return value;
}

std::vector<double> finiteNumbers(Settings& settings, std::string_view key,
                                  std::optional<std::vector<double>> fallback) {
  std::vector<double> values = settings.numbers(key, std::move(fallback));
  if (values.empty()) settings.fail(key, "must hold at least one number");
  for (const double value : values) {
    if (!std::isfinite(value)) settings.fail(key, "must hold finite numbers only");
  }
  return values;
}

int width(Settings& settings, int fallback) {
  const std::int64_t value = settings.integer("width", fallback);
  // Tested in 64 bits, so a huge setting is refused here rather than wrapped by the cast to int.
  if (value < 1 || value > kMaxWidth) {
    settings.fail("width", fmt::format("must be a whole number from 1 to {}", kMaxWidth));
  }
  return static_cast<int>(value);
}

std::int64_t wholeMultiple(Settings& settings, std::string_view key, double value, double unit,
                           std::int64_t minimum, std::string_view unitName) {
  // The caller has already read the value; key only names the setting in a refusal.
  const Multiple m = multipleOf(value, unit);
  // Both bounds are tested while the count is still a double, before the cast below. For a square
  // wave with sample period 0.1, the unit is 0.2, so a wave_period of 1 gives 5.
  if (!m.whole || m.nearest < static_cast<double>(minimum) ||
      m.nearest > static_cast<double>(std::numeric_limits<int>::max())) {
    settings.fail(key, fmt::format("must be a whole multiple of {} ({}), at least {} times; it is "
                                   "{:.6g} times",
                                   unit, unitName, minimum, m.ratio));
  }
  return static_cast<std::int64_t>(m.nearest);
}

std::vector<double> initialSignal(Settings& settings) {
  std::vector<double> values = finiteNumbers(settings, "initial", std::vector<double>{0.0});
  // Comes before width() so that the cast to int holds and an overlong list is blamed on initial,
  // not on width.
  if (values.size() > kMaxWidth) {
    settings.fail("initial", fmt::format("has more than {} values", kMaxWidth));
  }
  // With no width set, [1, 2, 3] gives width 3; [1, 2] with width 3 is refused below.
  const auto count = static_cast<std::size_t>(width(settings, static_cast<int>(values.size())));
  if (values.size() == 1) values.assign(count, values.front());
  if (values.size() != count) {
    settings.fail("initial", fmt::format("has {} values for a width of {}; give one value for "
                                         "all elements or one per element",
                                         values.size(), count));
  }
  return values;
}

}  // namespace bqsim::builtin
