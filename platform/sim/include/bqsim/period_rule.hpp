// The period rule: a sample time, and a time counted in sample times, is a
// whole number of periods. Every check of it, and its one tolerance, is here.
#pragma once

#include <cstdint>
#include <string_view>

namespace bqsim {

// Hit counts derived from a period (holds, half waves) stay clear of
// overflow below this many base periods.
inline constexpr double kMaxHitsPerSample = 0x1p30;

// `value` over `unit`, the whole number nearest to it, and whether the two
// agree. The tolerance only absorbs the rounding of decimal times such as
// 0.3 / 0.1; near zero it is absolute, so that 0 units counts as whole.
struct Multiple {
  double ratio;
  double nearest;
  bool whole;
};
Multiple multipleOf(double value, double unit);

// A block's sample time `period` as a whole number of base periods, from 1 to
// kMaxHitsPerSample; otherwise throws Error. `head` names the place, the block
// and its time ("m.toml:3:1: block 'b' has sample time 2"); `tooLong` ends
// the message for a time past the limit with its fix.
std::int64_t basePeriodsOf(double period, double basePeriod, std::string_view head,
                           std::string_view tooLong);

}  // namespace bqsim
