// Memoryless blocks: the output at a hit is a function of the inputs at
// that hit, so every input has direct feedthrough.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "blocks.hpp"
#include "bqsim/error.hpp"

namespace bqsim::builtin {

namespace {

class Sum final : public FixedBlock<Sum> {
 public:
  Sum(BlockSetup setup, std::vector<double> signs, int width)
      : FixedBlock(std::move(setup), PortLayout{std::vector<int>(signs.size(), width),
                                                std::vector<bool>(signs.size(), true),
                                                {width}}),
        signs_(std::move(signs)) {}
  // Each element from 0 by adding the ports in order, as written.
  void outputs(std::int64_t, double) override {
    const std::span<double> y = out(0);
    const std::size_t ports = signs_.size();
    const double* const* u = reads();
    for (std::size_t i = 0; i < y.size(); ++i) {
      double sum = 0.0;
      for (std::size_t port = 0; port < ports; ++port) sum += signs_[port] * u[port][i];
      y[i] = sum;
    }
  }
  // Two scalars, the common case, with the same sums written out and the
  // signs taken into the operations: 0 + (-1 * u) is 0 - u, bit for bit.
  HitCall outputsCall(HitKey key) override {
    if (signs_.size() != 2 || out(0).size() != 1) return FixedBlock::outputsCall(key);
    const bool minus0 = signs_[0] < 0.0;
    const bool minus1 = signs_[1] < 0.0;
    if (minus0) return minus1 ? twoScalars<true, true>() : twoScalars<true, false>();
    return minus1 ? twoScalars<false, true>() : twoScalars<false, false>();
  }

 private:
  template <bool Minus0, bool Minus1>
  HitCall twoScalars() {
    return {[](void* self, std::int64_t, double) {
              auto& block = *static_cast<Sum*>(self);
              const double u0 = block.nearRead(0)[0];
              const double u1 = block.nearRead(1)[0];
              double sum = 0.0;
              sum = Minus0 ? sum - u0 : sum + u0;
              sum = Minus1 ? sum - u1 : sum + u1;
              block.y0() = sum;
            },
            this};
  }

  std::vector<double> signs_;  // +1 or -1 per input port
};

class Gain final : public FixedBlock<Gain> {
 public:
  Gain(BlockSetup setup, double k, int width)
      : FixedBlock(std::move(setup), PortLayout{{width}, {true}, {width}}), k_(k) {}
  void outputs(std::int64_t, double) override {
    const std::span<const double> u = in(0);
    const std::span<double> y = out(0);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = k_ * u[i];
  }

 private:
  double k_;
};

// Two strict comparisons, so a NaN input comes out as NaN rather than as a
// limit that would hide it.
class Saturation final : public FixedBlock<Saturation> {
 public:
  Saturation(BlockSetup setup, double lower, double upper, int width)
      : FixedBlock(std::move(setup), PortLayout{{width}, {true}, {width}}),
        lower_(lower),
        upper_(upper) {}
  void outputs(std::int64_t, double) override {
    const std::span<const double> u = in(0);
    const std::span<double> y = out(0);
    for (std::size_t i = 0; i < y.size(); ++i) {
      double v = u[i];
      if (v > upper_) v = upper_;
      if (v < lower_) v = lower_;
      y[i] = v;
    }
  }

 private:
  double lower_, upper_;
};

}  // namespace

std::unique_ptr<Block> makeSum(BlockSetup setup, Settings& settings) {
  const std::string text = settings.text("signs");
  if (text.empty()) settings.fail("signs", "must have one + or - per input, such as \"+-\"");
  // Every input holds `width` values, allocated before the model can weigh them.
  constexpr std::size_t kMaxInputs = 1 << 12;
  constexpr std::size_t kMaxValues = std::size_t{1} << 24;
  if (text.size() > kMaxInputs) {
    settings.fail("signs", fmt::format("has {} signs; a sum takes at most {} inputs: sum in stages",
                                       text.size(), kMaxInputs));
  }
  std::vector<double> signs;
  for (const char sign : text) {
    if (sign != '+' && sign != '-') {
      settings.fail("signs", fmt::format("has \"{}\"; write only + and -, one per input",
                                         excerpt(std::string_view(&sign, 1))));
    }
    signs.push_back(sign == '+' ? 1.0 : -1.0);
  }
  const int elements = width(settings);
  if (signs.size() * static_cast<std::size_t>(elements) > kMaxValues) {
    settings.fail("width",
                  fmt::format("times the {} inputs must not exceed {}", signs.size(), kMaxValues));
  }
  return std::make_unique<Sum>(std::move(setup), std::move(signs), elements);
}

std::unique_ptr<Block> makeGain(BlockSetup setup, Settings& settings) {
  const double k = finiteNumber(settings, "k");
  return std::make_unique<Gain>(std::move(setup), k, width(settings));
}

std::unique_ptr<Block> makeSaturation(BlockSetup setup, Settings& settings) {
  // Infinite limits are allowed: a one-sided limit is a common need.
  const double lower = settings.number("lower");
  const double upper = settings.number("upper");
  if (std::isnan(lower)) settings.fail("lower", "must be a number or -inf, not nan");
  if (!(lower <= upper)) settings.fail("upper", fmt::format("must be at least lower ({})", lower));
  return std::make_unique<Saturation>(std::move(setup), lower, upper, width(settings));
}

}  // namespace bqsim::builtin
