#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "blocks.hpp"
#include "bqsim/builtin.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace {

struct BlockType {
  std::string_view name;
  builtin::Maker make;
};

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
    if (!std::isfinite(setup.period) || setup.period <= 0.0) {
      settings.fail("period",
                    "must be a finite positive time, a whole multiple of the base period");
    }
    // The scheduler refuses a period that is no whole multiple; rounding
    // here only absorbs decimal times such as 0.3 / 0.1. The cap keeps hit
    // counts derived from it (half waves, holds) clear of overflow.
    const double ratio = std::clamp(std::round(setup.period / context.basePeriod), 1.0, 0x1p30);
    setup.hitsPerSample = static_cast<std::int64_t>(ratio);
    return candidate.make(std::move(setup), settings);
  }
  const std::string message = fmt::format("unknown block type \"{}\"; known types are {}", type,
                                          fmt::join(kTypeNames, ", "));
  settings.failBlock(message);
  throw Error(message);  // not reached; the compiler cannot see through the virtual call
}

}  // namespace bqsim
