/*
 * Builds a block from its type name in a model. makeBuiltinBlock looks the name up in one table,
 * reads the period that all types share, and passes the resulting setup to the maker found there,
 * which reads the remaining settings itself. The list of known names is derived from the same
 * table, so a new type needs only its entry here and its maker.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "blocks.hpp"
#include "bqsim/builtin.hpp"
#include "bqsim/error.hpp"
#include "bqsim/period_rule.hpp"

namespace bqsim {

namespace {

struct BlockType {
  std::string_view name;
  builtin::Maker make;
};

// The order here is also the order of builtinBlockTypes() and of the names in the refusal of an
// unknown type.
constexpr std::array kTypes{
    BlockType{"constant", builtin::makeConstant},
    BlockType{"step", builtin::makeStep},
    BlockType{"square", builtin::makeSquare},
    BlockType{"prbs", builtin::makePrbs},
    BlockType{"noise", builtin::makeNoise},
    BlockType{"csv", builtin::makeCsvSource},
    BlockType{"sum", builtin::makeSum},
    BlockType{"gain", builtin::makeGain},
    BlockType{"saturation", builtin::makeSaturation},
    BlockType{"unit_delay", builtin::makeUnitDelay},
    BlockType{"delay", builtin::makeDelay},
    BlockType{"discrete_tf", builtin::makeDiscreteTf},
    BlockType{"process", builtin::makeProcess},
};

// Built at compile time with static storage, so the span that builtinBlockTypes() returns stays
// valid for the whole run.
constexpr auto kTypeNames = [] {
  std::array<std::string_view, kTypes.size()> names{};
  for (std::size_t i = 0; i < kTypes.size(); ++i) names[i] = kTypes[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> builtinBlockTypes() { return kTypeNames; }

std::unique_ptr<Block> makeBuiltinBlock(std::string_view type, std::string name, Settings& settings,
                                        const BuildContext& context) {
  for (const BlockType& candidate : kTypes) {
    if (candidate.name != type) continue;
    builtin::BlockSetup setup;
    setup.name = std::move(name);
    setup.period = settings.number("period", context.basePeriod);
    // The finiteness test also catches NaN, which the comparison with 0 would let through.
    if (!std::isfinite(setup.period) || setup.period <= 0.0) {
      settings.fail("period",
                    "must be a finite positive time, a whole multiple of the base period");
    }
    // The model refuses a period that is no whole multiple once the block
    // is built; until then the nearest count, capped, serves its settings.
    const double ratio =
        std::clamp(multipleOf(setup.period, context.basePeriod).nearest, 1.0, kMaxHitsPerSample);
    // With a base period of 0.01, a period of 0.05 gives 5. The lower clamp keeps the count at 1
    // or more, because blocks such as Noise divide the hit by it; clamping before the cast keeps a
    // huge ratio within the integer's range.
    setup.hitsPerSample = static_cast<std::int64_t>(ratio);
    return candidate.make(std::move(setup), settings);
  }
  const std::string message = fmt::format("unknown block type \"{}\"; known types are {}", type,
                                          fmt::join(kTypeNames, ", "));
  settings.failBlock(message);
  throw Error(message);  // not reached; the compiler cannot see through the virtual call
}

}  // namespace bqsim
