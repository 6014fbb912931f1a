#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/block.hpp"
#include "bqsim/settings.hpp"

namespace bqsim {

// The names a model file may give as `type` of a built-in block.
std::span<const std::string_view> builtinBlockTypes();

// Builds the built-in block `type` from its settings. Every block reads the
// optional setting `period` (its sample period, default context.basePeriod).
// Bad settings, and an unknown type (listing the known ones), are refused
// through `settings`, which throws Error naming their place.
std::unique_ptr<Block> makeBuiltinBlock(std::string_view type, std::string name, Settings& settings,
                                        const BuildContext& context);

// A discrete transfer function in DESCENDING powers of z:
//   H(z) = (num[0] z^n + ... + num[n]) / (z^n + den[1] z^(n-1) + ... + den[n]).
// den is monic (den[0] == 1) and num has the same length as den, padded with
// leading zeros; num[0] != 0 only for a process that is not strictly proper.
struct DiscreteTransferFunction {
  std::vector<double> num;
  std::vector<double> den;
};

// The exact zero-order-hold discretisation at `period` of the continuous
// transfer function num(s)/den(s), both in DESCENDING powers of s. Requires
// den[0] != 0 and a proper function (len(num) <= len(den) once leading zeros
// of num are dropped); throws Error otherwise. For num = [1], den = [1, 1]:
// den = [1, -e^-T], num = [0, 1 - e^-T].
DiscreteTransferFunction discretiseZoh(std::span<const double> num, std::span<const double> den,
                                       double period);

// A continuous transfer function num(s)/den(s), in DESCENDING powers of s,
// as the model file gives it.
struct ContinuousTransferFunction {
  std::vector<double> num;
  std::vector<double> den;
  double deadTime = 0.0;
};

// What the `process` block tells beyond the Block interface, for the run
// summary and the plot: its discretisation without the dead time, the dead
// time, and the process as the model gives it.
class ProcessBlock : public Block {
 public:
  using Block::Block;
  virtual const DiscreteTransferFunction& discrete() const = 0;
  virtual int deadTimeSamples() const = 0;
  virtual const ContinuousTransferFunction& continuous() const = 0;
};

}  // namespace bqsim
